/*
 * Turns a target into a ready client by picking the implementation from the variant's alternative.
 * Both kinds need a plain HTTP client; the OpenAI-compatible one also gets a streaming client. The
 * context expander is a closure over the host's services, which the client calls later, when a
 * request calls for a larger context.
 */
#include "core/agent/llm_client/model_clients.h"

#include "core/agent/llm_client/model_http.h"
#include "core/agent/llm_client/native_client.h"
#include "core/agent/llm_client/openai_client.h"

namespace qc::agent::llm_client {

tl::expected<std::shared_ptr<runtime::AgentLlmClient>, std::string> make_agent_llm_client(
    TurnTarget const& target, MlxExpansionRequest const& request, ModelClientServices const& services) {
  auto plain = http::Client::create(services.http, model_client_options(false));
  if (!plain) return tl::make_unexpected(plain.error().message);
  bool const expands = services.expansion != nullptr && services.events != nullptr;
  // A missing registry is replaced by an empty one, so the expanders can dereference it without a
  // check.
  auto registry = services.registry ? services.registry : std::make_shared<sessions::CoreSessionRegistry const>();
  if (auto const* llama = std::get_if<LlamaTarget>(&target)) {
    // The closure shares ownership of the registry but holds expansion and events as plain
    // pointers, so those two must outlive the client.
    std::optional<runtime::ContextExpander<LlamaTarget>> expander;
    if (expands)
      expander = [expansion = services.expansion, events = services.events, registry](LlamaTarget current,
                                                                                      std::stop_token stop) {
        return expand_llama_context(*expansion, *events, *registry, current, stop);
      };
    return std::make_shared<NativeLlamaClient>(*std::move(plain), *llama, std::move(expander));
  }
  auto const& openai = std::get<OpenAiTarget>(target);
  auto streaming = http::Client::create(services.http, model_client_options(true));
  if (!streaming) return tl::make_unexpected(streaming.error().message);
  std::optional<runtime::ContextExpander<OpenAiTarget>> expander;
  // Other families get an empty expander. The request is captured by value because the closure
  // runs after this call has returned.
  if (expands && openai.family == OpenAiFamily::Mlx)
    expander = [expansion = services.expansion, events = services.events, registry, request](OpenAiTarget current,
                                                                                             std::stop_token stop) {
      return expand_mlx_context(*expansion, *events, *registry, request, current, stop);
    };
  return std::make_shared<OpenAiCompatClient>(*std::move(plain), *std::move(streaming), openai, std::move(expander),
                                              services.clock);
}

}  // namespace qc::agent::llm_client

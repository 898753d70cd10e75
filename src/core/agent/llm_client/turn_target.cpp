/*
 * Turns a provider name and a model id into the target that a turn's model client talks to. Local
 * providers are looked up among the running sessions of the registry, and a provider name not
 * listed here falls through to the Local API Server. Sessions become targets through small
 * converters, after which the resolver adjusts family and vision where the provider needs it. The
 * two expansion functions ask for a larger context and then resolve again, so that the new target
 * carries the port and key the registry holds at that moment.
 */
#include "core/agent/llm_client/turn_target.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agent::llm_client {

using runtime::LlmClientError;
using sessions::CoreSession;
using sessions::CoreSessionRegistry;

namespace {

// Serves the paths whose error is plain text; resolve_llama_target reports the same condition as a
// typed LlmClientError.
std::string no_active_session(std::string_view model_id) {
  return fmt::format("no active session for model '{}'", model_id);
}

// Leaves an OpenAiTarget with either no key or a non-empty one, so its users need not test for
// empty text. The llama target copies the session's key unchanged.
std::optional<std::string> key_or_absent(std::string const& key) {
  return key.empty() ? std::nullopt : std::optional<std::string>(key);
}

std::string loopback_v1(CoreSession const& session) {
  return fmt::format("http://127.0.0.1:{}/v1", static_cast<std::uint32_t>(session.port));
}

// An engine session of provider `provider` (embedding sessions included).
tl::expected<OpenAiTarget, std::string> engine_target(CoreSessionRegistry const& registry, std::string_view provider,
                                                      std::string_view model_id,
                                                      std::optional<std::uint64_t> context_window, OpenAiFamily family,
                                                      bool vision) {
  // The first matching session in the registry's order wins.
  for (auto const& session : registry.collect(provider)) {
    if (!sessions::model_ids_match(session.model_id, model_id)) continue;
    // The converter fills in Vllm and no vision, so both are overwritten here. Its json_schema of
    // false stays, which keeps response_format out of requests to these engines.
    auto target = core_session_to_openai_target(session, context_window);
    target.family = family;
    target.vision = vision;
    return target;
  }
  return tl::make_unexpected(no_active_session(model_id));
}

}  // namespace

// Vision follows from the session having an mmproj path, not from the model's listed capabilities.
// The provider mode is kept in the target so that expand_llama_context can find the same provider
// again.
LlamaTarget core_session_to_llama_target(CoreSession const& session, std::uint8_t provider_mode) {
  return LlamaTarget{
      .api_key = session.api_key,
      .model_id = session.model_id,
      .port = static_cast<std::uint32_t>(session.port),
      .vision = session.mmproj_path.has_value(),
      .provider_mode = provider_mode,
  };
}

// Family and vision are starting values that engine_target replaces; a direct caller gets a Vllm
// target without vision.
OpenAiTarget core_session_to_openai_target(CoreSession const& session, std::optional<std::uint64_t> context_window) {
  return OpenAiTarget{
      .context_window = context_window,
      .base_url = loopback_v1(session),
      .model_id = session.model_id,
      .api_key = key_or_absent(session.api_key),
      .vision = false,
      .json_schema = false,
      .family = OpenAiFamily::Vllm,
  };
}

// The comparison is exact, so "Vision" with a capital does not count.
bool has_vision_capability(std::vector<std::string> const& capabilities) {
  return std::ranges::find(capabilities, "vision") != capabilities.end();
}

tl::expected<LlamaTarget, LlmClientError> resolve_llama_target(CoreSessionRegistry const& registry,
                                                               std::string_view model_id, std::uint8_t provider_mode) {
  // The remainder keeps the index inside the table: a mode equal to the table's size selects entry
  // 0 instead of reading past the end. The target still stores the mode as given, so later uses
  // have to wrap it in the same way.
  auto const session = registry.find(kLlamaProviders[provider_mode % std::size(kLlamaProviders)], model_id);
  if (!session) return tl::make_unexpected(LlmClientError::no_active_session(std::string(model_id)));
  return core_session_to_llama_target(*session, provider_mode);
}

tl::expected<OpenAiTarget, std::string> resolve_mlx_target(CoreSessionRegistry const& registry,
                                                           std::string_view model_id,
                                                           std::vector<std::string> const& capabilities,
                                                           std::optional<std::uint64_t> context_window) {
  for (auto const& session : registry.collect("mlx")) {
    // An embedding session with a matching id is passed over, unlike in engine_target, and the
    // search goes on to the next one.
    if (session.is_embedding || !sessions::model_ids_match(session.model_id, model_id)) continue;
    // The model id is the session's own spelling, which may differ from the requested one because
    // model_ids_match decides the match. This is the one OpenAiTarget built here with json_schema
    // true, so a response schema reaches the server for MLX.
    return OpenAiTarget{
        .context_window = context_window,
        .base_url = loopback_v1(session),
        .model_id = session.model_id,
        .api_key = key_or_absent(session.api_key),
        .vision = has_vision_capability(capabilities),
        .json_schema = true,
        .family = OpenAiFamily::Mlx,
    };
  }
  return tl::make_unexpected(no_active_session(model_id));
}

// The app state must hold a PublicServerEndpointMember, since its endpoint is read at once. The
// registry and the endpoint may each be absent; resolve_turn_target handles both cases.
TargetSources target_sources(state::AppState const& app_state) {
  return TargetSources{
      .registry = sessions::sessions_registry(app_state),
      .local_api_server = app_state.member<server::PublicServerEndpointMember>()->endpoint.get(),
  };
}

// The order of the tests matters: a missing provider searches the llama providers alone, the known
// local names come next, and what is left counts as a cloud provider.
tl::expected<TurnTarget, std::string> resolve_turn_target(TargetSources const& sources,
                                                          std::optional<std::string> const& provider,
                                                          std::string_view model_id,
                                                          std::vector<std::string> const& capabilities,
                                                          std::optional<std::uint64_t> context_window) {
  // Static because `registry` is a reference and its fallback has to outlive this statement.
  // Without a registry, a local lookup then ends in the usual "no active session" error, and cloud
  // providers still resolve.
  static CoreSessionRegistry const kEmpty;
  auto const& registry = sources.registry ? *sources.registry : kEmpty;
  // Turns the typed llama error into text, as the other paths already return text.
  auto llama = [&](std::uint8_t mode) -> tl::expected<TurnTarget, std::string> {
    auto target = resolve_llama_target(registry, model_id, mode);
    if (!target) return tl::make_unexpected(runtime::describe_llm_error(target.error()));
    return *target;
  };
  auto openai = [](tl::expected<OpenAiTarget, std::string> target) -> tl::expected<TurnTarget, std::string> {
    if (!target) return tl::make_unexpected(std::move(target).error());
    return *std::move(target);
  };
  // Table order decides when two llama providers run the same model id: the lower mode wins. MLX
  // and the other engines are not searched without a provider name.
  if (!provider) {
    for (std::uint8_t mode = 0; mode < std::size(kLlamaProviders); ++mode)
      if (auto session = registry.find(kLlamaProviders[mode], model_id))
        return core_session_to_llama_target(*session, mode);
    return tl::make_unexpected(no_active_session(model_id));
  }
  auto const& p = *provider;
  // The position in the table is the provider mode, so reordering kLlamaProviders changes the
  // meaning of the modes that targets carry.
  for (std::uint8_t mode = 0; mode < std::size(kLlamaProviders); ++mode)
    if (p == kLlamaProviders[mode]) return llama(mode);
  if (p == "mlx") return openai(resolve_mlx_target(registry, model_id, capabilities, context_window));
  // The three engines share one request family, but the session is looked up under the provider's
  // own name. Vision is false here whatever the capabilities say.
  if (p == "vllm" || p == "sglang" || p == "tensorrt-llm")
    return openai(engine_target(registry, p, model_id, context_window, OpenAiFamily::Vllm, false));
  if (p == "vodurid-local")
    return openai(engine_target(registry, p, model_id, context_window, OpenAiFamily::VoduridLocal, false));
  if (p == "litert-lm")
    return openai(engine_target(registry, p, model_id, context_window, OpenAiFamily::LitertLm,
                                has_vision_capability(capabilities)));
  if (p == "geniex")
    return openai(engine_target(registry, p, model_id, context_window, OpenAiFamily::Geniex,
                                has_vision_capability(capabilities)));
  // Has to stay ahead of the cloud branch, which would otherwise send this name to the Local API
  // Server.
  if (p == "foundation-models") return tl::make_unexpected(std::string(kProviderUnsupported));
  // A cloud provider: reached through the Local API Server, which routes the model id.
  if (!sources.local_api_server) return tl::make_unexpected(std::string(kLocalServerRequired));
  auto const& endpoint = *sources.local_api_server;
  // The prefix is appended straight after the port, so it must bring its own leading slash. With
  // no session to ask, the model id goes out exactly as requested.
  return OpenAiTarget{
      .context_window = context_window,
      .base_url = fmt::format("http://{}:{}{}", endpoint.host, endpoint.port, endpoint.prefix),
      .model_id = std::string(model_id),
      .api_key = key_or_absent(endpoint.api_key),
      .vision = has_vision_capability(capabilities),
      .json_schema = false,
      .family = OpenAiFamily::LocalApiServer,
  };
}

tl::expected<TurnTarget, std::string> resolve_turn_target(state::AppState const& app_state,
                                                          runtime::AgentTurnRequest const& request) {
  return resolve_turn_target(target_sources(app_state), request.provider, request.model_id, request.capabilities,
                             request.context_window);
}

// Each alternative of TurnTarget needs a `vision` member; a new target type without one fails to
// compile here.
bool target_supports_vision(TurnTarget const& target) {
  return std::visit([](auto const& t) { return t.vision; }, target);
}

// Attachments of other kinds pass on any target, and so does an empty list.
tl::expected<void, std::string> check_turn_vision(std::vector<runtime::AgentAttachment> const& attachments,
                                                  TurnTarget const& target) {
  bool const has_image =
      std::ranges::any_of(attachments, [](auto const& a) { return a.kind == runtime::AgentAttachmentKind::Image; });
  if (has_image && !target_supports_vision(target)) return tl::make_unexpected(std::string(kVisionModelRequired));
  return {};
}

tl::expected<OpenAiTarget, std::string> expand_mlx_context(context_expansion::ContextExpansionState& expansion,
                                                           context_expansion::EventPort& events,
                                                           CoreSessionRegistry const& registry,
                                                           MlxExpansionRequest const& request,
                                                           OpenAiTarget const& current, std::stop_token stop) {
  // The request names the model by the session's id in `current`, while the lookup afterwards uses
  // the id from the turn's request.
  auto const outcome = expansion.request_context_expansion(events, "mlx", current.model_id, "error", stop);
  // A failure without a reason reads "Context expansion failed: unknown". No new lookup is made
  // then, and the caller gets no target.
  if (!outcome.ok)
    return tl::make_unexpected(fmt::format("Context expansion failed: {}", outcome.reason.value_or("unknown")));
  // The context window comes from the request again, not from the outcome of the expansion.
  return resolve_mlx_target(registry, request.model_id, request.capabilities, request.context_window);
}

tl::expected<LlamaTarget, std::string> expand_llama_context(context_expansion::ContextExpansionState& expansion,
                                                            context_expansion::EventPort& events,
                                                            CoreSessionRegistry const& registry,
                                                            LlamaTarget const& current, std::stop_token stop) {
  // The same wrapped index as in resolve_llama_target, so the provider asked to expand is the one
  // searched afterwards.
  auto const backend = std::string(kLlamaProviders[current.provider_mode % std::size(kLlamaProviders)]);
  auto const outcome = expansion.request_context_expansion(events, backend, current.model_id, "error", stop);
  if (!outcome.ok)
    return tl::make_unexpected(fmt::format("Context expansion failed: {}", outcome.reason.value_or("unknown")));
  // A successful expansion does not guarantee a target: if the registry has no session for the
  // model at this point, the lookup's error is returned as text.
  auto target = resolve_llama_target(registry, current.model_id, current.provider_mode);
  if (!target) return tl::make_unexpected(runtime::describe_llm_error(target.error()));
  return *target;
}

}  // namespace qc::agent::llm_client

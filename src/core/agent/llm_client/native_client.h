#pragma once

// The model client of turns whose model runs in a llama.cpp server of the core: /props for the
// chat profile and the context size, /completion for every completion (grammar-constrained,
// streamed or plain), /v1/chat/completions for image descriptions, and one context expansion
// when a prompt does not fit.
//
// Every call blocks its thread while it waits for the server (the transfer itself runs on the
// HTTP engine's thread), each wait woken by the call's stop token; callers run it off the
// worker pool. The target sits behind a read-write lock that no wait holds.

#include "core/agent/llm_client/model_http.h"
#include "core/agent/llm_client/turn_target.h"
#include "core/agent/runtime/llm_client.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

inline constexpr std::string_view kLlmClientTarget = "app_lib::core::agent::llm_client";

class NativeLlamaClient final : public runtime::AgentLlmClient {
 public:
  // `http` is the turn's model client (600-second total limit, model_client_options(false));
  // `expander` is asked once when a prompt does not fit.
  NativeLlamaClient(http::Client http, LlamaTarget target,
                    std::optional<runtime::ContextExpander<LlamaTarget>> expander = std::nullopt);

  // Grammar true; JSON schema true, though the schema is never sent (the grammar constrains).
  [[nodiscard]] runtime::AgentLlmCapabilities capabilities() const override;
  [[nodiscard]] std::string target_model_id() const override;
  [[nodiscard]] bool supports_vision() const override;
  [[nodiscard]] bool probe_chat_profile(std::stop_token stop) override;
  [[nodiscard]] tl::expected<std::optional<std::uint64_t>, runtime::LlmClientError> probe_context_window(
      std::stop_token stop) override;
  [[nodiscard]] tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> complete(
      runtime::AgentCompletionRequest const& request, std::stop_token stop) override;
  [[nodiscard]] tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> complete_streaming(
      runtime::AgentCompletionRequest const& request, std::stop_token stop, runtime::AgentStreamSink& sink) override;
  [[nodiscard]] tl::expected<std::string, runtime::LlmClientError> describe_images(
      std::vector<runtime::AgentVisionImage> const& images, std::string const& prompt, std::stop_token stop) override;

  // A copy of the current target.
  [[nodiscard]] LlamaTarget target() const { return m_target.get(); }

  // GET /props of the current target: the JSON body.
  [[nodiscard]] tl::expected<nlohmann::json, runtime::LlmClientError> fetch_props(std::stop_token stop);

 private:
  using Exchange = std::unique_ptr<ModelExchange>;
  // POST /completion: the answer of status 200 to 299, its body not yet read.
  [[nodiscard]] tl::expected<Exchange, runtime::LlmClientError> send_completion_request(
      LlamaTarget const& target, runtime::AgentCompletionRequest const& request, bool stream, std::stop_token stop);
  // The same, with the one expansion retry.
  [[nodiscard]] tl::expected<Exchange, runtime::LlmClientError> send_with_context_retry(
      runtime::AgentCompletionRequest const& request, bool stream, std::stop_token stop);

  http::Client m_http;
  runtime::TargetCell<LlamaTarget> m_target;
  std::optional<runtime::ContextExpander<LlamaTarget>> m_expander;
};

}  // namespace qc::agent::llm_client

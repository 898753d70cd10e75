#pragma once

// The model client of servers that speak the OpenAI chat-completions protocol: MLX and engine
// sessions of the core, and cloud models behind the Local API Server. It builds the request by
// the server's family, retries a rate limit and a gateway failure once each, adapts the request
// when the server rejects a member of it (six flags, each set once for the rest of the turn),
// and asks for a larger context when the prompt does not fit.
//
// Every call blocks its thread while it waits (the transfer runs on the HTTP engine's thread);
// every wait, the pauses between attempts included, is woken by the call's stop token, and the
// pauses follow the injected clock.

#include "core/agent/llm_client/model_http.h"
#include "core/agent/llm_client/turn_target.h"
#include "core/agent/runtime/llm_client.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

inline constexpr std::string_view kOpenAiClientTarget = "app_lib::core::agent::openai_client";
inline constexpr std::string_view kOpenAiNotVisionCapable = "the active model is not vision-capable";

// The request adaptations a server forced during the turn.
struct OpenAiAdaptations {
  bool response_format_off = false;
  bool use_max_completion_tokens = false;
  bool reasoning_fields_off = false;
  bool stream_options_off = false;
  bool streaming_off = false;
  bool sampling_off = false;
  friend bool operator==(OpenAiAdaptations const&, OpenAiAdaptations const&) = default;
};

// One of the adaptations.
enum class OpenAiAdaptation : std::uint8_t {
  ResponseFormatOff,
  ReasoningFieldsOff,
  UseMaxCompletionTokens,
  SamplingOff,
  StreamOptionsOff,
  StreamingOff,
};

// The adaptation a 400 answer asks for: the first rule whose words its summary holds (in any
// letter case) and whose flag is not in `set` yet; the stream rules only for a streamed request.
// Nothing: the refusal fails the call.
[[nodiscard]] std::optional<OpenAiAdaptation> adaptation_for_refusal(std::string_view summary, bool streamed,
                                                                     OpenAiAdaptations const& set);

// The chat-completions body of a completion request, members in their fixed order.
[[nodiscard]] nlohmann::ordered_json openai_completion_body(OpenAiTarget const& target,
                                                            runtime::AgentCompletionRequest const& request, bool stream,
                                                            OpenAiAdaptations const& adaptations);
// The body of an image description.
[[nodiscard]] nlohmann::ordered_json openai_vision_body(OpenAiTarget const& target,
                                                        std::vector<runtime::AgentVisionImage> const& images,
                                                        std::string const& prompt,
                                                        OpenAiAdaptations const& adaptations);

class OpenAiCompatClient final : public runtime::AgentLlmClient {
 public:
  // `plain` and `streaming` come from model_client_options(false) and (true); `clock` (not
  // owned, outlives the client) times the pauses between attempts and the stream's idle limit.
  OpenAiCompatClient(http::Client plain, http::Client streaming, OpenAiTarget target,
                     std::optional<runtime::ContextExpander<OpenAiTarget>> expander, utils::Clock& clock);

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

  [[nodiscard]] OpenAiTarget target() const { return m_target.get(); }
  // The flags as they stand.
  [[nodiscard]] OpenAiAdaptations adaptations() const;

 private:
  struct Flag {
    std::atomic<bool> set{false};
  };
  [[nodiscard]] Flag& flag(OpenAiAdaptation adaptation);
  struct SendError;
  struct Attempts;
  using Exchange = std::unique_ptr<ModelExchange>;

  // One send: the answer of status 200 to 299, its body not yet read.
  [[nodiscard]] tl::expected<Exchange, SendError> send(OpenAiTarget const& target, nlohmann::ordered_json const& body,
                                                       bool stream, std::stop_token stop);
  // What follows a failed send: nothing to send again (after any pause), else the call's error.
  [[nodiscard]] std::optional<runtime::LlmClientError> decide(SendError const& failure, bool& stream,
                                                              Attempts& attempts, std::stop_token stop);
  // One operation call with its attempts; `sink` only for a streamed call.
  [[nodiscard]] tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> run_call(
      OpenAiTarget const& target, runtime::AgentCompletionRequest const& request, bool stream,
      runtime::AgentStreamSink* sink, std::stop_token stop);
  // run_call with the one context expansion.
  [[nodiscard]] tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> run_with_expansion(
      runtime::AgentCompletionRequest const& request, bool stream, runtime::AgentStreamSink* sink,
      std::stop_token stop);

  http::Client m_plain;
  http::Client m_streaming;
  runtime::TargetCell<OpenAiTarget> m_target;
  std::optional<runtime::ContextExpander<OpenAiTarget>> m_expander;
  utils::Clock& m_clock;  // owned by the host (or a test)
  Flag m_response_format_off;
  Flag m_use_max_completion_tokens;
  Flag m_reasoning_fields_off;
  Flag m_stream_options_off;
  Flag m_streaming_off;
  Flag m_sampling_off;
};

}  // namespace qc::agent::llm_client

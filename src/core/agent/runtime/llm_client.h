#pragma once

// The one abstract client behind every model call of an agent turn, the records that cross it,
// and the context-overflow contract that every implementation honours. A client is shared (the
// step loop, the repair call and the image tool hold the same handle), so implementations are
// safe to call from several threads and keep their target behind their own lock.
//
// The calls that wait for a server take the turn's stop token and race every wait against it;
// they block the calling thread, so callers run them on the blocking pool.

#include "core/agent/runtime/llm_error.h"
#include "core/sessions/mirror.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::agent::runtime {

using sessions::model_ids_match;

struct AgentLlmCapabilities {
  bool supports_grammar = false;      // a grammar text is forwarded to the server
  bool supports_json_schema = false;  // a JSON-schema response format is forwarded
};

struct AgentCompletionReasoning {
  enum class Mode : std::uint8_t { Unset, Disabled, Enabled };
  Mode mode = Mode::Unset;
  // Enabled only.
  std::optional<std::string> effort;
  std::optional<std::uint32_t> budget_tokens;
  std::string start_tag;  // "<think>", or "<|channel>thought\n" for the Gemma channel template
  std::string end_tag;    // "</think>", or "<channel|>"
};

struct AgentCompletionRequest {
  AgentCompletionRequest(std::string user_prompt_, std::optional<std::string> system_prompt_,
                         std::optional<std::string> grammar_,
                         std::shared_ptr<nlohmann::ordered_json const> response_schema_)
      : user_prompt(std::move(user_prompt_)),
        system_prompt(std::move(system_prompt_)),
        grammar(std::move(grammar_)),
        response_schema(std::move(response_schema_)) {}

  std::string user_prompt;
  std::optional<std::string> system_prompt;
  std::vector<std::string> stop;
  std::optional<std::string> grammar;
  AgentCompletionReasoning reasoning;
  std::optional<std::int32_t> slot_id = 0;
  std::optional<float> min_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::shared_ptr<nlohmann::ordered_json const> response_schema;  // null: none
  std::uint32_t n_predict = 8192;
  float temperature = 0.2f;
  float top_p = 0.95f;
  std::int32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::int32_t repeat_last_n = 256;
};

enum class AgentStopKind : std::uint8_t { None, Eos, Word, Limit };

struct AgentCompletionResult {
  std::string content;
  std::string reasoning;
  std::optional<std::string> model;
  double prompt_ms = 0;
  double predicted_ms = 0;
  double prompt_tokens = 0;
  double predicted_tokens = 0;
  double cached_tokens = 0;
  std::int32_t slot_id = -1;
  bool stopped = false;
  bool truncated = false;
  AgentStopKind stop_kind = AgentStopKind::None;
};

struct AgentStreamDelta {
  std::string text;
  std::string reasoning;
  bool done = false;  // true only on the last call, once the server's answer is complete
};

// Owned by the caller and lent to complete_streaming; an error ends the call.
using AgentStreamSink = std::function<tl::expected<void, std::string>(AgentStreamDelta)>;

// Hands one delta to the sink: a sink error becomes StreamConsumer carrying its text.
[[nodiscard]] tl::expected<void, LlmClientError> feed_stream_sink(AgentStreamSink& sink, AgentStreamDelta delta);

struct AgentVisionImage {
  std::string mime_type;    // "image/png"
  std::string base64_data;  // standard Base64 without a data-URL prefix
};

// The operations in their fixed order.
class AgentLlmClient {
 public:
  virtual ~AgentLlmClient() = default;
  [[nodiscard]] virtual AgentLlmCapabilities capabilities() const = 0;
  [[nodiscard]] virtual std::string target_model_id() const = 0;
  [[nodiscard]] virtual bool supports_vision() const = 0;
  // Never fails: any failure, cancellation included, answers false.
  [[nodiscard]] virtual bool probe_chat_profile(std::stop_token stop) = 0;
  // Nothing: the server reported no usable size.
  [[nodiscard]] virtual tl::expected<std::optional<std::uint64_t>, LlmClientError> probe_context_window(
      std::stop_token stop) = 0;
  [[nodiscard]] virtual tl::expected<AgentCompletionResult, LlmClientError> complete(
      AgentCompletionRequest const& request, std::stop_token stop) = 0;
  // Calls the sink zero or more times, in arrival order, before it returns; never afterwards.
  [[nodiscard]] virtual tl::expected<AgentCompletionResult, LlmClientError> complete_streaming(
      AgentCompletionRequest const& request, std::stop_token stop, AgentStreamSink& sink) = 0;
  // A client whose target has no vision support fails with InvalidResponse.
  [[nodiscard]] virtual tl::expected<std::string, LlmClientError> describe_images(
      std::vector<AgentVisionImage> const& images, std::string const& prompt, std::stop_token stop) = 0;
};

// A client's target behind its read-write lock: read by copy, replaced only by an expansion.
template <class Target>
class TargetCell {
 public:
  explicit TargetCell(Target target) : m_target(std::move(target)) {}
  [[nodiscard]] Target get() const {
    std::shared_lock const lock(m_mutex);
    return m_target;
  }
  void replace(Target target) {
    std::unique_lock const lock(m_mutex);
    m_target = std::move(target);
  }

 private:
  mutable std::shared_mutex m_mutex;
  Target m_target;  // guarded by m_mutex
};

// Called with a copy of the current target and the call's token: a fresh target for the same
// session (its server restarted with a larger context), or an error text.
template <class Target>
using ContextExpander = std::function<tl::expected<Target, std::string>(Target, std::stop_token)>;

inline constexpr std::string_view kExpansionChangedTarget = "Context expansion returned a different model or backend";

// The context-overflow contract: sends once with a copy of the current target; when that fails
// with a context-size error (`is_overflow`) and an expander is installed, calls it exactly once;
// a fresh target of the same backend and a matching model id replaces the current one and the
// unchanged request is sent once more, whose answer is final. Another backend or model fails with
// Transport "Context expansion returned a different model or backend" (the target is kept); an
// expander failure after the token fired is Cancelled, any other is `on_expander_failure`'s
// (expander text, first error). Without an expander the first error stands.
//
// Target has `backend()` and `model_id()`; Send is (Target const&) -> expected<R, LlmClientError>.
template <class Target, class Send, class IsOverflow, class OnExpanderFailure>
auto send_with_context_expansion(TargetCell<Target>& cell, ContextExpander<Target> const* expander,
                                 std::stop_token stop, Send&& send, IsOverflow&& is_overflow,
                                 OnExpanderFailure&& on_expander_failure)
    -> std::invoke_result_t<Send&, Target const&> {
  Target const first_target = cell.get();
  auto first = send(first_target);
  if (first || !expander || !*expander || !is_overflow(first.error())) return first;
  auto expanded = (*expander)(first_target, stop);
  if (!expanded) {
    if (stop.stop_requested()) return tl::make_unexpected(LlmClientError::cancelled());
    return on_expander_failure(expanded.error(), std::move(first).error());
  }
  if (expanded->backend() != first_target.backend() || !model_ids_match(expanded->model_id(), first_target.model_id()))
    return tl::make_unexpected(LlmClientError::transport(std::string(kExpansionChangedTarget)));
  cell.replace(*expanded);
  return send(*expanded);
}

}  // namespace qc::agent::runtime

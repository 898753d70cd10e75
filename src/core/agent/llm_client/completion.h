#pragma once

// What the native llama.cpp client puts on the wire for a completion (the /completion body,
// written key by key with 32-bit floats in their shortest form, and its headers) and how it reads
// the server's answer, streamed or plain, into a completion result.

#include "core/agent/llm_client/chat_stream.h"
#include "core/agent/runtime/llm_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

using runtime::AgentCompletionRequest;

// The /completion body. Absent fields are left out, never written as null.
struct CompletionPayload {
  std::string prompt;
  bool stream = false;
  bool cache_prompt = true;
  float temperature = 0;
  float top_p = 0;
  std::int32_t top_k = 0;
  std::uint32_t n_predict = 0;
  float repeat_penalty = 0;
  std::int32_t repeat_last_n = 0;
  std::optional<float> min_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<std::string> grammar;
  std::vector<std::string> stop;  // empty: left out
  std::optional<std::int32_t> slot_id;
  std::optional<std::int32_t> id_slot;
  std::optional<std::int64_t> reasoning_budget_tokens;
  std::optional<std::string> reasoning_budget_start_tag;
  std::optional<std::string> reasoning_budget_end_tag;
  std::optional<std::string> reasoning_budget_message;
  std::optional<std::vector<std::string>> preserved_tokens;

  // The body of one request. The response schema is never sent (the server is constrained by
  // the grammar), nor the reasoning effort.
  [[nodiscard]] static CompletionPayload from_request(AgentCompletionRequest const& request, bool stream);
  // The JSON text, keys in their fixed order.
  [[nodiscard]] std::string to_json() const;
};

// A request header; a sensitive value is never written to a log.
struct CompletionHeader {
  std::string name;
  std::string value;
  bool sensitive = false;
  bool operator==(CompletionHeader const&) const = default;
};

// The URL of the /completion endpoint of the server on `port` of the loopback interface.
[[nodiscard]] std::string completion_url(std::uint16_t port);
// Content-Type, Accept, and Authorization only for a key that is not empty.
[[nodiscard]] std::vector<CompletionHeader> completion_headers(bool stream, std::string_view api_key);

// The server's answer record (the plain answer, and the final chunk of a streamed one).
struct CompletionEnvelope {
  std::string content;
  std::string reasoning_content;
  bool stop = false;
  bool truncated = false;
  std::optional<std::string> stop_type;
  nlohmann::json timings;  // null when absent
  nlohmann::json tokens_evaluated;
  nlohmann::json tokens_predicted;
  nlohmann::json tokens_cached;
  nlohmann::json slot_id;
  nlohmann::json id_slot;
  std::optional<std::string> model;

  // Unknown keys are ignored; a known key of the wrong type is an error with its text.
  [[nodiscard]] static tl::expected<CompletionEnvelope, std::string> decode(nlohmann::json const& value);
};

// A JSON number, or a text holding a decimal floating-point number; else `fallback`.
[[nodiscard]] double json_number_or(nlohmann::json const& value, double fallback);

[[nodiscard]] AgentCompletionResult completion_from_envelope(CompletionEnvelope const& envelope);

// The state of one streamed native completion, fed chunk by chunk. Reading goes on after the
// chunk marked stop until the body ends.
class CompletionStreamReader {
 public:
  explicit CompletionStreamReader(std::optional<std::int32_t> request_slot);
  [[nodiscard]] tl::expected<void, LlmClientError> feed(std::string_view chunk, AgentStreamSink& sink);
  [[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> finish();

 private:
  [[nodiscard]] tl::expected<void, LlmClientError> take_chunk(nlohmann::json const& data, AgentStreamSink& sink);

  Utf8Assembler m_utf8;
  std::string m_text;
  std::size_t m_scanned = 0;
  std::string m_content;
  std::string m_reasoning;
  AgentCompletionResult m_result;
};

// Reads a streamed native answer from `body` until it ends, racing `stop`.
[[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> read_completion_stream(
    ChunkQueue& body, AgentStreamSink& sink, std::stop_token stop, std::optional<std::int32_t> request_slot);

// A whole plain answer.
[[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> parse_completion_body(std::string_view body);
// Reads a plain native answer from `body` until it ends, racing `stop`.
[[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> read_completion_plain(ChunkQueue& body,
                                                                                        std::stop_token stop);

}  // namespace qc::agent::llm_client

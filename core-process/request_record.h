#pragma once

// One request the local API server serves, as the "api:request" events report it: what the
// client asked (model, stream, messages, prompt, output limit) read from the body of any dialect,
// and what came back (reply text, tokens, rates, stop reason) read from whole answers and from
// the events of streamed ones.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::core_process {

struct Observation {
  Observation();

  std::string id;
  std::uint64_t started_at_ms = 0;
  std::chrono::steady_clock::time_point t0;
  std::string endpoint;
  std::string method;
  std::optional<std::string> model_id;
  bool stream = false;
  std::optional<std::uint32_t> message_count;
  std::string prompt_text;
  std::optional<std::uint64_t> prompt_chars;
  bool has_non_text_parts = false;
  std::optional<std::uint64_t> client_max_tokens;
  bool watched = false;
  // Anthropic's dialect, counted as the usage window's anthropic_fallback_count.
  bool anthropic = false;

  int status = 0;
  std::optional<std::string> error_kind;
  bool aborted = false;
  std::optional<std::uint64_t> headers_ms;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> prompt_per_second;
  std::optional<double> predicted_per_second;
  std::optional<std::string> finish_reason;
  std::string reply;
  std::uint64_t content_chunks = 0;
  std::optional<std::uint64_t> ctx_len;
  std::string backend = "unknown";
  std::optional<std::string> provider;
  std::optional<int> upstream_status;
  bool oom_detected = false;
  bool ctx_overflow_detected = false;
  std::chrono::steady_clock::time_point last_progress{};

  [[nodiscard]] std::uint64_t elapsed_ms() const;

  // The request body: chat completions and completions, responses ("input", "instructions",
  // "max_output_tokens"), messages ("messages", "system", blocks of content), embeddings.
  void read_request(nlohmann::json const& body);
  // A whole answer, or the data of one event of a streamed one, in any dialect.
  void read_answer(nlohmann::json const& j);
  // An error answer's body: out of memory, context exceeded.
  void read_error_body(std::string_view body);

  [[nodiscard]] nlohmann::ordered_json started_event() const;
  [[nodiscard]] nlohmann::ordered_json progress_event() const;
  [[nodiscard]] nlohmann::ordered_json finished_event() const;

 private:
  void add_piece(std::string const& piece);
};

// Splits a streamed answer into its server-sent events as the bytes arrive. Each complete event
// (its block and the blank line after it) is read into the observation and handed back to be
// sent on, with the requested model id put into its data where the model server wrote another.
class SseRelay {
 public:
  SseRelay(Observation& obs, std::string requested_model);

  // Adds bytes; answers the complete events among what has arrived, ready to send.
  [[nodiscard]] std::string feed(std::string_view bytes);
  // What is left of an unfinished event at the end of the stream.
  [[nodiscard]] std::string rest();

 private:
  std::string relay_block(std::string_view block);

  Observation& m_obs;  // owned by the request being served
  std::string m_model;
  std::string m_buffer;
};

}  // namespace qc::core_process

#pragma once

// Reading a model's answer from an OpenAI-style chat-completion endpoint: one JSON document for
// a plain request, or a stream of server-sent events for a streamed one. The event helpers are
// shared with the native llama.cpp reader. Streamed bytes are decoded and cut into events as
// they arrive: between chunks only the undecoded tail of a character and the unfinished last
// event are kept, so a long answer is never scanned again from its start.

#include "core/agent/runtime/llm_client.h"
#include "core/agent/runtime/llm_error.h"
#include "utils/clock.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

namespace internal {
struct ChatEventFields;
}

using runtime::AgentCompletionResult;
using runtime::AgentStreamSink;
using runtime::LlmClientError;

// A streamed answer that sends nothing new for this long has stalled.
inline constexpr std::chrono::seconds kStreamIdleLimit{120};

// Cuts the complete events off the front of `buffer` (CR LF pairs count as one line feed); the
// unfinished rest stays in it. Only the part appended since the last call is searched for a
// separator, given by `scanned` (the length already known to hold none), which is kept up to date.
[[nodiscard]] std::vector<std::string> split_sse_events(std::string& buffer);
[[nodiscard]] std::vector<std::string> split_sse_events(std::string& buffer, std::size_t& scanned);

// The JSON value of one event's data lines (joined with a line feed); nothing for an event
// without data, for "[DONE]" and for data that is not JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_sse_data(std::string_view event);

// The reasoning text of a choice object, wherever the server put it; nothing when none.
[[nodiscard]] std::optional<std::string> extract_reasoning(nlohmann::json const& choice);

// A plain chat-completion document as a completion result.
[[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> parse_chat_completion(nlohmann::json const& document);

// Incremental UTF-8 decoding of a byte stream: complete characters go out, an unfinished
// trailing sequence waits for the next chunk.
class Utf8Assembler {
 public:
  // Appends the decodable part of `held + bytes` to `out`; an error text for bytes that can
  // never be valid UTF-8.
  [[nodiscard]] tl::expected<void, std::string> feed(std::string_view bytes, std::string& out);
  [[nodiscard]] bool pending() const { return m_held_len != 0; }

 private:
  char m_held[4] = {};
  std::size_t m_held_len = 0;
};

// The state of one streamed chat completion, fed chunk by chunk.
class ChatStreamReader {
 public:
  // Decodes the chunk, cuts it into events and hands each text or reasoning piece to the sink.
  [[nodiscard]] tl::expected<void, LlmClientError> feed(std::string_view chunk, AgentStreamSink& sink);
  // The end of the stream: the result, after the final done call of the sink.
  [[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> finish(AgentStreamSink& sink);

 private:
  [[nodiscard]] tl::expected<void, LlmClientError> take_event(nlohmann::json const& data, AgentStreamSink& sink);
  [[nodiscard]] tl::expected<void, LlmClientError> take_fields(internal::ChatEventFields fields, AgentStreamSink& sink);

  Utf8Assembler m_utf8;
  std::string m_text;
  std::size_t m_scanned = 0;
  std::string m_content;
  std::string m_reasoning;
  std::optional<std::string> m_model;
  nlohmann::json m_usage;    // null: none yet
  nlohmann::json m_timings;  // null: none yet
  std::optional<std::string> m_finish_reason;
  bool m_saw_choice = false;
};

// What one wait for the body of a streamed answer brought.
struct ChunkWait {
  enum class Kind : std::uint8_t { Chunk, End, Failed, Cancelled, TimedOut };
  Kind kind = Kind::End;
  std::string data;  // Chunk: the bytes; Failed: the read failure's text
};

// The body of a streamed answer as it arrives: the transport pushes, the reader waits.
class ChunkQueue {
 public:
  void push(std::string chunk);
  void close();                    // the body ended
  void fail(std::string message);  // the transfer failed
  // The next chunk, the end, or the failure; Cancelled when `stop` fires first and TimedOut
  // when `clock` reaches `deadline` first.
  [[nodiscard]] ChunkWait wait(std::stop_token stop, utils::Clock& clock, utils::Clock::TimePoint deadline);
  // The same without a deadline.
  [[nodiscard]] ChunkWait wait(std::stop_token stop);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> chunks;      // guarded by mutex
    bool closed = false;                 // guarded by mutex
    std::optional<std::string> failure;  // guarded by mutex
  };
  [[nodiscard]] ChunkWait take(State& s, bool expired);
  // Shared with a deadline alarm, which may still be running when a wait has returned.
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Reads a streamed chat completion from `body` until it ends, restarting the idle clock after
// every chunk: cancellation is Cancelled, 120 s of silence DeadlineExceeded, a read failure
// Transport.
[[nodiscard]] tl::expected<AgentCompletionResult, LlmClientError> read_chat_stream(ChunkQueue& body,
                                                                                   AgentStreamSink& sink,
                                                                                   std::stop_token stop,
                                                                                   utils::Clock& clock);

}  // namespace qc::agent::llm_client

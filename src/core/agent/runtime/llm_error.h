#pragma once

// The one error of every model call of an agent turn (step completions, repairs, image
// descriptions, the context-size probe), whichever client served it; its display text; the
// category a `step_error` event carries; and the helpers both clients use on a failed answer.

#include "utils/clock.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qc::agent::runtime {

class LlmClientError {
 public:
  // In this order; the order is the variant's number.
  enum class Kind : std::uint8_t {
    NoActiveSession = 0,        // text: model id
    Cancelled = 1,              //
    DeadlineExceeded = 2,       //
    AuthRejected = 3,           // by_provider
    RateLimited = 4,            //
    ContextOverflow = 5,        // text: detail
    LocalServerNotRunning = 6,  //
    HttpStatus = 7,             // text: body summary, status
    Transport = 8,              // text: detail
    InvalidResponse = 9,        // text: detail
    InvalidToolCall = 10,       // text: reason
    OutputLimit = 11,           // limit: output-token limit
    StreamConsumer = 12,        // text: detail
  };

  [[nodiscard]] static LlmClientError no_active_session(std::string model_id) {
    return {Kind::NoActiveSession, std::move(model_id)};
  }
  [[nodiscard]] static LlmClientError cancelled() { return {Kind::Cancelled}; }
  [[nodiscard]] static LlmClientError deadline_exceeded() { return {Kind::DeadlineExceeded}; }
  [[nodiscard]] static LlmClientError auth_rejected(bool by_provider) {
    LlmClientError e{Kind::AuthRejected};
    e.m_by_provider = by_provider;
    return e;
  }
  [[nodiscard]] static LlmClientError rate_limited() { return {Kind::RateLimited}; }
  [[nodiscard]] static LlmClientError context_overflow(std::string detail) {
    return {Kind::ContextOverflow, std::move(detail)};
  }
  [[nodiscard]] static LlmClientError local_server_not_running() { return {Kind::LocalServerNotRunning}; }
  [[nodiscard]] static LlmClientError http_status(std::string body_summary, std::uint16_t status) {
    LlmClientError e{Kind::HttpStatus, std::move(body_summary)};
    e.m_status = status;
    return e;
  }
  [[nodiscard]] static LlmClientError transport(std::string detail) { return {Kind::Transport, std::move(detail)}; }
  [[nodiscard]] static LlmClientError invalid_response(std::string detail) {
    return {Kind::InvalidResponse, std::move(detail)};
  }
  [[nodiscard]] static LlmClientError invalid_tool_call(std::string reason) {
    return {Kind::InvalidToolCall, std::move(reason)};
  }
  [[nodiscard]] static LlmClientError output_limit(std::uint32_t limit) {
    LlmClientError e{Kind::OutputLimit};
    e.m_limit = limit;
    return e;
  }
  [[nodiscard]] static LlmClientError stream_consumer(std::string detail) {
    return {Kind::StreamConsumer, std::move(detail)};
  }

  [[nodiscard]] Kind kind() const { return m_kind; }
  // The model id, detail, reason or body summary of the variants that carry one; else empty.
  [[nodiscard]] std::string const& text() const { return m_text; }
  [[nodiscard]] std::uint16_t status() const { return m_status; }
  [[nodiscard]] bool by_provider() const { return m_by_provider; }
  [[nodiscard]] std::uint32_t limit() const { return m_limit; }

  friend bool operator==(LlmClientError const&, LlmClientError const&) = default;

 private:
  LlmClientError(Kind kind, std::string text = {}) : m_kind(kind), m_text(std::move(text)) {}
  Kind m_kind;
  std::string m_text;
  std::uint16_t m_status = 0;
  bool m_by_provider = false;
  std::uint32_t m_limit = 0;
};

// The display text every consumer shows (parse retries, step errors, repair requests, logs).
[[nodiscard]] std::string describe_llm_error(LlmClientError const& error);

// The category of a turn-ending error outside the step completion (a failed repair request).
[[nodiscard]] std::string_view turn_error_category(LlmClientError const& error);
// The category of a failed streamed step completion.
[[nodiscard]] std::string_view step_error_category(LlmClientError const& error);
// The `step_error` message of a failed step completion: the display text, except for a
// connection cut in the middle of an answer.
inline constexpr std::string_view kInterruptedStepMessage =
    "The active model stopped while generating. Retry the request.";
[[nodiscard]] std::string step_error_message(LlmClientError const& error);

// True when the transport detail reports a connection cut in the middle of a response.
[[nodiscard]] bool is_interrupted_transport(std::string_view detail);

// A one-line summary of a failed answer's body, at most 300 characters.
[[nodiscard]] std::string summarize_error_body(std::string_view body);

// True when the server's text for this status reports a context overflow.
[[nodiscard]] bool is_context_size_error(std::uint16_t status, std::string_view text);

inline constexpr std::chrono::seconds kToolStepDeadline{600};

// Runs `operation` (which takes a stop token and answers T or an LlmClientError) bounded by
// kToolStepDeadline on `clock` from the moment it starts. The operation's token is stopped when
// `stop` is, or when the deadline passes; in the second case the call yields DeadlineExceeded
// whatever the stopped operation answered (unless it succeeded).
template <class T, class Op>
[[nodiscard]] tl::expected<T, LlmClientError> tool_step_deadline(utils::Clock& clock, std::stop_token stop,
                                                                 Op&& operation) {
  struct Shared {
    std::stop_source inner;
    std::atomic<bool> expired{false};
  };
  auto shared = std::make_shared<Shared>();
  std::stop_callback const forward(stop, [shared] { shared->inner.request_stop(); });
  auto const deadline = clock.now() + kToolStepDeadline;
  auto on_expiry = [shared] {
    shared->expired.store(true);
    shared->inner.request_stop();
  };
  std::stop_source finished;
  utils::Clock::AlarmId alarm = 0;
  std::jthread sleeper;
  if (clock.is_manual()) {
    alarm = clock.add_alarm(deadline, [on_expiry](std::shared_ptr<void>) { on_expiry(); });
  } else {
    sleeper = std::jthread([&clock, deadline, on_expiry, token = finished.get_token()] {
      if (clock.sleep_until(deadline, token)) on_expiry();
    });
  }
  tl::expected<T, LlmClientError> result = std::forward<Op>(operation)(shared->inner.get_token());
  finished.request_stop();
  if (alarm != 0) clock.remove_alarm(alarm);
  if (sleeper.joinable()) sleeper.join();
  if (!result && shared->expired.load() && !stop.stop_requested())
    return tl::make_unexpected(LlmClientError::deadline_exceeded());
  return result;
}

}  // namespace qc::agent::runtime

/*
 * Pins the texts and categories of LlmClientError, the reading of failed answers, and the deadline
 * wrapper. The texts are compared whole, so a change of wording must be made here too. Most tests
 * are tables whose rows are checked in a loop under SCOPED_TRACE, which names the failing row. The
 * deadline tests run on a FakeClock that is moved by hand, so the 600 seconds pass without real
 * waiting.
 */
#include "core/agent/runtime/llm_error.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::agent::runtime {
namespace {

using E = LlmClientError;

// Lists each kind at least once with both categories, because the two category functions disagree
// on several kinds: a cancelled request is "cancelled" for a turn but "llm" for a step.
// AuthRejected and Transport appear twice since their result depends on more than the kind.
TEST(LlmClientErrorTest, DisplayTextsAndCategories) {
  struct Case {
    LlmClientError error;
    std::string_view text;
    std::string_view turn_category;
    std::string_view step_category;
  };
  Case const cases[] = {
      {E::no_active_session("m.1"), "no active session for model 'm.1'", "llm", "session"},
      {E::cancelled(), "completion request was cancelled", "cancelled", "llm"},
      {E::deadline_exceeded(), "completion exceeded the 600-second deadline", "timeout", "llm"},
      {E::auth_rejected(true), "the model provider rejected the API key", "auth", "auth"},
      {E::auth_rejected(false), "the Local API Server rejected the API key", "auth", "auth"},
      {E::rate_limited(), "rate limit exceeded", "auth", "auth"},
      {E::context_overflow("n_ctx 4096"), "model context window exceeded: n_ctx 4096", "context", "context"},
      {E::local_server_not_running(), "the Local API Server is not running", "server", "server"},
      {E::http_status("busy", 503), "model server returned HTTP 503: busy", "llm", "llm"},
      {E::transport("timed out"), "transport error: timed out", "llm", "llm"},
      {E::transport("Connection RESET by peer"), "transport error: Connection RESET by peer", "llm", "server"},
      {E::invalid_response("no choices"), "invalid model server response: no choices", "grammar", "llm"},
      {E::invalid_tool_call("not an array"), "invalid tool-call completion: not an array", "llm", "llm"},
      {E::output_limit(8192),
       "the model's tool call was cut off at the 8192-token output limit before it finished; ask for a smaller step "
       "(for example a file written in parts), or lower the reasoning level",
       "budget", "llm"},
      {E::stream_consumer("sink"), "stream consumer failed: sink", "llm", "llm"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_llm_error(c.error), c.text);
    EXPECT_EQ(turn_error_category(c.error), c.turn_category);
    EXPECT_EQ(step_error_category(c.error), c.step_category);
  }
  // Only the interrupted connection gets the fixed message; the "dns" error below keeps its
  // ordinary display text.
  EXPECT_EQ(step_error_message(E::transport("error reading a body from connection")), kInterruptedStepMessage);
  EXPECT_EQ(step_error_message(E::transport("dns")), "transport error: dns");
}

TEST(LlmClientErrorTest, InterruptedTransportPhrases) {
  for (std::string_view t : {"Unexpected EOF", "error reading a body", "connection reset", "Connection Closed early"})
    EXPECT_TRUE(is_interrupted_transport(t)) << t;
  // An empty detail and "connection refused" must not match: the latter means no answer had begun,
  // so nothing was cut off.
  for (std::string_view t : {"", "connection refused", "timeout"}) EXPECT_FALSE(is_interrupted_transport(t)) << t;
}

TEST(SummarizeErrorBodyTest, Table) {
  // Holds no space and is far over the limit, so the cut falls inside a word.
  std::string const long_word(1000, 'x');
  struct Case {
    std::string_view name;
    std::string body;
    std::string summary;
  };
  // The rows around the limit matter most: 300 characters stay whole, while 301 become 299 and an
  // ellipsis. The last row starts with a two-byte letter, so its 301 characters are 302 bytes, and
  // a count by bytes would keep one letter too few.
  Case const cases[] = {
      {"long body", long_word, std::string(299, 'x') + "…"},
      {"error object message", R"({"error":{"message":"context  too\nlong","code":400}})", "context too long"},
      {"error text", R"(  {"error":"bad key","message":"other"} )", "bad key"},
      {"top-level message", R"({"message":"slow down"})", "slow down"},
      {"json without a text", R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {"plain text", "  Bad\t\tGateway \n", "Bad Gateway"},
      {"exactly 300", std::string(300, 'y'), std::string(300, 'y')},
      {"non-ASCII counted as characters", std::string(301 / 1, 'a').replace(0, 1, "\xc3\xa9"),
       "\xc3\xa9" + std::string(298, 'a') + "…"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_error_body(c.body), c.summary);
  }
}

TEST(ContextSizeErrorTest, Table) {
  struct Case {
    std::uint16_t status;
    std::string_view text;
    bool overflow;
  };
  // Pairs of near misses fix the border: the same phrase passes with 400 but not with 404, and "kv
  // cache" or "context" alone is not enough without a second word.
  Case const cases[] = {
      {404, "the request exceeds the available context size", false},
      {413, "Context length exceeded", true},
      {400, "the request exceeds the available context size, try increasing it", true},
      {500, "KV cache is too small", true},
      {500, "kv cache ok", false},
      {503, "max_kv_size reached", true},
      {400, "Max KV Size", true},
      {400, "context window too large", true},
      {400, "context", false},
      {400, "invalid grammar", false},
      {200, "context length exceeded", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_context_size_error(c.status, c.text), c.overflow);
  }
}

TEST(ToolStepDeadlineTest, ExpiresOnTheInjectedClock) {
  utils::FakeClock clock;
  std::stop_source outer;
  std::jthread mover([&clock] {
    // The clock may move only after the deadline is registered. Moved earlier, the deadline would
    // be counted from the later time, 600 seconds further on, and the operation below would wait
    // for ever.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kToolStepDeadline);
  });
  auto r = tool_step_deadline<int>(clock, outer.get_token(), [](std::stop_token stop) -> tl::expected<int, E> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so only the stop request can end this wait.
    cv.wait(lock, stop, [] { return false; });
    // The operation itself answers Cancelled. The wrapper replaces that by DeadlineExceeded
    // because the deadline has passed and the outer token was not stopped.
    return tl::make_unexpected(E::cancelled());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), E::Kind::DeadlineExceeded);
}

TEST(ToolStepDeadlineTest, CallerCancellationStaysCancelledAndSuccessPasses) {
  utils::FakeClock clock;
  std::stop_source outer;
  // Stopped before the call: a stop_callback built on a stopped token runs at once, so the
  // operation already sees its own token stopped when it starts.
  outer.request_stop();
  auto cancelled = tool_step_deadline<int>(clock, outer.get_token(), [](std::stop_token stop) -> tl::expected<int, E> {
    if (stop.stop_requested()) return tl::make_unexpected(E::cancelled());
    return 1;
  });
  ASSERT_FALSE(cancelled);
  // The clock never moves here, so the operation's own error passes through unchanged.
  EXPECT_EQ(cancelled.error().kind(), E::Kind::Cancelled);

  auto ok =
      tool_step_deadline<int>(clock, std::stop_token(), [](std::stop_token) -> tl::expected<int, E> { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  // Neither call may leave its deadline behind on the clock, whether it ended in an error or in a
  // value.
  EXPECT_EQ(clock.waiter_count(), 0u);
}

}  // namespace
}  // namespace qc::agent::runtime

/*
 * Drives send_with_context_expansion through a scripted server: each request pops one prepared
 * answer and logs the context of the target it was sent with, so a test can see how many requests
 * went out and with which target. An overflow answer leads to one call of the expander, and an
 * accepted result replaces the target in the shared cell, which later calls then read. The
 * remaining tests check request defaults, how a sink's error is wrapped, and which model ids count
 * as the same.
 */
#include "core/agent/runtime/llm_client.h"

#include <gtest/gtest.h>

#include <deque>

namespace qc::agent::runtime {
namespace {

using E = LlmClientError;

// The context field plays no part in the identity check; it only marks which target a request
// used, 4096 before an expansion and 8192 after.
struct FakeTarget {
  std::string mode;
  std::string id;
  int context = 4096;
  [[nodiscard]] std::string const& backend() const { return mode; }
  [[nodiscard]] std::string const& model_id() const { return id; }
};

// A server whose answers are scripted, one per request, and which records the target each
// request was sent with.
struct Harness {
  TargetCell<FakeTarget> cell{FakeTarget{"llamacpp", "qwen2.5-7b"}};
  std::deque<tl::expected<AgentCompletionResult, E>> answers;
  std::vector<int> sent_with;
  int expander_calls = 0;
  std::function<tl::expected<FakeTarget, std::string>(FakeTarget, std::stop_token)> expand_to;

  // With with_expander false a null pointer is passed, and an overflow then comes back as the
  // server reported it.
  tl::expected<AgentCompletionResult, E> call(std::stop_token stop = {}, bool with_expander = true) {
    ContextExpander<FakeTarget> expander = [this](FakeTarget t, std::stop_token s) {
      ++expander_calls;
      return expand_to(std::move(t), s);
    };
    return send_with_context_expansion(
        cell, with_expander ? &expander : nullptr, stop,
        [this](FakeTarget const& t) {
          sent_with.push_back(t.context);
          // front() on an empty deque is undefined, so a test must queue at least as many answers
          // as the requests it causes. Too many requests would not fail neatly here.
          auto a = answers.front();
          answers.pop_front();
          return a;
        },
        [](E const& e) { return e.kind() == E::Kind::HttpStatus && is_context_size_error(e.status(), e.text()); },
        [](std::string const& text, E) -> tl::expected<AgentCompletionResult, E> {
          // Expansion failures arrive here as text and become Transport errors, which is why the
          // tests below compare against E::transport.
          return tl::make_unexpected(E::transport(text));
        });
  }
};

tl::expected<AgentCompletionResult, E> overflow() {
  return tl::make_unexpected(E::http_status("the request exceeds the available context size", 400));
}

// Two overflows are queued and both are used: the first triggers the expansion, the second is
// returned without another try, hence one expander call for two requests.
TEST(ContextOverflowContractTest, OneExpansionThenTheSecondAnswerIsFinal) {
  Harness h;
  h.expand_to = [](FakeTarget t, std::stop_token) -> tl::expected<FakeTarget, std::string> {
    t.id = "qwen2_5-7b";  // the same model as the core names it
    t.context = 8192;
    return t;
  };
  h.answers = {overflow(), overflow()};
  auto r = h.call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), overflow().error()) << "the second server error is returned";
  EXPECT_EQ(h.expander_calls, 1);
  EXPECT_EQ(h.sent_with, (std::vector<int>{4096, 8192}));
  EXPECT_EQ(h.cell.get().context, 8192) << "later calls use the new target";

  AgentCompletionResult ok;
  ok.content = "ok";
  h.answers = {ok};
  EXPECT_EQ(h.call().value().content, "ok");
  EXPECT_EQ(h.sent_with.back(), 8192);
}

TEST(ContextOverflowContractTest, AnotherModelOrBackendFailsAndKeepsTheTarget) {
  // Each candidate offers the larger context but differs in identity: by letter case, by backend,
  // or by a missing final letter. None may be stored or used for a second request.
  for (FakeTarget other : {FakeTarget{"llamacpp", "Qwen2.5-7b", 8192}, FakeTarget{"mlx", "qwen2.5-7b", 8192},
                           FakeTarget{"llamacpp", "qwen2.5-7", 8192}}) {
    SCOPED_TRACE(other.mode + " " + other.id);
    Harness h;
    h.expand_to = [other](FakeTarget, std::stop_token) -> tl::expected<FakeTarget, std::string> { return other; };
    h.answers = {overflow()};
    auto r = h.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::transport("Context expansion returned a different model or backend"));
    EXPECT_EQ(h.cell.get().context, 4096);
    EXPECT_EQ(h.sent_with.size(), 1u);
  }
}

TEST(ContextOverflowContractTest, ExpanderFailureCancellationAndNoExpander) {
  Harness h;
  std::stop_source stop;
  // The expander stops the caller's own source before failing, so the error is Cancelled and not a
  // Transport error with the text "cancelled".
  h.expand_to = [&stop](FakeTarget, std::stop_token) -> tl::expected<FakeTarget, std::string> {
    stop.request_stop();
    return tl::make_unexpected(std::string("cancelled"));
  };
  h.answers = {overflow()};
  EXPECT_EQ(h.call(stop.get_token()).error().kind(), E::Kind::Cancelled);

  h.expand_to = [](FakeTarget, std::stop_token) -> tl::expected<FakeTarget, std::string> {
    return tl::make_unexpected(std::string("restart failed"));
  };
  h.answers = {overflow()};
  EXPECT_EQ(h.call().error(), E::transport("restart failed"));

  h.answers = {overflow()};
  EXPECT_EQ(h.call({}, false).error(), overflow().error());

  h.answers = {tl::make_unexpected(E::http_status("bad grammar", 400))};
  EXPECT_EQ(h.call().error().text(), "bad grammar") << "not a context error: no expansion";
  // Of the four overflow or error answers only the first two reached the expander: the third call
  // had none, and the fourth was a 400 about something else.
  EXPECT_EQ(h.expander_calls, 2);
}

TEST(AgentLlmClientTest, RequestDefaultsAndSinkErrors) {
  AgentCompletionRequest const r("prompt", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(r.n_predict, 8192u);
  EXPECT_FLOAT_EQ(r.temperature, 0.2f);
  EXPECT_FLOAT_EQ(r.top_p, 0.95f);
  EXPECT_EQ(r.top_k, 40);
  EXPECT_FLOAT_EQ(r.repeat_penalty, 1.1f);
  EXPECT_EQ(r.repeat_last_n, 256);
  EXPECT_EQ(r.slot_id, 0);
  EXPECT_EQ(r.reasoning.mode, AgentCompletionReasoning::Mode::Unset);
  EXPECT_FALSE(r.min_p);

  int calls = 0;
  AgentStreamSink sink = [&calls](AgentStreamDelta) -> tl::expected<void, std::string> {
    ++calls;
    return tl::make_unexpected(std::string("page gone"));
  };
  auto fed = feed_stream_sink(sink, {"a", "", false});
  ASSERT_FALSE(fed);
  EXPECT_EQ(describe_llm_error(fed.error()), "stream consumer failed: page gone");
  EXPECT_EQ(calls, 1);
}

TEST(ModelIdsMatchTest, DotsAndUnderscoresOnly) {
  // The dot and underscore are swapped at both places, so the match works in either direction and
  // at several positions in one id.
  EXPECT_TRUE(model_ids_match("qwen2.5_7b", "qwen2_5.7b"));
  EXPECT_FALSE(model_ids_match("Qwen", "qwen"));
  EXPECT_FALSE(model_ids_match("a.b", "a.bc"));
  EXPECT_FALSE(model_ids_match("a-b", "a_b"));
}

}  // namespace
}  // namespace qc::agent::runtime

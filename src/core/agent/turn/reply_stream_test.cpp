/*
 * Drives the extractor, the sink, the final events and the usage meter with literal answers. A
 * helper feeds an answer in chosen pieces and gathers the output, so the same answer can be tried
 * with many cuts. The sink tests use lambdas as senders, one recording the events and one failing,
 * to check event order and error return.
 */
#include "core/agent/turn/reply_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::turn {
namespace {

// Output joined over all pieces, with the state the extractor was left in.
struct Decoded {
  std::string thinking;
  std::string reply;
  ReplyStreamExtractor::State state;
};

// Feeds the answer in pieces cut at the given positions.
Decoded feed(std::string_view answer, std::vector<std::size_t> cuts, std::optional<ReasoningTags> tags = {}) {
  ReplyStreamExtractor x(std::move(tags));
  Decoded d{};
  std::size_t start = 0;
  // The end of the answer is added as the last cut, so an empty list means a single piece.
  cuts.push_back(answer.size());
  for (std::size_t cut : cuts) {
    std::string thinking;
    std::string reply;
    // Fresh strings for each piece show that a call yields only its own new text.
    x.push_text(answer.substr(start, cut - start), thinking, reply);
    d.thinking += thinking;
    d.reply += reply;
    start = cut;
  }
  d.state = x.state();
  // The extractor's own record must equal the joined pieces, whichever path copied the bytes.
  EXPECT_EQ(d.reply, x.reply_text());
  return d;
}

ReasoningTags const kThink{"<think>", "</think>"};

// Splitting must not change the result, because network pieces can end inside a tag, an escape, a
// surrogate pair or a multi-byte character.
TEST(ReplyStreamExtractor, TheSameTextWhateverTheSplit) {
  // Packs the hard cases together: a "<" inside the thinking, an unfinished closing tag just
  // before the real one, blanks between tokens, simple escapes, a two-byte character and a
  // surrogate pair.
  std::string const answer =
      "<think>a < b</thin</think>\n [ {\"tool\" : \"reply\", \"args\":{\"text\":\"x\\ny \\\"q\\\" \\u00e9 "
      "\\ud83d\\ude00 \\/ \\t end\"}}]";
  auto const whole = feed(answer, {}, kThink);
  EXPECT_EQ(whole.thinking, "a < b</thin");
  EXPECT_EQ(whole.reply, "x\ny \"q\" é 😀 / \t end");
  // Every single cut position is tried, then below every byte arrives as its own piece, which
  // keeps the bulk copy from spanning more than one byte.
  for (std::size_t i = 1; i < answer.size(); ++i) {
    auto const split = feed(answer, {i}, kThink);
    ASSERT_EQ(split.reply, whole.reply) << "cut at " << i;
    ASSERT_EQ(split.thinking, whole.thinking) << "cut at " << i;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < answer.size(); ++i) every.push_back(i);
  EXPECT_EQ(feed(answer, every, kThink).reply, whole.reply);
}

// Text decoded before an error is kept, so the broken escapes still expect "a". The dead flag is
// true for well-formed replies too, since the closing quote ends decoding; only the answer that
// breaks off inside its text stays alive.
TEST(ReplyStreamExtractor, EscapesAndShapes) {
  struct Case {
    std::string answer;
    std::string reply;
    bool dead;
  };
  std::vector<Case> const cases = {
      {R"([{"tool":"reply","args":{"text":"one\ntwo"}}])", "one\ntwo", true},
      {"[\n{ \"tool\" :\t\"reply\" , \"args\" : { \"text\" : \"ok", "ok", false},
      {R"([{"tool":"reply","args":{"text":"a\ud83d\ude00b"}}])", "a😀b", true},
      {R"([{"tool":"reply","args":{"text":"a\ude00b"}}])", "a", true},     // a lone low surrogate
      {R"([{"tool":"reply","args":{"text":"a\ud83dxb"}}])", "a", true},    // a high one left waiting
      {R"([{"tool":"reply","args":{"text":"a\qb"}}])", "a", true},         // not an escape
      {R"([{"tool":"reply","args":{"text":"a\u00zz"}}])", "a", true},      // not hex
      {R"([{"tool":"finish","args":{"summary":"x"}}])", "", true},         // not reply
      {R"([{"args":{"text":"x"},"tool":"reply"}])", "", true},             // args first
      {R"([{"tool":"reply","args":{"note":"x","text":"y"}}])", "", true},  // text not first
      {R"([{"tool":"re\"ply","args":{"text":"x"}}])", "", true},
      {R"([{"to ol":"reply","args":{"text":"x"}}])", "", true},                        // blank inside a token
      {"<think>x</think>[{\"tool\":\"reply\",\"args\":{\"text\":\"x\"}}]", "", true},  // tags unknown
  };
  // No tags are passed, which is why the answer with a thinking prelude yields nothing.
  for (auto const& c : cases) {
    auto const d = feed(c.answer, {});
    EXPECT_EQ(d.reply, c.reply) << c.answer;
    EXPECT_EQ(d.state == ReplyStreamExtractor::State::Dead, c.dead) << c.answer;
  }
}

// Expected tags are optional in the answer: the leading blanks are skipped and the "[" that fails
// to match the tag is replayed as the start of the call. The channel form shows that a tag may
// contain a newline.
TEST(ReplyStreamExtractor, AnAnswerWithoutThePreludeStillStreamsWhenTagsAreExpected) {
  auto const d = feed(R"(  [{"tool":"reply","args":{"text":"hi"}}])", {}, kThink);
  EXPECT_EQ(d.reply, "hi");
  EXPECT_EQ(d.thinking, "");
  auto const channel = feed("<|channel>thought\nplan<channel|>[{\"tool\":\"reply\",\"args\":{\"text\":\"hi\"}}]", {},
                            ReasoningTags{"<|channel>thought\n", "<channel|>"});
  EXPECT_EQ(channel.thinking, "plan");
  EXPECT_EQ(channel.reply, "hi");
}

// Three deltas produce five events, as the second and third each carry two kinds of output. The
// thinking inside the text and the separate reasoning arrive as the same event type but set
// different flags.
TEST(ReplyStreamSink, SendsReasoningAndReplyDeltasAndNotesWhatItStreamed) {
  std::vector<runtime::AgentEvent> sent;
  EventSender send = [&](runtime::AgentEvent e) -> tl::expected<void, std::string> {
    sent.push_back(std::move(e));
    return {};
  };
  TurnUsageMeter usage;
  ReplyStreamSink sink(send, usage, 2, kThink);
  ASSERT_TRUE(sink({"<think>pl", "", false}));
  ASSERT_TRUE(sink({"an</think>[{\"tool\":\"reply\",\"args\":{\"text\":\"He", "", false}));
  // The separate reasoning "side" is sent before "llo", although the text is the first member
  // here.
  ASSERT_TRUE(sink({"llo\"}}]", "side", true}));
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::get<runtime::ReasoningDelta>(sent[0]).text, "pl");
  EXPECT_EQ(std::get<runtime::ReasoningDelta>(sent[0]).step_index, 2u);
  EXPECT_EQ(std::get<runtime::ReasoningDelta>(sent[1]).text, "an");
  EXPECT_EQ(std::get<runtime::AssistantDelta>(sent[2]).text, "He");
  EXPECT_EQ(std::get<runtime::ReasoningDelta>(sent[3]).text, "side");  // the separate reasoning comes first
  EXPECT_EQ(std::get<runtime::AssistantDelta>(sent[4]).text, "llo");
  EXPECT_TRUE(sink.reasoning_streamed());
  EXPECT_TRUE(sink.prelude_reasoning_streamed());
  EXPECT_EQ(sink.reply_text(), "Hello");
  EXPECT_TRUE(usage.first_token_at);

  // The sender's error must come back unchanged from the sink, so the caller can stop the stream.
  EventSender failing = [](runtime::AgentEvent) -> tl::expected<void, std::string> {
    return tl::make_unexpected(std::string("gone"));
  };
  ReplyStreamSink broken(failing, usage, 0, std::nullopt);
  EXPECT_EQ(broken({"[{\"tool\":\"reply\",\"args\":{\"text\":\"x", "", false}).error(), "gone");
}

// The four cases are nothing streamed, a proper prefix, the whole text and a mismatch. "Ha" cannot
// be taken back, so no delta is added to it and only the reply corrects it.
TEST(ReplyStreamFinal, DeliversTheRestOnlyAfterATrueBeginning) {
  auto texts = [](std::vector<runtime::AgentEvent> const& events) {
    std::vector<std::string> out;
    for (auto const& e : events) {
      if (auto const* d = std::get_if<runtime::AssistantDelta>(&e)) out.push_back("delta:" + d->text);
      if (auto const* r = std::get_if<runtime::AssistantReply>(&e)) out.push_back("reply:" + r->text);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(final_reply_events("Hello", "")), (V{"delta:Hello", "reply:Hello"}));
  EXPECT_EQ(texts(final_reply_events("Hello", "He")), (V{"delta:llo", "reply:Hello"}));
  EXPECT_EQ(texts(final_reply_events("Hello", "Hello")), (V{"reply:Hello"}));
  EXPECT_EQ(texts(final_reply_events("Hello", "Ha")), (V{"reply:Hello"}));
}

TEST(TurnUsageMeter, CountsTheLatestPromptTheSumOfOutputsAndTheLatestSpeed) {
  TurnUsageMeter usage;
  // Before any step is recorded there are no figures at all, not a set of zeros.
  EXPECT_FALSE(usage.usage());
  runtime::AgentCompletionResult a;
  a.prompt_tokens = 100;
  a.cached_tokens = 20;
  a.predicted_tokens = 10;
  a.predicted_ms = 500;
  usage.record_step_usage(a);
  // Its missing figures must not erase the earlier ones: the prompt stays at 100 + 20 and the
  // speed at 10 tokens in half a second, while its 5 tokens are still added to the output.
  runtime::AgentCompletionResult b;  // no prompt tokens, no timings
  b.predicted_tokens = 5;
  usage.record_step_usage(b);
  auto const u = usage.usage();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->tokens_in, 120);
  EXPECT_EQ(u->tokens_out, 15);
  EXPECT_EQ(u->tps, 20.0);
  EXPECT_TRUE(u->ttft_ms);
}

}  // namespace
}  // namespace qc::agent::turn

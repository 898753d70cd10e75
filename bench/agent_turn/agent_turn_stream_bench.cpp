// Live reply streaming: the extractor and the delta sink over a 64 KB `reply` answer fed in
// token-sized pieces (about four bytes each, escapes and non-ASCII text included), against
// nlohmann parsing the finished answer once, which the step loop does anyway. After the runs the
// program prints the ratio sink / parse (the goal is at most 1.0).

#include "bench/common/ratio_reporter.h"

#include "core/agent/turn/reply_stream.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace turn = qc::agent::turn;
namespace rt = qc::agent::runtime;

// Appends whole pieces until 65,536 bytes are reached, so the text slightly overshoots and never
// ends inside a character. Quotes, newlines and tabs become escapes in the JSON, which the sink
// must undo while streaming.
std::string const& reply_text() {
  static std::string const text = [] {
    static constexpr std::string_view kPieces[] = {
        "The answer is ", "\"quoted\" ", "line\nbreak ", "caf\xc3\xa9 ", "\xe6\x97\xa5\xe6\x9c\xac ",
        "tab\there ",     "plain words "};
    std::string out;
    for (std::size_t i = 0; out.size() < 64 * 1024; ++i) out += kPieces[i % std::size(kPieces)];
    return out;
  }();
  return text;
}

// An array holding one call, dumped without spaces. ordered_json keeps insertion order, so "tool"
// comes before "args" and a streaming reader knows that this is a reply before its text arrives.
std::string const& answer() {
  static std::string const text = [] {
    nlohmann::ordered_json call = nlohmann::ordered_json::object();
    call["tool"] = "reply";
    call["args"] = {{"text", reply_text()}};
    return nlohmann::ordered_json::array({call}).dump();
  }();
  return text;
}

// Cuts the answer every four bytes without regard to content: it opens as [{"t then ool" then
// :"re. Later cuts fall inside escapes and multi-byte characters, which the sink must join again.
// Built once; main's check makes it before the timed runs.
std::vector<std::string> const& pieces() {
  static std::vector<std::string> const out = [] {
    std::vector<std::string> p;
    std::string const& a = answer();
    for (std::size_t i = 0; i < a.size(); i += 4) p.push_back(a.substr(i, 4));
    return p;
  }();
  return out;
}

void BM_Sink(benchmark::State& s) {
  // Lives outside the loop and grows over all iterations; it exists to give the sender's work a
  // visible use.
  std::size_t delivered = 0;
  turn::EventSender send = [&](rt::AgentEvent e) -> tl::expected<void, std::string> {
    // Events of other kinds are accepted and ignored, so the count covers reply text alone.
    if (auto const* d = std::get_if<rt::AssistantDelta>(&e)) delivered += d->text.size();
    return {};
  };
  for (auto _ : s) {
    turn::TurnUsageMeter usage;
    // The sink holds the state of one answer, so each iteration starts with a new sink and a new
    // usage meter; making them is part of the measured time.
    turn::ReplyStreamSink sink(send, usage, 0, std::nullopt);
    for (std::string const& piece : pieces()) {
      auto fed = sink(rt::AgentStreamDelta{piece, {}, false});
      benchmark::DoNotOptimize(fed);
    }
    benchmark::DoNotOptimize(sink.reply_text().size());
  }
  // Both benchmarks count the size of the JSON answer, not of the decoded reply, so their
  // throughputs can be compared.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(answer().size()));
  benchmark::DoNotOptimize(delivered);
}

void BM_Parse(benchmark::State& s) {
  for (auto _ : s) {
    // Parses the complete text in one go, building the whole document, where the sink sees the
    // same bytes in pieces.
    auto parsed = nlohmann::ordered_json::parse(answer());
    benchmark::DoNotOptimize(parsed);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(answer().size()));
}

BENCHMARK(BM_Sink)->Name("stream/sink")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse)->Name("stream/parse")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The sink must decode exactly the reply before its speed means anything.
  std::string streamed;
  // Collects the text itself, where the benchmark's sender just counts it, so that the contents
  // can be compared.
  turn::EventSender send = [&](rt::AgentEvent e) -> tl::expected<void, std::string> {
    if (auto const* d = std::get_if<rt::AssistantDelta>(&e)) streamed += d->text;
    return {};
  };
  turn::TurnUsageMeter usage;
  turn::ReplyStreamSink sink(send, usage, 0, std::nullopt);
  for (std::string const& piece : pieces()) (void)sink(rt::AgentStreamDelta{piece, {}, false});
  // Comparing the whole text catches lost, repeated and wrongly decoded characters, which equal
  // lengths could hide. A mismatch ends the program before anything is timed.
  if (streamed != reply_text()) {
    std::fprintf(stderr, "the sink streamed %zu bytes, not the %zu of the reply\n", streamed.size(),
                 reply_text().size());
    return 1;
  }
  std::printf("answer: %zu bytes in %zu pieces\n", answer().size(), pieces().size());
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"stream"}, "sink", "parse");
  benchmark::Shutdown();
  return 0;
}

// The two streamed-answer readers of the agent's model clients (the chat-completion reader and
// the native completion reader) over a recorded 20 MB stream of token-sized events, fed in 4 KiB
// pieces, against a baseline that splits the same stream at blank lines and parses each data
// line with nlohmann (no UTF-8 check, no sink). Prints ours / baseline for both (goal: at most 1.0).

#include "bench/common/ratio_reporter.h"

#include "core/agent/llm_client/chat_stream.h"
#include "core/agent/llm_client/completion.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

namespace lc = qc::agent::llm_client;
// 20u << 20 is 20,971,520 bytes. The builders test the size before adding an event, so a stream
// passes this by less than one event, plus its closing event.
constexpr std::size_t kStreamBytes = 20u << 20;
// Event lengths vary, so pieces end at arbitrary points inside events. The readers and the
// baseline therefore have to carry an unfinished event from one piece to the next.
constexpr std::size_t kPiece = 4096;

// Cycles through ten tokens by index, so i = 13 gives entry 3, the one with the accented letter.
// Quotes and the backslash make dump() write JSON escapes, and the two- and three-byte UTF-8
// characters exercise non-ASCII text. The entry "\\n" is a backslash and an n, not a newline.
std::string_view token(std::size_t i) {
  static constexpr std::string_view kTokens[] = {
      "The", " answer", " is", " caf\xc3\xa9", " \"quoted\"", " \xe6\x97\xa5", "\\n", " 42", ".", " \xe2\x82\xac"};
  return kTokens[i % std::size(kTokens)];
}

// Built on the first call and kept for the life of the program. main asks for its size before the
// benchmarks run, so the building is not timed.
std::string const& chat_stream() {
  static std::string const s = [] {
    std::string out;
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
      nlohmann::json event = {{"id", "chatcmpl-1"},
                              {"model", "qwen2.5-7b"},
                              {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", token(i)}}}}})}};
      // The blank line ends the event. dump() leaves non-ASCII characters as raw UTF-8, so a piece
      // boundary can fall inside a character.
      out += "data: " + event.dump() + "\n\n";
    }
    // The end marker is not JSON, so baseline() has to compare for it before parsing.
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

std::string const& native_stream() {
  static std::string const s = [] {
    std::string out;
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
      nlohmann::json event = {{"index", 0}, {"content", token(i)}, {"stop", false}, {"id_slot", 0}};
      out += "data: " + event.dump() + "\n\n";
    }
    // Unlike the chat stream, this one ends with an ordinary JSON event, which baseline() parses
    // and counts like the others.
    out += "data: " + nlohmann::json({{"content", ""}, {"stop", true}, {"stop_type", "eos"}}).dump() + "\n\n";
    return out;
  }();
  return s;
}

// Split at blank lines, parse each data line.
std::size_t baseline(std::string const& stream) {
  // Holds the bytes not yet consumed: after each piece, just the tail that has no blank line
  // behind it yet.
  std::string buffer;
  std::size_t values = 0;
  for (std::size_t at = 0; at < stream.size(); at += kPiece) {
    buffer.append(stream, at, kPiece);
    std::size_t start = 0;
    // start is 0 for the first search and moves past each event found, so one piece can yield
    // several events without copying them.
    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n", start)) {
      std::string_view event(buffer.data() + start, end - start);
      if (event.starts_with("data: ") && event != "data: [DONE]") {
        // The false turns exceptions off: malformed text gives a discarded value, which the next
        // line leaves out of the count. The 6 skips "data: ".
        auto v = nlohmann::json::parse(event.substr(6), nullptr, false);
        values += v.is_discarded() ? 0 : 1;
      }
      start = end + 2;
    }
    // Erasing once per piece, not once per event, moves the tail a single time. When no event was
    // complete, start is 0 and nothing is lost.
    buffer.erase(0, start);
  }
  return values;
}

void BM_ChatReader(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Adds up the delivered text so that the work has a visible result; the empty return value
    // means success.
    lc::AgentStreamSink sink = [&](qc::agent::runtime::AgentStreamDelta d) -> tl::expected<void, std::string> {
      bytes += d.text.size();
      return {};
    };
    // A reader follows one stream from its first byte to finish(), so each iteration needs a new
    // one.
    lc::ChatStreamReader reader;
    auto const& s = chat_stream();
    for (std::size_t at = 0; at < s.size(); at += kPiece)
      if (!reader.feed(std::string_view(s).substr(at, kPiece), sink)) state.SkipWithError("feed failed");
    auto result = reader.finish(sink);
    if (!result) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(bytes);
  }
  // Iterations times stream size, which lets the library report a throughput beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chat_stream().size()));
}

void BM_NativeReader(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    lc::AgentStreamSink sink = [&](qc::agent::runtime::AgentStreamDelta d) -> tl::expected<void, std::string> {
      bytes += d.text.size();
      return {};
    };
    lc::CompletionStreamReader reader(0);
    auto const& s = native_stream();
    for (std::size_t at = 0; at < s.size(); at += kPiece)
      if (!reader.feed(std::string_view(s).substr(at, kPiece), sink)) state.SkipWithError("feed failed");
    auto result = reader.finish();
    if (!result) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * native_stream().size()));
}

void BM_ChatBaseline(benchmark::State& state) {
  // The returned count goes to DoNotOptimize so that the parsing cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(baseline(chat_stream()));
}
void BM_NativeBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baseline(native_stream()));
}

// The part before the slash is the group and the part after it the side. Both must match the
// strings main passes to print_ratios.
BENCHMARK(BM_ChatReader)->Name("chat/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatBaseline)->Name("chat/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeReader)->Name("native/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeBaseline)->Name("native/baseline")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Asking for the sizes here also builds both streams, before the first timed iteration.
  std::printf("streams: chat %zu bytes, native %zu bytes\n", chat_stream().size(), native_stream().size());
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"chat", "native"}, "ours", "baseline");
  benchmark::Shutdown();
  return 0;
}

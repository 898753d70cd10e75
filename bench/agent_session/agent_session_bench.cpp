// The agent session file: our writer and strict reader against nlohmann's dump(2) and parse of
// the same document, in memory, in the same run; and the whole save (temporary file, fsync,
// rename, folder fsync) for reference. The document is a long session: 96 turns at their caps
// with non-ASCII text and escapes, about 1.5 MB. After the runs the program prints the ratios
// ours / nlohmann (the goal is at most 1.0 both ways).

#include "bench/common/ratio_reporter.h"

#include "core/agent/runtime/session_store.h"
#include "core/agent/runtime/tool_catalogue.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace rt = qc::agent::runtime;
using Turn = rt::AgentSessionTurn;

// `chars` characters of prose with quotes, backslashes, line breaks, tabs and non-ASCII letters.
std::string text_of(std::size_t chars, std::size_t seed) {
  // Each piece must be complete UTF-8, because the loop below trusts the first byte of a character
  // for its length. A hex escape takes in all hex digits that follow it, so put a space or another
  // escape after one, not a letter such as "a".
  static constexpr std::string_view kPieces[] = {
      "The function returns ",
      "\"quoted\" ",
      "path\\to\\file ",
      "line\nbreak ",
      "tab\there ",
      "caf\xc3\xa9 ",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ",
      "plain words and more plain words ",
      "\xe2\x82\xac 12.50 ",
      "{\"json\": [1, 2, 3]} ",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
      "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 ",
  };
  std::string out;
  // Counts characters, not bytes, as the session's caps do: a three-byte character adds 1 here and
  // 3 to the size of out.
  std::size_t count = 0;
  std::size_t i = seed;
  while (count < chars) {
    // The seed picks the first of the 12 pieces, so turns with different seeds start differently;
    // seeds 0 and 12 give the same text.
    std::string_view piece = kPieces[i++ % std::size(kPieces)];
    std::size_t pos = 0;
    while (pos < piece.size() && count < chars) {
      auto const c = static_cast<unsigned char>(piece[pos]);
      // The first byte tells the length: 0xC3 gives 2 and 0xE6 gives 3. Whole characters are
      // copied, so a text cut off in the middle of a piece is still valid UTF-8.
      std::size_t const len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out.append(piece.substr(pos, len));
      pos += len;
      ++count;
    }
  }
  return out;
}

rt::AgentSessionState const& state() {
  // Built on the first call and then shared, so the benchmarks and the checks in main work on one
  // document.
  static rt::AgentSessionState const s = [] {
    rt::AgentSessionState st;
    st.session_id = "thread-0123456789abcdef";
    st.turn_count = 48;
    for (std::size_t i = 0; i < rt::kMaxSessionTurns; ++i) {
      // Turns cycle through user, tool call, tool result and reply. The calls carry no arguments,
      // so the size comes from the other three kinds and from the skill texts.
      switch (i % 4) {
        case 0:
          st.turns.push_back({Turn::User{text_of(rt::kMaxUserTurnChars, i)}});
          break;
        case 1:
          st.turns.push_back({Turn::AssistantToolCall{"os.fs.read", std::nullopt}});
          break;
        case 2:
          st.turns.push_back({Turn::ToolResult{"os.fs.read", qc::agent::tools::ToolOutcomeStatus::Ok,
                                               text_of(rt::kReadToolResultCharCap, i)}});
          break;
        default:
          st.turns.push_back({Turn::AssistantReply{text_of(rt::kMaxReplyTurnChars, i)}});
          break;
      }
    }
    st.loaded_tools = {"os.git.show", "os.proc.spawn", "mcp.files.read_file"};
    for (int k = 0; k < 6; ++k)
      st.loaded_skills.push_back({fmt::format("skill-{}", k), "1.0.0", text_of(2'000, k), 1735689600});
    return st;
  }();
  return s;
}

std::string const& text() {
  // value() throws if the state can't be serialized. main validates the state first, so an invalid
  // one ends with a readable message instead.
  static std::string const t = rt::serialize_agent_session(state()).value();
  return t;
}

nlohmann::ordered_json const& tree() {
  // ordered_json keeps the keys in file order. The plain json type sorts them, and the comparison
  // with dump(2) in main would then depend on the key names.
  static nlohmann::ordered_json const j = nlohmann::ordered_json::parse(text());
  return j;
}

void set_bytes(benchmark::State& s) {
  // Both sides count the length of our text as the bytes per iteration, so their throughput
  // figures compare directly.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(text().size()));
}

void BM_SaveOurs(benchmark::State& s) {
  // The result is freed inside the loop, so its allocation and release count for both writers.
  for (auto _ : s) {
    auto out = rt::serialize_agent_session(state());
    benchmark::DoNotOptimize(out);
  }
  set_bytes(s);
}

void BM_SaveNlohmann(benchmark::State& s) {
  for (auto _ : s) {
    // main has already called tree(), so the parse that builds it doesn't fall into the first
    // iteration.
    std::string out = tree().dump(2);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(s);
}

void BM_LoadOurs(benchmark::State& s) {
  for (auto _ : s) {
    // Yields a typed session state, while the nlohmann side stops at a generic tree.
    auto back = rt::parse_agent_session(text());
    if (!back) {
      s.SkipWithError(back.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  set_bytes(s);
}

void BM_LoadNlohmann(benchmark::State& s) {
  for (auto _ : s) {
    auto j = nlohmann::ordered_json::parse(text());
    benchmark::DoNotOptimize(j);
  }
  set_bytes(s);
}

void BM_SaveToDisk(benchmark::State& s) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qc-agent-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    s.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::path const data = pattern;
  // The session's folder is made before the loop, so the timing covers only the save. Each
  // iteration saves the same session again.
  std::filesystem::create_directories(data / "threads" / state().session_id);
  for (auto _ : s) {
    auto saved = rt::save_agent_session(data, state());
    if (!saved) {
      s.SkipWithError(saved.error().c_str());
      break;
    }
  }
  set_bytes(s);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

BENCHMARK(BM_SaveOurs)->Name("save/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNlohmann)->Name("save/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOurs)->Name("load/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNlohmann)->Name("load/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToDisk)->Name("save/disk")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs before the first use of text() and tree(), which both depend on a state that can be
  // serialized.
  if (auto valid = rt::validate_agent_session(state(), state().session_id); !valid) {
    std::fprintf(stderr, "the bench document is not a valid session: %s\n", valid.error().c_str());
    return 1;
  }
  // The two writers must give the same bytes, or their times would stand for different work. The
  // check also builds the shared objects before the timed loops.
  if (tree().dump(2) != text()) {
    std::fprintf(stderr, "our text differs from nlohmann's dump(2) of the same document\n");
    return 1;
  }
  std::printf("document: %zu bytes, %zu turns\n", text().size(), state().turns.size());
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // save/disk has no nlohmann partner, so it appears among the results but not in a ratio.
  reporter.print_ratios({"save", "load"}, "ours", "nlohmann");
  benchmark::Shutdown();
  return 0;
}

// The host's own work in one agent step (the tail rendered twice with a 96-turn conversation at
// its caps, the estimate of every line, the grammar with every tool, 64 MCP names and skills,
// parsing and checking an 8-call answer) as a share of the real llama.cpp engine's time for the
// same step (its `timings` for that prompt and grammar, tiny model, in the same run).

#include "core/agent/prompt/batch_rules.h"
#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/prompt/system_prompt.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/prompt/tool_call_parse.h"
#include "testing/llama-engine/engine.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

namespace fs = std::filesystem;
using namespace qc::agent;
using namespace std::chrono_literals;

// The context the conversation is fitted to (the estimate's budget), and the engine's own: the
// tiny model's tokenizer cuts far finer than the estimate assumes, so it gets room to spare.
constexpr std::uint32_t kContext = 16'384;
constexpr std::uint32_t kEngineContext = 131'072;
// Used both for the host's conversation budget and for the engine's n_predict, so both sides plan
// for the same length of answer.
constexpr int kPredict = 32;

// Inputs are built once and step() is const, so each iteration does the same work. Building the
// system prompt happens here and is not part of the measured step.
struct Fixture {
  std::vector<std::string> mcp_names;
  std::vector<std::string> skills{"notes", "pdf-tools", "web-scraper"};
  prompt::McpCatalog catalog;
  std::string system;
  std::vector<runtime::AgentSessionTurn> conversation;
  std::string answer;

  Fixture() {
    for (int i = 0; i < 64; ++i) {
      // Eight servers with eight tools each: i = 13 gives "mcp.server-01.tool_13". The grammar
      // takes these names and the registry takes the catalog, so the two lists are filled
      // together.
      mcp_names.push_back(fmt::format("mcp.server-{:02}.tool_{:02}", i / 8, i));
      catalog.entries.push_back(
          {mcp_names.back(), "s", "t", "Does one thing.", nlohmann::ordered_json::object(), i % 2 == 0});
    }
    std::vector<prompt::SkillSummary> summaries;
    for (auto const& s : skills) summaries.push_back({s, "A skill.", "1.0.0", {"os.shell.run"}, {}, false});
    system = prompt::build_system_prompt({.skills = summaries, .mcp = &catalog, .working_dir = "/home/u/w"});
    std::string const user(runtime::kMaxUserTurnChars, 'u');
    std::string const reply(runtime::kMaxReplyTurnChars, 'r');
    std::string const result(4'800, 'o');
    for (int i = 0; i < 96; ++i) {
      // The four kinds of turn repeat in order, which gives 24 of each over the 96 turns.
      switch (i % 4) {
        case 0:
          conversation.push_back({runtime::AgentSessionTurn::User{user}});
          break;
        case 1:
          conversation.push_back({runtime::AgentSessionTurn::AssistantToolCall{"os.fs.read", {}}});
          break;
        case 2:
          conversation.push_back(
              {runtime::AgentSessionTurn::ToolResult{"os.fs.read", tools::ToolOutcomeStatus::Ok, result}});
          break;
        default:
          conversation.push_back({runtime::AgentSessionTurn::AssistantReply{reply}});
          break;
      }
    }
    // Seven file reads and one reply make up the eight calls. Doubled braces are fmt's escape for
    // single ones, so the first call reads {"tool":"os.fs.read","args":{"path":"src/file0.cpp"}}.
    std::vector<std::string> calls;
    for (int i = 0; i < 7; ++i)
      calls.push_back(fmt::format(R"({{"tool":"os.fs.read","args":{{"path":"src/file{}.cpp"}}}})", i));
    calls.emplace_back(R"({"tool":"reply","args":{"text":"Read them all."}})");
    answer = fmt::format("[{}]", fmt::join(calls, ","));
  }

  // One step of host work; answers the prompt and the grammar it built.
  std::pair<std::string, std::string> step() const {
    std::string const grammar =
        prompt::build_tool_call_grammar({.active_skills = skills, .think = true, .mcp_tool_names = mcp_names});
    prompt::McpToolRegistry const registry(catalog, 30);
    // The first render leaves the conversation out, so that its estimate covers only the fixed
    // part. The budget for the conversation depends on that number, which is why the tail has to
    // be rendered a second time with the window filled in.
    auto const measuring = prompt::render_prompt_tail({.system_text = system, .mcp_registry = &registry});
    auto const fixed = prompt::estimate_tokens(prompt::measuring_prompt(measuring));
    auto const budget = prompt::conversation_budget(kContext, fixed, kPredict);
    std::string const window = prompt::render_conversation_window(conversation, budget);
    auto const parts =
        prompt::render_prompt_tail({.system_text = system, .conversation_text = window, .mcp_registry = &registry});
    auto parsed = prompt::parse_tool_calls(answer, false);
    auto issues = prompt::validate_tool_batch(parsed->calls, {&registry});
    benchmark::DoNotOptimize(issues);
    // The engine gets this same prompt and grammar, so its time belongs to the step measured here.
    return {prompt::measuring_prompt(parts), grammar};
  }
};

// Stays 0 if the engine could not be measured; the share is then left out instead of dividing by
// zero.
double g_engine_ms = 0;

double engine_step_ms(Fixture const& fixture) {
  if (auto missing = qc::llama_engine::missing_install()) {
    std::fprintf(stderr, "engine not installed: %s\n", missing->c_str());
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "qc-agent-prompt-bench-XXXXXX").string();
  // mkdtemp fills in the name inside pattern, so dir may be taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 0;
  fs::path const dir = pattern;
  double ms = 0;
  if (qc::llama_engine::write_tiny_model(dir / "tiny.gguf")) {
    qc::llama_engine::EngineOptions options;
    options.model = dir / "tiny.gguf";
    options.ctx_size = kEngineContext;
    // The engine lives only inside this if, so it is destroyed before the folder with its model is
    // removed below.
    if (auto engine = qc::llama_engine::Engine::start(std::move(options))) {
      auto const [prompt_text, grammar] = fixture.step();
      httplib::Client client("127.0.0.1", engine->port());
      // The answer is not streamed, so the client may wait in silence while the long prompt is
      // worked through.
      client.set_read_timeout(600s);
      // A fixed seed goes with the non-zero temperature, so that sampling does not vary by a
      // random seed.
      nlohmann::json const body{
          {"prompt", prompt_text}, {"n_predict", kPredict}, {"grammar", grammar}, {"seed", 1}, {"temperature", 0.2}};
      if (auto res = client.Post("/completion", body.dump(), "application/json"); res && res->status == 200) {
        auto const value = nlohmann::json::parse(res->body);
        // Adds the engine's own times for reading the prompt and for generating: 900 ms and 100 ms
        // give 1,000 ms. Loading the model and the HTTP transfer are not in it.
        ms = value["timings"]["prompt_ms"].get<double>() + value["timings"]["predicted_ms"].get<double>();
        std::fprintf(stderr, "engine: %d prompt tokens in %.1f ms, %d predicted in %.1f ms\n",
                     value["timings"]["prompt_n"].get<int>(), value["timings"]["prompt_ms"].get<double>(),
                     value["timings"]["predicted_n"].get<int>(), value["timings"]["predicted_ms"].get<double>());
      } else {
        std::fprintf(stderr, "engine request failed: %s\n", res ? res->body.c_str() : "no answer");
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ms;
}

void BM_HostStep(benchmark::State& state) {
  static Fixture const fixture;
  // The library may call this function several times while it looks for an iteration count. The
  // statics keep the fixture and the engine's time across those calls, and a failed measurement is
  // not repeated either.
  static bool measured = false;
  if (!measured) g_engine_ms = engine_step_ms(fixture);
  measured = true;
  // The clock starts after the engine run, so that run can't count as host time.
  auto const start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.step());
    ++n;
  }
  // The mean per step is worked out here because the share needs it as a number. The lower bound
  // of 1 avoids a division by zero if the loop never ran.
  double const host_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(std::max<std::int64_t>(n, 1));
  state.counters["host_ms"] = host_ms;
  state.counters["engine_ms"] = g_engine_ms;
  // 5 ms of host work against 1,000 ms in the engine gives 0.5 percent.
  if (g_engine_ms > 0) state.counters["host_share_pct"] = 100.0 * host_ms / g_engine_ms;
}
BENCHMARK(BM_HostStep)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

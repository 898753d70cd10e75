// A 3-step agent turn through the host on llama.cpp's own server (the tiny model of random weights,
// every tool call refused so that each of the three steps runs), against the engine's own total
// time for the same requests, as its log reports them. Prints both and the ratio turn / engine
// (the goal is at most 1.05).
//
//   build/bench/agent_turn/agent_turn_engine_bench [runs]   (default 1 run; the figures of each)

#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/tool_args.h"
#include "core/sessions/mirror.h"
#include "lib/commands/services.h"
#include "testing/harness/harness.h"
#include "testing/harness/temp_host.h"
#include "testing/llama-engine/engine.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace tools = qc::agent::tools;
using json = nlohmann::json;

// The sum of the "total time = N ms" lines of the engine's log from byte `from` on.
double engine_total_ms(fs::path const& log, std::streamoff from, int* requests) {
  std::ifstream in(log);
  in.seekg(from);
  std::regex const total(R"(total time =\s+([0-9.]+) ms)");
  double sum = 0;
  *requests = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, total)) {
      sum += std::stod(m[1].str());
      ++*requests;
    }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  fs::path const dir = fs::temp_directory_path() / ("qc-turn-engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The agent's system prompt and tool catalogue at about a token for every two bytes.
  constexpr std::uint32_t kContext = 65536;
  qc::llama_engine::EngineOptions options;
  options.extra_args = {"-t", "1", "-np", "1"};
  options.ctx_size = kContext;
  auto engine = qc::llama_engine::start_shipped_engine(QC_BINARY_DIR, dir, options, kContext);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }

  tools::ToolBodies bodies;
  bodies.add_prefix("", [](tools::ToolCallPayload const&, tools::ToolContext&) {
    return tools::error_outcome("refused by the benchmark");
  });
  auto dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(bodies));
  qc::harness::TempHost host;
  if (auto failed = host.start(
          "qc-turn-engine-bench",
          [&](qc::lib::HostOptions& o) {
            o.start_mcp_servers = false;
            o.services.agent_turn = qc::lib::CommandServices::AgentTurn{dispatcher, &qc::utils::real_clock()};
          });
      !failed.empty()) {
    std::fprintf(stderr, "the host did not start: %s\n", failed.c_str());
    return 1;
  }
  fs::create_directories(host.tmp / "work");
  qc::sessions::CoreSession session;
  session.port = engine->port();
  session.model_id = "tiny.gguf";
  session.provider = "llamacpp";
  qc::sessions::sessions_registry(*host.host->app_state())->upsert_session(session);

  double worst = 0;
  for (int run = 0; run < runs; ++run) {
    fs::create_directories(host.tmp / "profile/data/threads" / ("s" + std::to_string(run)));
    std::streamoff const from = static_cast<std::streamoff>(fs::file_size(dir / "engine.log"));
    json request = {{"run_id", "r" + std::to_string(run)},
                    {"session_id", "s" + std::to_string(run)},
                    {"model_id", "tiny.gguf"},
                    {"provider", "llamacpp"},
                    {"user_message", "Do it."},
                    {"working_dir", (host.tmp / "work").string()},
                    {"auto_approve", true},
                    {"web_search", false},
                    {"mcp_enabled", false},
                    {"max_steps", 3}};
    json args = {{"request", request}, {"onEvent", "__CHANNEL__:1"}};
    auto const start = std::chrono::steady_clock::now();
    auto const result = qc::harness::call(*host.host, "agent_run_turn", args.dump());
    double const turn_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int steps = 0;
    std::string reason;
    for (auto const& line : result.lines) {
      json const j = json::parse(line);
      if (j.value("kind", "") != "channel") continue;
      if (j["message"]["type"] == "step_started") ++steps;
      if (j["message"]["type"] == "turn_finished") reason = j["message"]["reason"];
      // Random weights may repeat one call until the loop guard ends the turn early.
      if (j["message"]["type"] == "step_error") reason += j["message"].value("category", "") + ", ";
    }
    int requests = 0;
    double const engine_ms = engine_total_ms(dir / "engine.log", from, &requests);
    double const ratio = engine_ms > 0 ? turn_ms / engine_ms : 0;
    worst = std::max(worst, ratio);
    std::printf("run %d: %d steps (%s), %d engine requests: turn %.0f ms, engine %.0f ms, ratio %.3f\n", run + 1, steps,
                reason.c_str(), requests, turn_ms, engine_ms, ratio);
  }
  std::printf("ratio turn/engine: %.3f\n", worst);
  host.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

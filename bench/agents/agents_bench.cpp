// Configure then disconnect of each agent (Cline left out: its round trip is dominated by the
// login program it starts) over a temporary home holding user files of about 5.6 KB, against
// the floor the round trip pays: as many durable copies (temporary file, fsync, rename, folder
// fsync) of the same sizes, in the same folder, in the same run. Prints the median of each and
// their ratio, per agent and in total, for a folder on the build's file system and for /dev/shm.
// Goose gets the shell block of an earlier release back before each run (connecting removes it);
// OpenHands, Poolside and Muse write no file and are shown by time alone. Then, without an aim,
// the round trips of a 1,000-patch DeepSeek Harness profile and a 5,000-line Hermes config.yaml.
//
//   bench_agents [--runs N] [--dir FOLDER]

#include "core/system/agents/claude_config.h"
#include "core/system/agents/cline_droid_copilot.h"
#include "core/system/agents/codex_config.h"
#include "core/system/agents/disconnect.h"
#include "core/system/agents/dsh_config.h"
#include "core/system/agents/env_agents.h"
#include "core/system/agents/hermes_config.h"
#include "core/system/agents/openclaw_config.h"
#include "core/system/agents/opencode_family.h"
#include "core/system/agents/zed_zcode.h"
#include "platform/known_folders/environment.h"
#include "utils/file.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qc::agents::Json;
using Clock = std::chrono::steady_clock;

// A user's settings of about 5.6 KB: many members the connection leaves alone.
Json user_padding() {
  // Measures the indented form, the one text() writes, so the size in the file is what counts. The
  // loop stops at the first member that brings it to 5,600 bytes.
  Json j = Json::object();
  for (int i = 0; j.dump(2).size() < 5600; ++i)
    j[fmt::format("user_setting_{:03}", i)] = fmt::format("a value the user chose, number {}", i);
  return j;
}

// One round trip: command picks the function that connects the agent, id names it to
// disconnect_agent. measure() puts its floor copies beside the first file, so files must not be
// empty.
struct Agent {
  std::string id;
  std::string command;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the temporary folder
  bool restore_each_run = false;                           // the files are put back before every run (untimed)
};

std::string text(Json const& j) { return j.dump(2) + "\n"; }

// About 5.6 KB of user lines in a YAML or TOML file.
std::string padding_lines(std::string const& prefix, std::string const& quote, std::string const& sep = " = ") {
  // With prefix "export " and a single quote, the first line is export user_setting_000 = 'a value
  // the user chose, number 0'. With an empty prefix, a double quote and ": " it is a YAML member
  // instead.
  std::string out;
  for (int i = 0; out.size() < 5600; ++i)
    out +=
        fmt::format("{}user_setting_{:03}{}{}a value the user chose, number {}{}\n", prefix, i, sep, quote, i, quote);
  return out;
}

// The starting files of each agent. Paths begin with home/ or config/, the two folders that
// measure() sets as HOME and XDG_CONFIG_HOME; a path outside them would not be found through those
// variables.
std::vector<Agent> agents() {
  Json const pad = user_padding();
  // Works on a copy, so pad stays the same for the next agent. update() replaces whole top-level
  // members and does not merge nested ones.
  auto with = [&](Json extra) {
    Json j = pad;
    j.update(extra);
    return j;
  };
  return {
      {"claude-code",
       "configure_claude_code",
       {{"home/.claude/settings.json", text(with({{"env", {{"FOO", "bar"}}}}))}}},
      {"openclaude", "configure_openclaude", {{"home/.openclaude.json", text(with({{"theme", "dark"}}))}}},
      {"kilo", "configure_kilo", {{"config/kilo/kilo.jsonc", text(with({{"model", "anthropic/x"}}))}}},
      {"opencode", "configure_opencode", {{"config/opencode/opencode.json", text(with({{"model", "other/y"}}))}}},
      {"mimo", "configure_mimo", {{"config/mimocode/mimocode.json", text(pad)}}},
      {"pi",
       "configure_pi",
       {{"home/.pi/agent/models.json", text(with({{"providers", {{"other", {{"api", "x"}}}}}}))},
        {"home/.pi/agent/settings.json", text(with({{"defaultProvider", "other"}}))}}},
      {"droid", "configure_droid", {{"home/.factory/settings.json", text(with({{"customModels", Json::array()}}))}}},
      {"copilot", "configure_copilot", {{"home/.copilot/providers.json", text(with({{"providers", Json::array()}}))}}},
      {"codex", "configure_codex", {{"home/.codex/config.toml", padding_lines("", "\"")}}},
      {"goose",
       "configure_goose",
       {{"home/.bashrc", padding_lines("export ", "'") + "# Quorix Chat - Goose Config\nexport GOOSE_PROVIDER=openai\n"
                                                         "# Quorix Chat - Goose Config\n"}},
       true},
      {"dsh",
       "configure_dsh",
       {{"home/.dsh/profiles/web/cordis.patch.yml", "- id: theme\n  config:\n" + padding_lines("    ", "\"", ": ")},
        {"home/.dsh/settings.yaml", "llm-pi-ai:\n  providers: {}\n" + padding_lines("", "\"", ": ")},
        {"home/.dsh/.env", "OTHER=1\n"}}},
      {"hermes",
       "configure_hermes_agent",
       {{"home/.hermes/config.yaml", padding_lines("", "\"", ": ")}, {"home/.hermes/.env", "OTHER=1\n"}}},
      {"openclaw",
       "configure_openclaw",
       {{"home/.openclaw/openclaw.json", text(with({{"gateway", {{"auth", {{"mode", "password"}}}}}}))}}},
      {"quorix-agent",
       "configure_quorix_agent",
       {{"home/.quorix-agent/config.json",
         text(
             with({{"llm", {{"providers", Json::array({{{"id", "mine"}}})}, {"activeEmbeddingProvider", "mine"}}}}))}}},
      {"zed", "configure_zed", {{"config/zed/settings.json", text(with({{"theme", "One"}}))}}},
      {"zcode",
       "configure_zcode",
       {{"home/.zcode/v2/provider_config.json",
         text(with({{"schemaVersion", 1},
                    {"config",
                     {{"modelConfigRules",
                       {{"manualProviderModelRules", Json::array()}, {"providerModelRules", Json::array()}}}}}}))}}},
  };
}

// The same endpoint, model, key and size for each agent, so that differences in time come from the
// agents' own files.
qc::agents::ConfigureArgs args() {
  return {"http://127.0.0.1:1337/v1", std::string("model-a"), std::string("sk-local"), 32768u};
}

// Maps the command to its function. Copilot has no test of its own: it is the last return, so a
// misspelt command would configure Copilot and not fail. A new agent needs its line above that.
tl::expected<void, std::string> configure(qc::agents::AgentEnvironment& env, std::string const& command) {
  using namespace qc::agents;
  if (command == "configure_claude_code") return configure_claude_code(env, args());
  if (command == "configure_openclaude") return configure_openclaude(env, args());
  if (command == "configure_kilo") return configure_opencode_family(env, FamilyAgent::Kilo, args());
  if (command == "configure_opencode") return configure_opencode_family(env, FamilyAgent::OpenCode, args());
  if (command == "configure_mimo") return configure_opencode_family(env, FamilyAgent::MiMo, args());
  if (command == "configure_pi") return configure_pi(env, args());
  if (command == "configure_droid") return configure_droid(env, args());
  if (command == "configure_codex") return configure_codex(env, args());
  if (command == "configure_goose") return configure_goose(env, args());
  if (command == "configure_dsh") return configure_dsh(env, args());
  if (command == "configure_hermes_agent") return configure_hermes_agent(env, args());
  if (command == "configure_openclaw") return configure_openclaw(env, args());
  if (command == "configure_quorix_agent") return configure_quorix_agent(env, args());
  if (command == "configure_zed") return configure_zed(env, args());
  if (command == "configure_zcode") return configure_zcode(env, args());
  // "configure_env:" is 14 characters long, so "configure_env:muse" passes "muse" on.
  if (command.starts_with("configure_env:")) return configure_env_agent(env, command.substr(14), args());
  return configure_copilot(env, args());
}

// Takes a copy because it sorts. The list must not be empty. With 31 values it gives the
// sixteenth; with an even number, the upper of the two middle ones, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Two medians taken separately over the same runs, so they need not come from the same run.
struct Result {
  double round_trip_ms = 0;
  double floor_ms = 0;
};

// Times connecting and disconnecting against plain copies of the same sizes. Both are timed in the
// same iteration, so a disk that slows down for a while affects both.
Result measure(fs::path const& root, Agent const& agent, int runs) {
  fs::path const tmp = root / ("bench-" + agent.id);
  // Clears what an interrupted earlier run may have left, so that the files start as agents()
  // describes them.
  fs::remove_all(tmp);
  qc::platform::FakeEnvironment fake;
  // Points home, configuration and profile into the temporary folder, so that the agents' files
  // are looked up there and not in the real home of whoever runs the program.
  fake.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "config").string());
  fake.set("QUORIX_CHAT_PROFILE_DIR", (tmp / "profile").string());
  qc::app::SettingsContext settings;
  // Holds a pointer, so fake must be declared before settings and outlive it.
  settings.environment = &fake;
  qc::agents::AgentEnvironment env(settings, tmp / "etc-environment");
  auto put_files = [&] {
    for (auto const& [rel, bytes] : agent.files) {
      fs::create_directories((tmp / rel).parent_path());
      // A missing starting file would make the times meaningless, so a failed write ends the
      // program.
      if (!qc::utils::replace_file(tmp / rel, bytes)) std::abort();
    }
  };
  // Without restore_each_run this is the only time the files are written; later runs start from
  // what the disconnect before them left.
  put_files();
  std::vector<double> trips, floors;
  for (int r = 0; r < runs; ++r) {
    // Stands before t0 and before the recording starts, so restoring adds neither time nor writes
    // to the round trip.
    if (agent.restore_each_run) put_files();
    std::vector<std::size_t> writes;
    // Collects the size of each durable write of the round trip. The vector lives for one
    // iteration, so the recording must be switched off again before the iteration ends.
    qc::agents::record_durable_writes_for_testing(&writes);
    auto const t0 = Clock::now();
    auto c = configure(env, agent.command);
    // Runs even when configuring failed; both results are looked at after the clock has stopped,
    // which keeps the check out of the time.
    auto d = qc::agents::disconnect_agent(env, agent.id);
    auto const t1 = Clock::now();
    qc::agents::record_durable_writes_for_testing(nullptr);
    if (!c || !d) {
      std::fprintf(stderr, "%s: %s\n", agent.id.c_str(), (!c ? c.error() : d.error()).c_str());
      std::exit(1);
    }
    trips.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The floor: the same number of durable copies of the same sizes, beside the first file.
    fs::path const folder = (tmp / agent.files.front().first).parent_path();
    std::vector<std::string> contents;
    // The contents are made before f0, so the floor holds no time for allocating and filling them.
    // Just the lengths matter, so x is enough.
    for (auto size : writes) contents.emplace_back(size, 'x');
    auto const f0 = Clock::now();
    // Four names are used in turn: the fifth write goes to floor-0.json again and so replaces an
    // existing file, as rewriting a settings file does.
    for (std::size_t i = 0; i < contents.size(); ++i)
      if (!qc::utils::replace_file(folder / fmt::format("floor-{}.json", i % 4), contents[i])) std::abort();
    auto const f1 = Clock::now();
    floors.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());
    // Printed for the first run alone, as the number of writes that the floor was built from.
    if (r == 0) std::printf("  %-12s %zu durable writes per round trip\n", agent.id.c_str(), writes.size());
  }
  fs::remove_all(tmp);
  return {median(trips), median(floors)};
}

// Measures all agents in one folder; main calls it per file system, since the cost of a durable
// write depends on where the folder lies.
void run_in(fs::path const& root, int runs) {
  std::printf("folder: %s\n", root.c_str());
  fs::create_directories(root);
  double total_trip = 0, total_floor = 0;
  std::vector<std::pair<std::string, Result>> results;
  for (auto const& agent : agents()) {
    auto const r = measure(root, agent, runs);
    results.emplace_back(agent.id, r);
    // The totals add up medians, so the total ratio gives slow agents more weight and is not the
    // mean of the ratios.
    total_trip += r.round_trip_ms;
    total_floor += r.floor_ms;
  }
  for (auto const& [id, r] : results)
    std::printf("  %-12s round trip %8.3f ms  floor %8.3f ms  ratio %.2f\n", id.c_str(), r.round_trip_ms, r.floor_ms,
                r.round_trip_ms / r.floor_ms);
  std::printf("  %-12s round trip %8.3f ms  floor %8.3f ms  ratio %.2f\n", "total", total_trip, total_floor,
              total_trip / total_floor);

  // No file of their own: the time alone (the user's saved variables are read, nothing is ours).
  for (char const* id : {"openhands", "poolside", "muse"}) {
    // The file is there as the user's existing settings, and also because measure() needs a first
    // file to find the floor's folder.
    Agent const agent{
        id, std::string("configure_env:") + id, {{"config/environment.d/60-quorix-chat.conf", "EDITOR=vim\n"}}};
    auto const r = measure(root, agent, runs);
    // With no recorded writes the floor has nothing to copy, so a ratio to it would say nothing
    // and is not printed.
    std::printf("  %-12s round trip %8.3f ms  (writes no file)\n", id, r.round_trip_ms);
  }

  // Large files, without an aim.
  std::string patches = "# many patches\n";
  // Four lines per patch, 4,000 in all, with quoted names, nesting and trailing comments for the
  // editor of the file to get through.
  for (int i = 0; i < 1000; ++i)
    patches +=
        fmt::format("- id: patch-{}\n  name: \"@user/package-{}\"\n  config:\n    value: {}  # note {}\n", i, i, i, i);
  std::string yaml;
  for (int i = 0; i < 5000; ++i) yaml += fmt::format("setting_{}: value {}  # line {}\n", i, i, i);
  // These reuse the ids dsh and hermes, and with them the folder names. That works because
  // measure() removes its folder at the end. Unlike the entries in agents(), they begin with a
  // single file.
  for (auto const& big : {Agent{"dsh", "configure_dsh", {{"home/.dsh/profiles/web/cordis.patch.yml", patches}}},
                          Agent{"hermes", "configure_hermes_agent", {{"home/.hermes/config.yaml", yaml}}}}) {
    // A quarter of the runs, as large files take longer: 31 gives 7, and 3 would give 0, which is
    // raised to 1 because median() needs a value.
    auto const r = measure(root, big, std::max(1, runs / 4));
    std::printf("  %-12s %s: round trip %8.3f ms  floor %8.3f ms\n", big.id.c_str(),
                big.id == "dsh" ? "1,000-patch cordis.patch.yml" : "5,000-line config.yaml", r.round_trip_ms,
                r.floor_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  // Lies under the current folder, so the file system measured is the one the program is started
  // from.
  fs::path dir = fs::current_path() / "bench-agents-tmp";
  // Reads the arguments in pairs. A last flag without a value is not looked at, and a pair with an
  // unknown name is passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const a = argv[i];
    // atoi gives 0 for text that is not a number; the lower limit turns that into one run.
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") dir = argv[i + 1];
  }
  run_in(dir, runs);
  // The folder is working space and goes with all its contents, including one named by --dir.
  fs::remove_all(dir);
  if (fs::exists("/dev/shm")) {
    // The process id keeps programs running at the same time out of each other's folders.
    fs::path const shm = fs::path("/dev/shm") / fmt::format("qc-bench-agents-{}", ::getpid());
    run_in(shm, runs);
    fs::remove_all(shm);
  }
  return 0;
}

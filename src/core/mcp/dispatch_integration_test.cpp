// The MCP commands through the real dispatcher of a headless host, against real MCP servers.

#include "core/mcp/client/test_peers.h"
#include "core/mcp/registry.h"
#include "core/mcp/statuses.h"
#include "core/state/app_state.h"
#include "lib/commands/mcp.h"
#include "testing/harness/temp_host.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace qc::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::testing::write_file;
using OJson = nlohmann::ordered_json;

// Waits for a condition that another thread makes true.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto const end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Runs a headless host on a temporary profile and records the events it sends. Tests send commands
// through call() or activate(), which take the dispatcher's path, and then inspect the registry
// directly for sessions, process ids and recorded errors. servers_json and start_at_launch are
// read in SetUp, so a derived fixture has to set them in its constructor.
struct McpDispatchFixture : ::testing::Test, harness::TempHost {
  std::mutex lock;
  std::vector<std::pair<std::string, OJson>> events;  // guarded by lock
  std::string servers_json = "{}";                    // the configuration at start-up
  bool start_at_launch = false;                       // whether the host's setup starts its servers

  void SetUp() override {
    // The options and both profile files have to be in place before the host's setup runs, because
    // that setup may already start servers from mcp_config.json.
    std::string const err = start("qc-mcp-dispatch", [this](lib::HostOptions& options) {
      options.start_mcp_servers = start_at_launch;
      fs::path const data = tmp / "profile" / "data";
      fs::create_directories(data);
      // mcp_version 4: no migration puts the hosted default back, so nothing leaves this machine.
      write_file(data / "store.json", R"({"mcp_version":4})");
      write_file(data / "mcp_config.json", R"({"mcpServers":)" + servers_json + "}");
    });
    ASSERT_EQ(err, "");
    // Events can arrive on another thread while a test is looking for one, so the list is changed
    // under the same lock that saw() takes.
    app().events().listen_host("", [this](std::string_view e, std::optional<std::string_view>, OJson const& p) {
      std::lock_guard const g(lock);
      events.emplace_back(std::string(e), p);
    });
    // exe_dir points into the temporary folder so that tests can put their own bun and uv there,
    // and the lock files stay inside it as well. The short confirm_wait keeps stopping servers
    // quick.
    auto settings = state()->member<lib::McpHostSettings>();
    settings->exe_dir = tmp / "bin";
    settings->lock_dir = tmp / "config" / "app.quorix.chat";
    settings->confirm_wait = 50ms;
    fs::create_directories(tmp / "bin");
  }
  void TearDown() override {
    // The servers are stopped while the host still exists, since the call needs its app. The check
    // covers a SetUp that failed before there was a host.
    if (host) lib::stop_all_mcp_servers_for(app(), 0);
    stop();
  }
  shell::App& app() { return host->app(); }
  std::shared_ptr<state::AppState> state() { return host->app_state(); }
  McpRegistry& registry() { return *state()->member<McpRegistry>(); }
  // Looks through everything recorded since SetUp, so an earlier event with the same payload also
  // counts. The payload must match exactly, and ordered JSON compares members in their order.
  bool saw(std::string const& event, OJson const& payload) {
    std::lock_guard const g(lock);
    return std::any_of(events.begin(), events.end(),
                       [&](auto const& e) { return e.first == event && e.second == payload; });
  }
  // An entry that runs the fake server under node; mode is the argument that picks its behaviour.
  // Members of extra are added last and replace one of the same name, as with a "timeout" or
  // "active" member.
  static OJson stdio_entry(std::string const& mode, OJson extra = OJson::object()) {
    OJson e = {{"command", "node"}, {"args", {testing::fake_server_js().string(), mode}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
  }
  shell::Answer activate(std::string const& name, OJson const& config) {
    return call("activate_mcp_server", {{"name", name}, {"config", config}});
  }
  static bool dead(std::uint32_t pid) { return !is_process_alive(pid); }
};

TEST_F(McpDispatchFixture, ActivateTwiceKeepsOneServiceAndOneProcessThenDeactivate) {
  OJson const entry = {{"command", "node"}, {"args", {testing::everything_js().string(), "stdio"}}};
  auto first = activate("ev", entry);
  ASSERT_TRUE(first.kind() == shell::Answer::Kind::Value) << first.error_message();
  EXPECT_TRUE(eventually([&] { return saw("mcp-update", {{"server", "ev"}}); }));
  EXPECT_TRUE(saw("mcp-status-update", {{"server", "ev"}}));
  auto service = registry().find("ev");
  ASSERT_TRUE(service);
  auto tools = service->list_all_tools(client::deadline_after(30s), {});
  ASSERT_TRUE(tools) << tools.error();
  auto pids = registry().spawned_pids("ev");
  ASSERT_EQ(pids.size(), 1u);
  // Kept because the second activation replaces the process record, after which the registry no
  // longer gives this id.
  std::uint32_t const old_pid = pids.begin()->second;

  ASSERT_TRUE(activate("ev", entry).kind() == shell::Answer::Kind::Value);
  pids = registry().spawned_pids("ev");
  ASSERT_EQ(pids.size(), 1u) << "one process record";
  EXPECT_NE(pids.begin()->second, old_pid);
  // The test still holds the old session here, so the new one cannot have been created at the same
  // address and the comparison is meaningful.
  EXPECT_NE(registry().find("ev"), service) << "the new session replaced the old one";
  // The test's own handle is let go before waiting, so that it cannot be what keeps the replaced
  // session and its process alive.
  service.reset();
  EXPECT_TRUE(eventually([&] { return dead(old_pid); })) << "the replaced server ended";
  EXPECT_EQ(registry().running_names(), std::vector<std::string>{"ev"});

  std::uint32_t const pid = pids.begin()->second;
  ASSERT_TRUE(call("deactivate_mcp_server", {{"name", "ev"}}).kind() == shell::Answer::Kind::Value);
  EXPECT_FALSE(registry().find("ev"));
  EXPECT_TRUE(registry().spawned_pids("ev").empty());
  // Deactivating also removes the entry from the active servers, unlike a shutdown, which keeps
  // them for a later start.
  EXPECT_FALSE(registry().active_servers().contains("ev"));
  EXPECT_TRUE(eventually([&] { return dead(pid); }));
  // Deactivating what does not run is no error and sends both events.
  ASSERT_TRUE(call("deactivate_mcp_server", {{"name", "nothing"}}).kind() == shell::Answer::Kind::Value);
  EXPECT_TRUE(saw("mcp-update", {{"server", "nothing"}}));
  EXPECT_TRUE(saw("mcp-status-update", {{"server", "nothing"}}));
}

// Byte order puts "B" (0x42) before "a" (0x61), although "a" is activated first; an order that
// ignores case or follows activation would fail.
TEST_F(McpDispatchFixture, StatusesListRunningAndFailedServersInByteOrder) {
  OJson const everything = {{"command", "node"}, {"args", {testing::everything_js().string(), "stdio"}}};
  ASSERT_FALSE(activate("a", everything).is_error());
  shell::Answer const failed = activate("B", {{"command", (tmp / "bin" / "no-such-program").string()}});
  ASSERT_TRUE(failed.is_error());
  OJson const statuses = call("get_mcp_server_statuses").json();
  ASSERT_EQ(statuses.size(), 2u) << statuses.dump();
  EXPECT_EQ(statuses[0]["name"], "B");
  EXPECT_EQ(statuses[0]["status"], "error");
  // The status carries the very text that the failed command answered, so both places tell the
  // user the same thing.
  EXPECT_EQ(statuses[0]["error"], failed.error_message());
  EXPECT_EQ(statuses[1], OJson({{"name", "a"}, {"status", "connected"}})) << "no error member when none is recorded";
  EXPECT_EQ(call("get_connected_servers").json(), OJson::array({"a"}));

  ASSERT_FALSE(call("deactivate_mcp_server", {{"name", "a"}}).is_error());
  // The failed server remains because its recorded error keeps it in the list; the stopped one had
  // neither a session nor an error.
  OJson const after = call("get_mcp_server_statuses").json();
  ASSERT_EQ(after.size(), 1u) << "a stopped server is not listed: " << after.dump();
  EXPECT_EQ(after[0]["name"], "B");
  EXPECT_EQ(call("get_connected_servers").json(), OJson::array());
}

TEST_F(McpDispatchFixture, GetToolsListsEveryRunningServersToolsWithTheStatuses) {
  OJson const everything = {{"command", "node"}, {"args", {testing::everything_js().string(), "stdio"}}};
  ASSERT_FALSE(activate("a", everything).is_error());
  shell::Answer const failed = activate("B", {{"command", (tmp / "bin" / "no-such-program").string()}});
  ASSERT_TRUE(failed.is_error());
  OJson const answer = call("get_tools").json();
  ASSERT_TRUE(answer["tools"].is_array()) << answer.dump();
  OJson echo;
  for (auto const& t : answer["tools"]) {
    // Each tool must name its server. The failed server "B" adds no tools but does not make the
    // whole command fail either.
    EXPECT_EQ(t["server"], "a") << t.dump();
    if (t["name"] == "echo") echo = t;
  }
  ASSERT_TRUE(echo.is_object()) << answer.dump();
  // The answer is ordered JSON, so collecting the keys by iteration checks the order of the
  // members as well as their presence.
  std::vector<std::string> keys;
  for (auto it = echo.begin(); it != echo.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "server", "annotations"}));
  EXPECT_EQ(echo["annotations"]["readOnlyHint"], true);
  EXPECT_TRUE(echo["inputSchema"]["properties"].contains("message"));
  OJson const statuses = call("get_mcp_server_statuses").json();
  EXPECT_EQ(answer["servers"], statuses);
  // The statuses go out as the list (compared without regard to member order).
  EXPECT_TRUE(eventually([&] {
    std::lock_guard const g(lock);
    return std::any_of(events.begin(), events.end(), [&](auto const& e) {
      return e.first == "mcp-status-update" && Json::parse(e.second.dump()) == Json::parse(statuses.dump());
    });
  }));
  // No hosted web-tools entry here, so none of the host's own web tools is listed.
  for (auto const& t : answer["tools"]) EXPECT_NE(t["name"], "web_search_exa");
}

TEST(BuiltinWebTools, TwoReadOnlyToolsUnderExa) {
  OJson const tools = builtin_web_tool_definitions();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "web_search_exa");
  // Compared as text, which fixes the order of the members in the schema and not just their
  // values.
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Search query"},)"
            R"("numResults":{"type":"integer","minimum":1,"maximum":20}},"required":["query"]})");
  EXPECT_EQ(tools[1]["name"], "web_fetch_exa");
  EXPECT_EQ(tools[1]["description"], "Read webpages");
  for (auto const& t : tools) {
    EXPECT_EQ(t["server"], "exa");
    EXPECT_EQ(t["annotations"], OJson({{"readOnlyHint", true}}));
  }
}

// A tool without a description gets an explicit null, and without annotations gets no such member.
// For the second tool the unknown member "extra" is dropped, while openWorldHint stays although it
// is false: what counts is whether the server set it.
TEST(ToolWithServer, NullDescriptionAndOnlyTheHintsTheServerSet) {
  Json const bare = Json::parse(R"({"name":"t","inputSchema":{"type":"object"}})");
  EXPECT_EQ(tool_with_server(bare, "s").dump(),
            R"({"name":"t","description":null,"inputSchema":{"type":"object"},"server":"s"})");
  Json const hinted = Json::parse(
      R"({"name":"t","description":"d","inputSchema":{},"annotations":{"openWorldHint":false,"title":"T","extra":1}})");
  EXPECT_EQ(tool_with_server(hinted, "s")["annotations"].dump(), R"({"title":"T","openWorldHint":false})");
}

TEST_F(McpDispatchFixture, DeactivateDuringTheHandshakeSupersedesTheStart) {
  // The start runs beside the dispatcher (the harness drives one call at a time).
  auto ctx = lib::mcp_context(app());
  ASSERT_TRUE(ctx);
  std::promise<tl::expected<void, std::string>> answer;
  std::thread starter([&] {
    // The text round trip turns the ordered JSON of the helper into the sorted type that
    // activate_mcp_server takes.
    answer.set_value(
        activate_mcp_server(*ctx, registry(), "slow", nlohmann::json::parse(stdio_entry("silent").dump())));
  });
  // A recorded process with no answer yet means that the start has reached the handshake.
  // Deactivating earlier would test a different moment.
  ASSERT_TRUE(eventually([&] { return !registry().spawned_pids("slow").empty(); }));
  std::uint32_t const pid = registry().spawned_pids("slow").begin()->second;
  ASSERT_TRUE(call("deactivate_mcp_server", {{"name", "slow"}}).kind() == shell::Answer::Kind::Value);
  // The start has to come back by itself once it is superseded; get() waits for it before the
  // registry is checked.
  auto r = answer.get_future().get();
  starter.join();
  EXPECT_FALSE(r);
  EXPECT_FALSE(registry().find("slow"));
  EXPECT_FALSE(registry().start_error("slow")) << "a superseded start records no error";
  EXPECT_TRUE(eventually([&] { return dead(pid); }));
}

// Two ways to fail: a server that never answers is given up after the two seconds of its own
// entry, and one that writes to its error output and ends has the end of that output added to the
// message.
TEST_F(McpDispatchFixture, ASilentServerFailsAfterItsTimeoutAndAFailedStartShowsItsErrorOutput) {
  auto silent = activate("quiet", stdio_entry("silent", {{"timeout", 2}}));
  ASSERT_FALSE(silent.kind() == shell::Answer::Kind::Value);
  EXPECT_EQ(silent.error_message(), "MCP server quiet handshake timed out after 2s");
  EXPECT_EQ(registry().start_error("quiet"), silent.error_message());
  // A start that timed out must not leave a process record behind.
  EXPECT_TRUE(registry().spawned_pids("quiet").empty());

  auto noisy = activate("noisy", stdio_entry("stderr"));
  ASSERT_FALSE(noisy.kind() == shell::Answer::Kind::Value);
  std::string const text = noisy.error_message();
  std::string const head = "Failed to start MCP server noisy: Connection closed\nMCP server stderr (context):\n";
  // Only the first 200 characters are printed on failure, since the message can carry over 16,000
  // bytes of server output.
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  std::string const tail = text.substr(head.size());
  // The kept tail is 16384 bytes including the final line break; trimming that leaves 16383.
  EXPECT_EQ(tail.size(), kStderrTail - 1) << "the last 16384 bytes, trimmed of the final line break";
  EXPECT_TRUE(tail.ends_with("LAST-LINE"));
}

// Each row gives the start of the expected error, because the last one ends in a system message
// that may vary. The rows show that a URL needs a type, that types are matched with their case,
// that a blank command counts as none, and that env and the entry itself must be objects.
TEST_F(McpDispatchFixture, EntriesThatCannotStart) {
  struct Case {
    std::string name;
    OJson entry;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"u",
       {{"url", "http://127.0.0.1:9/mcp"}},
       "MCP server u has a URL but no transport type; expected 'http' or 'sse'"},
      {"h",
       {{"type", "HTTP"}, {"url", "http://127.0.0.1:9/mcp"}},
       "Unsupported MCP transport type 'HTTP' for server h"},
      {"n", {{"command", "  "}}, "MCP stdio server n has no command"},
      {"e", {{"command", "node"}, {"env", "x"}}, "Failed to extract command args from config for e"},
      {"l", OJson::array(), "Failed to extract command args from config for l"},
      {"NPX", {{"command", "NPX"}, {"args", {"x"}}}, "Failed to run command NPX: "},
  };
  std::ofstream(tmp / "bin" / "bun") << "#!/bin/sh\nexit 1\n";
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = activate(c.name, c.entry);
    ASSERT_FALSE(r.kind() == shell::Answer::Kind::Value);
    EXPECT_TRUE(r.error_message().starts_with(c.error)) << r.error_message();
    // Errors found before a process is launched are recorded too, so the status list can show
    // them.
    EXPECT_EQ(registry().start_error(c.name), r.error_message());
  }
}

TEST_F(McpDispatchFixture, NpxAndUvxRunOnTheBundledRuntimes) {
  // Fake bun and uv beside the executable: they run our fake server with what they were given.
  for (std::string const name : {"bun", "uv"}) {
    fs::path const p = tmp / "bin" / name;
    // "$@" passes each argument on separately, and exec replaces the shell, so the recorded
    // process id belongs to node itself. The word env in front selects the server mode that
    // reports its arguments and environment.
    std::ofstream(p) << "#!/bin/sh\nexec node " << testing::fake_server_js().string() << " env \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // QC_FAKE_ENV_KEYS names the variables the fake server reports back.
  OJson const env = {{"QC_FAKE_ENV_KEYS", "BUN_INSTALL,UV_CACHE_DIR,EXTRA"}, {"EXTRA", "1"}, {"NUM", 5}};
  ASSERT_TRUE(activate("n", {{"command", "npx"}, {"args", {"-y", 7, "pkg"}}, {"env", env}}).kind() ==
              shell::Answer::Kind::Value);
  ASSERT_TRUE(activate("u", {{"command", "uvx"},
                             {"args", {"tool-x"}},
                             {"env", {{"QC_FAKE_ENV_KEYS", "UV_CACHE_DIR,BUN_INSTALL"}, {"UV_CACHE_DIR", "/own"}}}})
                  .kind() == shell::Answer::Kind::Value);
  // Asks the running server what it was started with. Its answer is JSON inside the text of the
  // first content item, so it is parsed a second time.
  auto ask = [&](std::string const& name) {
    auto r =
        registry().find(name)->call_tool_on_service("env", nlohmann::json::object(), client::deadline_after(30s), {});
    EXPECT_TRUE(r) << r.error();
    return nlohmann::json::parse(r->at("content")[0]["text"].get<std::string>());
  };
  fs::path const data = tmp / "profile" / "data";
  auto n = ask("n");
  // npx becomes bun with x in front: from "-y", 7, "pkg" the number is dropped, which leaves x -y
  // pkg after the script's own env.
  EXPECT_EQ(n["argv"], nlohmann::json({"env", "x", "-y", "pkg"})) << "non-text arguments are skipped";
  EXPECT_EQ(n["env"]["BUN_INSTALL"], (data / ".npx").string());
  EXPECT_EQ(n["env"]["EXTRA"], "1");
  // The uv cache variable is not set for an npx server; each mapping brings its own variable.
  EXPECT_EQ(n["env"]["UV_CACHE_DIR"], nullptr);
  auto u = ask("u");
  // uvx becomes uv with "tool run" before the given arguments.
  EXPECT_EQ(u["argv"], nlohmann::json({"env", "tool", "run", "tool-x"}));
  EXPECT_EQ(u["env"]["UV_CACHE_DIR"], "/own") << "the entry's env overrides the mapped variable";
}

TEST_F(McpDispatchFixture, StartDuringShutdownIsRefusedAndExitKillsNonClosingServers) {
  std::vector<std::uint32_t> pids;
  // Servers that do not end when their input closes make the shutdown last long enough for the
  // test to catch it in progress.
  for (std::string const name : {"a", "b", "c"}) {
    ASSERT_TRUE(activate(name, stdio_entry("no-close")).kind() == shell::Answer::Kind::Value);
    pids.push_back(registry().spawned_pids(name).begin()->second);
  }
  // The shutdown needs its own thread, since the test has to send a start command while it is
  // still running.
  std::thread exit_cleanup([&] { lib::stop_all_mcp_servers_for(app(), 0); });
  ASSERT_TRUE(eventually([&] { return registry().shutdown_in_progress(); }));
  auto refused = activate("late", stdio_entry("plain"));
  exit_cleanup.join();
  ASSERT_FALSE(refused.kind() == shell::Answer::Kind::Value);
  EXPECT_EQ(refused.error_message(), "Cannot start MCP server late while MCP shutdown is in progress");
  // A refused start must not enter the active servers, or a later restart would bring it up.
  EXPECT_FALSE(registry().active_servers().contains("late"));
  EXPECT_TRUE(registry().running_names().empty());
  for (auto pid : pids) EXPECT_TRUE(eventually([&] { return dead(pid); }, 5s)) << pid;
  // The flag is cleared at the end, so servers can be started again after a shutdown.
  EXPECT_FALSE(registry().shutdown_in_progress());
  EXPECT_EQ(registry().active_servers().size(), 3u) << "shutdown keeps the active entries";
}

TEST_F(McpDispatchFixture, RestartStartsTheActiveServersAgain) {
  ASSERT_TRUE(activate("p", stdio_entry("plain")).kind() == shell::Answer::Kind::Value);
  // Holding the old session also keeps its address in use, so a different pointer below proves
  // that there is a new session.
  auto before = registry().find("p");
  ASSERT_TRUE(call("restart_mcp_servers").kind() == shell::Answer::Kind::Value);
  EXPECT_TRUE(saw("mcp-update", OJson("MCP servers updated")));
  EXPECT_TRUE(eventually([&] {
    auto now = registry().find("p");
    return now && now != before;
  }));
}

TEST_F(McpDispatchFixture, ConfigurationCommandsKeepTheTimeout) {
  auto saved =
      call("save_mcp_configs", {{"configs", R"({"mcpServers":{},"mcpSettings":{"toolCallTimeoutSeconds":12}})"}});
  ASSERT_TRUE(saved.kind() == shell::Answer::Kind::Value) << saved.error_message();
  // Saving changes the time-out in the running application at once, without a restart.
  EXPECT_EQ(state()->mcp_tool_call_timeout_secs()->get(), 12u);
  auto got = call("get_mcp_configs");
  ASSERT_TRUE(got.kind() == shell::Answer::Kind::Value);
  auto doc = nlohmann::json::parse(got.json().get<std::string>());
  // The saved document had no servers; the bridge entry appears because reading repairs it.
  EXPECT_TRUE(doc["mcpServers"].contains("Velmo Browser MCP"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "profile" / "data" / "mcp_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The host's own setup starts the servers of mcp_config.json. The server-everything entry waits
// for a gate file before it runs, so that the start-up's event cannot pass before this test
// listens.
struct McpStartupFixture : McpDispatchFixture {
  // The constructor runs before SetUp, which reads both settings when it starts the host. Three
  // entries cover the cases: one that starts, one switched off and one whose program does not
  // exist.
  McpStartupFixture() {
    start_at_launch = true;
    // Process id and test name keep parallel runs from opening each other's gate.
    gate = fs::temp_directory_path() / ("qc-mcp-gate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A gate left by an interrupted run would let the server start at once and defeat the wait.
    fs::remove(gate);
    // With sh -c the first argument after the script becomes $0, here the gate, and the next $1,
    // the server script. Passing them this way avoids quoting paths inside the script; exec then
    // puts node in the place of the shell under the same process id.
    OJson const gated = {{"command", "/bin/sh"},
                         {"args",
                          {"-c", R"(while [ ! -e "$0" ]; do sleep 0.02; done; exec node "$1" stdio)", gate.string(),
                           testing::everything_js().string()}}};
    servers_json = nlohmann::json({{"ev", gated},
                                   {"off", stdio_entry("plain", {{"active", false}})},
                                   {"broken", {{"command", "/nonexistent/program"}}}})
                       .dump();
  }
  ~McpStartupFixture() override { fs::remove(gate); }
  fs::path gate;
};

TEST_F(McpStartupFixture, TheLaunchStartsEveryEntryNotSwitchedOffAndTheExitStopsThem) {
  // The gate is still closed, so the closing event of the start-up cannot have been sent and the
  // listener is sure to be in time.
  EXPECT_FALSE(saw("mcp-update", OJson("MCP servers updated"))) << "the start-up waits for its server";
  write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return saw("mcp-update", OJson("MCP servers updated")); }));
  auto service = registry().find("ev");
  ASSERT_TRUE(service);
  auto tools = service->list_all_tools(client::deadline_after(30s), {});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_FALSE(tools->empty());
  // Released before the exit, so that the test holds no session while the servers are being
  // stopped.
  service.reset();
  auto pids = registry().spawned_pids("ev");
  ASSERT_EQ(pids.size(), 1u);
  std::uint32_t const pid = pids.begin()->second;
  EXPECT_FALSE(registry().find("off"));
  EXPECT_FALSE(registry().active_servers().contains("off"));
  // The message names the server from the configuration, not the program path. The entry that
  // failed did not keep "ev" from starting.
  auto err = registry().start_error("broken");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("Failed to run command broken: ")) << *err;

  // The application's exit stops what the launch started.
  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::Exit;
  // Hands the exit event straight to the host's handler, the way the application loop would,
  // without ending the test process.
  host->run_events()(app(), exit);
  EXPECT_TRUE(registry().running_names().empty());
  EXPECT_TRUE(eventually([&] { return dead(pid); }, 10s));
}

}  // namespace
}  // namespace qc::mcp

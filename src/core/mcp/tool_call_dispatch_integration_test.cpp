// call_tool, cancel_tool_call and the browser-bridge check through the real dispatcher of a
// headless host, against real MCP servers (our scripted fakes and server-everything) and, for the
// host's own web tools, the loopback stand-in of Exa's endpoint.

#include "core/agent/tools/web/web_common.h"
#include "core/agent/tools/web/web_test_support.h"
#include "core/mcp/client/test_peers.h"
#include "core/mcp/registry.h"
#include "core/mcp/tool_call.h"
#include "core/state/app_state.h"
#include "lib/commands/mcp.h"
#include "testing/harness/temp_host.h"
#include "testing/web-stubs/web_stub.h"
#include "utils/log_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

namespace qc::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::testing::write_file;
using OJson = nlohmann::ordered_json;

// Gives each test its own host on a temporary profile with no MCP servers configured, so the
// servers in play are those the test starts. The helpers go through the host's commands, which
// puts argument parsing and the dispatcher under test along with call_tool.
struct ToolCallFixture : ::testing::Test, harness::TempHost {
  void SetUp() override {
    // The callback runs while the start options are still being set, so both files are in place
    // for the host's start.
    std::string const err = start("qc-mcp-call", [this](lib::HostOptions& options) {
      options.start_mcp_servers = false;
      fs::create_directories(data());
      // mcp_version 4: no migration puts the hosted default back, so nothing leaves this machine.
      write_file(data() / "store.json", R"({"mcp_version":4})");
      write_file(data() / "mcp_config.json", R"({"mcpServers":{}})");
    });
    // A fatal failure here leaves SetUp before state() is used on a host that did not start.
    ASSERT_EQ(err, "");
    auto settings = state()->member<lib::McpHostSettings>();
    settings->exe_dir = tmp / "bin";
    settings->lock_dir = tmp / "config" / "app.quorix.chat";
    settings->confirm_wait = 50ms;
    fs::create_directories(tmp / "bin");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no host. The servers are stopped
    // first because app() needs the host that stop() ends.
    if (host) lib::stop_all_mcp_servers_for(app(), 0);
    stop();
  }
  fs::path data() const { return tmp / "profile" / "data"; }
  shell::App& app() { return host->app(); }
  std::shared_ptr<state::AppState> state() { return host->app_state(); }
  McpToolCallCancels& cancels() { return *state()->member<McpToolCallCancels>(); }

  // A scripted fake over stdio (fake-server.mjs <mode> [variant]) under a name.
  void run_fake(std::string const& name, std::string const& mode, std::string const& variant = "",
                OJson env = OJson::object()) {
    // The script path and mode come first and the variant is added only when given, so the fake
    // sees no empty argument.
    OJson args = {testing::fake_server_js().string(), mode};
    if (!variant.empty()) args.push_back(variant);
    // The fake puts this name into its answers, so a test can tell from "a: hi" or "b: hi" which
    // server took the call.
    env["QC_FAKE_NAME"] = name;
    auto r =
        call("activate_mcp_server", {{"name", name}, {"config", {{"command", "node"}, {"args", args}, {"env", env}}}});
    // A failed start marks the test as failed but returns only from this helper; the test body
    // goes on.
    ASSERT_FALSE(r.is_error()) << r.error_message();
  }
  shell::Answer call_tool(OJson args) { return call("call_tool", args); }
  // The first text item of a call's result.
  static std::string first_text(shell::Answer const& a) {
    // An error becomes text instead of a JSON access on a missing result, so a failed comparison
    // prints what went wrong.
    if (a.is_error()) return "error: " + a.error_message();
    return a.json()["content"][0]["text"].get<std::string>();
  }
  // A command started from this thread and answered on the host's pools, beside the harness.
  std::future<shell::Answer> invoke(std::string const& name, OJson const& args) {
    // Shared with the reply, because the answer can arrive after this function has returned.
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    shell::CommandCall c;
    c.name = name;
    c.payload = args;
    c.caller = shell::CallerInfo{"main", ""};
    c.reply = shell::Reply([answered](shell::Answer a) { answered->set_value(std::move(a)); });
    app().invoke(std::move(c));
    return future;
  }
  // The thread `thread` belongs to a project whose environment allows `servers`.
  void project_allows(std::string const& thread, std::vector<std::string> const& servers) {
    // Writes both links of the chain, thread to project "p1" and "p1" to its allowed servers. The
    // second file is replaced whole, so a later call changes the list for every thread of "p1".
    // call_tool reads the environment on each call, so no restart is needed.
    fs::create_directories(data() / "threads" / thread);
    write_file(data() / "threads" / thread / "thread.json", R"({"metadata":{"project":{"id":"p1"}}})");
    write_file(data() / "secure-environments.json",
               OJson({{"version", 1},
                      {"projects",
                       {{"p1", {{"folders", OJson::array()}, {"network", false}, {"allowedMcpServers", servers}}}}}})
                   .dump());
  }
};

// The tool is asked to take 60000 ms, so only the time-out can end the call. The setting 0 is
// raised to 1, and the message shows the raised value.
TEST_F(ToolCallFixture, ATimeoutOfZeroGivesTheCallOneSecond) {
  run_fake("a", "calls");
  state()->mcp_tool_call_timeout_secs()->set(0);
  auto r = call_tool({{"toolName", "slow"}, {"serverName", "a"}, {"arguments", {{"ms", 60000}}}});
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_message(), "Tool call 'slow' timed out after 1 seconds");
  // The session is still usable after the abandoned request.
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"serverName", "a"}, {"arguments", {{"message", "hi"}}}})),
            "a: hi");
}

TEST_F(ToolCallFixture, AServerResultWithIsErrorIsASuccessAndKeptWhole) {
  run_fake("a", "calls");
  // Null for the thread id and the arguments must be accepted like leaving them out, and no server
  // is named.
  auto r = call_tool({{"toolName", "fail"}, {"threadId", nullptr}, {"arguments", nullptr}});
  ASSERT_FALSE(r.is_error()) << r.error_message();
  // Compared as text to fix the key order. The outer keys follow call_tool_result, while "text"
  // stands before "type" because the inner objects keep sorted keys.
  EXPECT_EQ(r.json().dump(),
            R"({"content":[{"text":"a: it failed","type":"text"}],"structuredContent":{"code":7},"isError":true,)"
            R"("_meta":{"origin":"a"}})");
}

TEST_F(ToolCallFixture, NamedServersAndToolsThatAreNotThere) {
  run_fake("a", "calls");
  struct Case {
    std::string_view name;
    OJson args;
    std::string error;
  };
  // The first three get past the environment check and fail in the server route. The last fails
  // earlier, when the thread's environment is looked up, and that error is passed on unchanged.
  Case const cases[] = {
      {"named server not running, though another offers the tool",
       {{"toolName", "echo"}, {"serverName", "ghost"}},
       "Server 'ghost' not found"},
      {"named server without the tool", {{"toolName", "nope"}, {"serverName", "a"}}, "Tool nope not found"},
      {"no server offers the tool", {{"toolName", "nope"}}, "Tool nope not found"},
      {"an unsafe thread id",
       {{"toolName", "echo"}, {"threadId", "../x"}},
       "threadId must be a safe single path component"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(c.args);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_message(), c.error);
  }
}

TEST_F(ToolCallFixture, TheFirstServerWithTheToolIsCalledAndItsFailureEndsTheCommand) {
  run_fake("a", "calls");
  run_fake("b", "calls");
  // Both servers offer "echo", so the unnamed call shows that "a" comes first, and the next one
  // that naming "b" overrides this.
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"arguments", {{"message", "hi"}}}})), "a: hi");
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"serverName", "b"}, {"arguments", {{"message", "hi"}}}})),
            "b: hi");
  // "b" runs the same script and could take this call too. The text "a threw" shows that the
  // search does not move on once a call has been sent.
  auto failed = call_tool({{"toolName", "throw"}});
  ASSERT_TRUE(failed.is_error());
  EXPECT_NE(failed.error_message().find("a threw"), std::string::npos) << failed.error_message();
}

TEST_F(ToolCallFixture, AServerWhoseListingFailsIsSkipped) {
  // This server has no stored sign-in, so its listing error leads to no reconnect and the search
  // goes straight on to "b".
  run_fake("a", "list-error");
  run_fake("b", "calls");
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"arguments", {{"message", "hi"}}}})), "b: hi");
}

TEST_F(ToolCallFixture, AListingIsBoundedToFiveSecondsAndCountsAsFailed) {
  // "a" would list its "echo" after 6 s and take the call; bounded, its listing fails.
  run_fake("a", "slow-list", "", {{"QC_FAKE_LIST_DELAY_MS", "6000"}});
  // The bound applies to each server separately: "a" uses up its own five seconds, and "b" then
  // starts with a new deadline.
  run_fake("b", "calls");
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"arguments", {{"message", "hi"}}}})), "b: hi");
}

TEST_F(ToolCallFixture, CancelEndsARunningCallAndASecondCancelFindsNothing) {
  // The fake creates this file when the slow tool starts, which the test uses as its signal that
  // the call has reached the server.
  fs::path const mark = tmp / "slow-started";
  run_fake("a", "calls", "", {{"QC_FAKE_SLOW_MARK", mark.string()}});
  auto pending = invoke("call_tool", {{"toolName", "slow"}, {"cancellationToken", "tok-1"}});
  // The token is registered before the tool's server is looked for, so this wait alone does not
  // show that the call is running; the wait for the mark file adds that.
  ASSERT_TRUE(cancels().wait_registered_for_testing("tok-1", 60s));
  // Cancel while the server works on the call.
  auto const until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark));
  auto cancelled = call("cancel_tool_call", {{"cancellationToken", "tok-1"}});
  ASSERT_FALSE(cancelled.is_error()) << cancelled.error_message();
  EXPECT_TRUE(cancelled.json().is_null());
  // Bounded, so a cancel that does not reach the call fails the test instead of hanging it.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_message(), "Tool call 'slow' was cancelled");
  // The first cancel took the entry out of the map, so the same token is now unknown.
  auto again = call("cancel_tool_call", {{"cancellationToken", "tok-1"}});
  ASSERT_TRUE(again.is_error());
  EXPECT_EQ(again.error_message(), "Cancellation token tok-1 not found");

  // A finished call leaves no registration behind, nor does one that found no server.
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"cancellationToken", "tok-2"}})), "a: ");
  // server_route ends the registration as soon as the call returns, so the token is gone by the
  // time the answer is out.
  EXPECT_EQ(call("cancel_tool_call", {{"cancellationToken", "tok-2"}}).error_message(),
            "Cancellation token tok-2 not found");
  // The registration is made before "ghost" is looked up, so this early return relies on the
  // destructor to remove it.
  EXPECT_TRUE(call_tool({{"toolName", "echo"}, {"serverName", "ghost"}, {"cancellationToken", "tok-3"}}).is_error());
  EXPECT_FALSE(cancels().contains("tok-3"));
}

TEST_F(ToolCallFixture, AProjectAllowsOnlyItsListedServers) {
  run_fake("a", "calls");
  run_fake("b", "calls");
  // An empty list still makes an environment, one that allows no server. That differs from having
  // no environment, which allows them all.
  project_allows("t1", {});
  struct Case {
    std::string_view name;
    OJson args;
    std::string error;
  };
  // The refusals arise in two places. The named server is turned down in call_tool before routing.
  // The other two go through the server route with no candidates left, the built-in one because
  // "exa" is not in the list.
  Case const refused[] = {
      {"unnamed", {{"toolName", "echo"}, {"threadId", "t1"}}, secure_project_refusal("Tool echo")},
      {"named", {{"toolName", "echo"}, {"serverName", "a"}, {"threadId", "t1"}}, secure_project_refusal("Server 'a'")},
      {"built-in", {{"toolName", "web_search_exa"}, {"threadId", "t1"}}, secure_project_refusal("Tool web_search_exa")},
  };
  for (Case const& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(c.args);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_message(), c.error);
  }
  // Allowing "b" lets unnamed calls reach it past "a"; a thread without a project is not limited.
  project_allows("t1", {"b"});
  // Without the filter "a" would answer, as it does for the unrestricted thread below.
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"threadId", "t1"}, {"arguments", {{"message", "x"}}}})),
            "b: x");
  // "b" is allowed but lacks the tool. Under an environment the answer is the refusal and not
  // "Tool nope not found".
  EXPECT_EQ(call_tool({{"toolName", "nope"}, {"serverName", "b"}, {"threadId", "t1"}}).error_message(),
            secure_project_refusal("Tool nope"));
  EXPECT_EQ(
      first_text(call_tool({{"toolName", "echo"}, {"threadId", "no-project"}, {"arguments", {{"message", "x"}}}})),
      "a: x");
}

// The host's own web tools beside a running "exa" server whose entry is the untouched hosted one;
// the agent's search reaches a loopback stand-in of Exa's endpoint.
struct BuiltinRouteFixture : ToolCallFixture {
  void SetUp() override {
    ToolCallFixture::SetUp();
    // The stub has to run first, since the seam and the endpoint below both use its port.
    ASSERT_TRUE(exa.start());
    using agent::tools::web::test::loopback;
    seam = std::make_unique<agent::tools::web::test::SeamScope>(
        std::vector<agent::tools::web::SocketAddress>{loopback(exa.port())});
    seam->name("exa.test", {{loopback(0)}});
    // The endpoints are set for the whole process, so the old ones are kept here and put back in
    // TearDown.
    saved = agent::tools::web::web_endpoints();
    agent::tools::web::WebEndpoints endpoints;
    endpoints.exa = fmt::format("http://exa.test:{}", exa.port());
    agent::tools::web::set_web_endpoints(endpoints);
    // Answers each search with the same single hit in a JSON-RPC result; the test later looks for
    // its address in the tool's summary.
    exa->Post("/mcp", [](httplib::Request const&, httplib::Response& res) {
      OJson content =
          OJson::array({{{"type", "text"}, {"text", "Title: One\nURL: https://one.example/\nText: first"}}});
      res.set_content(OJson{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", content}}}}.dump(),
                      "application/json");
    });
  }
  void TearDown() override {
    agent::tools::web::set_web_endpoints(saved);
    seam.reset();
    ToolCallFixture::TearDown();
  }
  ::qc::testing::WebStub exa;
  std::unique_ptr<agent::tools::web::test::SeamScope> seam;
  agent::tools::web::WebEndpoints saved;
};

TEST_F(BuiltinRouteFixture, TheBuiltInToolRunsBesideARunningExaServer) {
  testing::HttpPeer peer("streamableHttp");
  std::string const url = peer.url("/mcp");
  // Makes the peer's address the host's own web tools address, so the "exa" entry started next
  // with that same URL counts as the untouched hosted one.
  state()->member<lib::McpHostSettings>()->endpoints.web_tools_url = url;
  auto started = call("activate_mcp_server", {{"name", "exa"}, {"config", {{"type", "http"}, {"url", url}}}});
  ASSERT_FALSE(started.is_error()) << started.error_message();
  run_fake("a", "calls");

  // The spaces around the query are deliberate: the request that reaches the stub must carry
  // "cats".
  auto r = call_tool({{"toolName", "web_search_exa"}, {"serverName", "exa"}, {"arguments", {{"query", " cats "}}}});
  ASSERT_FALSE(r.is_error()) << r.error_message();
  ASSERT_EQ(r.json()["content"].size(), 1u);
  // The built-in tool's outcome is itself JSON, packed as the text of the one content item, so it
  // is parsed a second time.
  auto const outcome = nlohmann::json::parse(first_text(r));
  EXPECT_EQ(outcome["status"], "ok");
  EXPECT_EQ(outcome["details"]["provider"], "exa");
  EXPECT_NE(outcome["summary"].get<std::string>().find("https://one.example/"), std::string::npos);
  EXPECT_EQ(r.json()["isError"], false);
  auto const sent = exa.seen();
  // One request at the stub shows that the search was made by the host's own tool and not passed
  // to the running "exa" server.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["params"]["arguments"]["query"], "cats");

  // The same name on another server, and another tool of "exa", go to the servers.
  EXPECT_EQ(call_tool({{"toolName", "web_search_exa"}, {"serverName", "a"}}).error_message(),
            "Tool web_search_exa not found");
  // "Echo: hi" is the HTTP peer's answer; the fake "a" would have said "a: hi".
  EXPECT_EQ(first_text(call_tool({{"toolName", "echo"}, {"serverName", "exa"}, {"arguments", {{"message", "hi"}}}})),
            "Echo: hi");
  // A project that lists "exa" may use the built-in tools.
  project_allows("t1", {"exa"});
  EXPECT_FALSE(
      call_tool({{"toolName", "web_search_exa"}, {"threadId", "t1"}, {"arguments", {{"query", "q"}}}}).is_error());
  // The run's errors are the tool's own.
  EXPECT_EQ(call_tool({{"toolName", "web_fetch_exa"}, {"arguments", {{"urls", "not a list"}}}}).error_message(),
            "Web page fetch is temporarily unavailable. Do not retry page fetches in this turn; use existing content "
            "or explain the limitation.");
}

TEST_F(ToolCallFixture, TheBrowserCheckAsksTheBridgesOwnTools) {
  EXPECT_EQ(call("check_velmo_browser_extension_connected").json(), false) << "no bridge running";
  struct Case {
    std::string variant;
    bool connected;
  };
  // Expected answer for each way the bridge can behave. A throw counts differently by tool:
  // "ping-throws" still reads as connected, "snapshot-throws" does not.
  Case const cases[] = {
      {"pong", true},           {"ping-down", false},       {"ping-error-result", false},
      {"ping-other", true},     {"ping-throws", true},      {"snapshot-tab", true},
      {"snapshot-down", false}, {"snapshot-throws", false}, {"none", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.variant);
    // Each round activates the bridge under the same name, so the new variant takes the place of
    // the one before.
    run_fake(std::string(kBrowserBridgeName), "bridge", c.variant);
    auto r = call("check_velmo_browser_extension_connected");
    // A bridge that is not connected is an ordinary false, not a command error.
    ASSERT_FALSE(r.is_error()) << r.error_message();
    EXPECT_EQ(r.json(), c.connected);
  }
}

}  // namespace
}  // namespace qc::mcp

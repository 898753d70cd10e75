// The program's agent turns call the user's MCP servers: a real server-everything started by the
// host, listed into a turn's catalogue and called through the program's dispatcher.

#include "core/agent/tools/dispatcher/scripted_gates.h"
#include "core/mcp/client/test_peers.h"
#include "core/mcp/registry.h"
#include "core/state/app_state.h"
#include "lib/commands/agent.h"
#include "lib/commands/agent_mcp.h"
#include "lib/commands/mcp.h"
#include "testing/harness/temp_host.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::lib {
namespace {

namespace fs = std::filesystem;
namespace prompt = agent::prompt;
namespace tools = agent::tools;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// Each test gets its own host and its own server process. The server is started through the
// program's own activation command, so the registry the tests read is filled the way the program
// fills it.
struct AgentMcp : ::testing::Test, harness::TempHost {
  void SetUp() override {
    ASSERT_EQ(start("qc-agent-mcp",
                    [this](HostOptions& o) {
                      // Servers must not start together with the host, because the settings below
                      // are not in place yet.
                      o.start_mcp_servers = false;
                      fs::path const data = tmp / "profile" / "data";
                      fs::create_directories(data);
                      // No migration puts the hosted web-tools server back: nothing leaves this machine.
                      log::testing::write_file(data / "store.json", R"({"mcp_version":4})");
                      log::testing::write_file(data / "mcp_config.json", R"({"mcpServers":{}})");
                    }),
              "");
    auto settings = host->app_state()->member<McpHostSettings>();
    settings->exe_dir = tmp / "bin";
    settings->lock_dir = tmp / "config" / "app.quorix.chat";
    settings->confirm_wait = 50ms;
    fs::create_directories(tmp / "bin");
    OJson const entry = {{"command", "node"}, {"args", {mcp::testing::everything_js().string(), "stdio"}}};
    // The name holds spaces and brackets so that its agent form differs: Every Thing (2) becomes
    // Every-Thing-2, where the space and bracket before the 2 give one dash and the closing
    // bracket is dropped.
    shell::Answer const started = call("activate_mcp_server", {{"name", "Every Thing (2)"}, {"config", entry}});
    ASSERT_FALSE(started.is_error()) << started.error_message();
  }
  void TearDown() override {
    // The host is null when the start failed, since TearDown also runs after a failed SetUp. The
    // servers go first, while the app they are stopped through still exists.
    if (host) stop_all_mcp_servers_for(host->app(), 0);
    stop();
  }
  std::shared_ptr<mcp::McpRegistry> registry() { return host->app_state()->member<mcp::McpRegistry>(); }
};

TEST_F(AgentMcp, ARunningServersToolsAreListedAndCalledAsTheAgentsOwn) {
  AgentMcpServers servers = agent_mcp_servers(registry());
  ASSERT_EQ(servers.servers.size(), 1u);
  prompt::McpCatalog catalog = prompt::build_mcp_catalog(servers.servers, {});
  // The search goes by the server's own tool name; the field name of the same entry is the longer
  // one the agent calls.
  auto const echo = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                 [](prompt::McpCatalogEntry const& e) { return e.tool == "echo"; });
  ASSERT_NE(echo, catalog.entries.end());
  EXPECT_EQ(echo->name, "mcp.Every-Thing-2.echo");
  EXPECT_EQ(echo->server, "Every Thing (2)");
  EXPECT_TRUE(echo->input_schema.contains("properties")) << echo->input_schema.dump();
  EXPECT_TRUE(echo->read_only) << "the server marks echo read-only";
  auto mcp_registry = prompt::make_mcp_registry(std::move(catalog), *host->app_state(), servers.lookup);
  ASSERT_TRUE(mcp_registry);

  CommandServices::AgentTurn const turn = make_program_agent_turn();
  tools::testing::ScriptedApprovalGate gate;
  // The gate refuses by default, so a call that succeeds with it cannot have depended on an
  // approval.
  gate.fallback = false;
  tools::ToolContext context;
  context.gate = &gate;
  context.working_folder = tmp;
  // The context only borrows the registry, which therefore has to outlive the calls.
  context.mcp_registry = &*mcp_registry;
  tools::ToolOutcome const out =
      turn.dispatcher->dispatch_agent_tool({"mcp.Every-Thing-2.echo", {{"message", "hello"}}}, context);
  ASSERT_EQ(out.status, tools::ToolOutcomeStatus::Ok) << out.summary;
  EXPECT_EQ(out.summary, "Echo: hello");
  ASSERT_TRUE(out.details);
  EXPECT_EQ((*out.details)["server"], "Every Thing (2)");
  EXPECT_EQ((*out.details)["tool"], "echo");
  EXPECT_TRUE(gate.requests.empty()) << "a read-only tool runs without asking";
  // A tool the server does not mark read-only is asked for; refused, it never reaches the server.
  tools::ToolOutcome const refused =
      turn.dispatcher->dispatch_agent_tool({"mcp.Every-Thing-2.toggle-simulated-logging", OJson::object()}, context);
  EXPECT_EQ(refused.status, tools::ToolOutcomeStatus::Denied) << refused.summary;
  ASSERT_EQ(gate.requests.size(), 1u);

  // A server that stopped keeps its entries for the turn; its calls say it is gone.
  ASSERT_FALSE(call("deactivate_mcp_server", {{"name", "Every Thing (2)"}}).is_error());
  // The catalogue was taken before the server stopped, so the tool is still known by name and the
  // failure comes from the call itself: Error, not Denied.
  tools::ToolOutcome const gone =
      turn.dispatcher->dispatch_agent_tool({"mcp.Every-Thing-2.echo", {{"message", "again"}}}, context);
  EXPECT_EQ(gone.status, tools::ToolOutcomeStatus::Error);
  EXPECT_EQ(gone.summary,
            "MCP server 'Every Thing (2)' is not connected \u2014 it may have stopped; do not retry this tool");
}

TEST_F(AgentMcp, ACallPastTheTimeLimitAndACancelledCall) {
  // The limit is set before the registry is built from the app state, and a second registry is
  // built once the limit is raised, so each call runs with a registry made under its own limit.
  host->app_state()->mcp_tool_call_timeout_secs()->with([](std::uint64_t& v) { v = 1; });
  AgentMcpServers servers = agent_mcp_servers(registry());
  auto mcp_registry =
      prompt::make_mcp_registry(prompt::build_mcp_catalog(servers.servers, {}), *host->app_state(), servers.lookup);
  ASSERT_TRUE(mcp_registry);
  // Points into the entries of mcp_registry, which lives to the end of the test; the same tool
  // name is used again with the second registry.
  prompt::McpCatalogEntry const* slow = nullptr;
  for (auto const& e : mcp_registry->entries())
    if (e.tool.find("long") != std::string::npos) slow = &e;
  ASSERT_NE(slow, nullptr) << "server-everything lists a long-running operation";
  CommandServices::AgentTurn const turn = make_program_agent_turn();
  tools::ToolContext context;
  // No gate is set in this context, so the calls must not need an approval.
  context.auto_approve_mcp = true;
  context.working_folder = tmp;
  context.mcp_registry = &*mcp_registry;
  // Sixty seconds lie well above the first limit of 1 and well below the later one of 600. The
  // first call therefore ends by the limit, and in the second the limit cannot be what ends it.
  OJson const args = {{"duration", 60}, {"steps", 2}};
  tools::ToolOutcome const late = turn.dispatcher->dispatch_agent_tool({slow->name, args}, context);
  EXPECT_EQ(late.status, tools::ToolOutcomeStatus::Error);
  EXPECT_EQ(late.summary, "MCP tool '" + slow->tool + "' timed out after 1 seconds");

  // The run cancelled while the 60-second operation is asked for: whenever the cancel lands, the
  // call ends at once as cancelled instead of waiting out the server.
  host->app_state()->mcp_tool_call_timeout_secs()->with([](std::uint64_t& v) { v = 600; });
  auto long_registry =
      prompt::make_mcp_registry(prompt::build_mcp_catalog(servers.servers, {}), *host->app_state(), servers.lookup);
  std::stop_source run;
  context.cancel = run.get_token();
  context.mcp_registry = &*long_registry;
  // Declared after run, which it uses by reference, so the thread is joined before run is
  // destroyed.
  std::jthread canceller([&] { run.request_stop(); });
  tools::ToolOutcome const cancelled = turn.dispatcher->dispatch_agent_tool({slow->name, args}, context);
  EXPECT_EQ(cancelled.status, tools::ToolOutcomeStatus::Cancelled);
  EXPECT_EQ(cancelled.summary, "Tool call cancelled");
}

}  // namespace
}  // namespace qc::lib

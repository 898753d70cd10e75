/*
 * Checks the MCP tool route at two levels. The renderer's tests feed JSON results straight into
 * render_mcp_call_result and compare status, summary and details. The McpRoute tests send calls
 * through run_mcp_tool and a real registry, whose server is replaced by a ScriptedServer. Each of
 * those tests sets server.answer and calls make_registry before its first call, since
 * make_registry is what puts the registry and the stop token into the context.
 */
#include "core/agent/tools/dispatcher/mcp_tools.h"

#include "core/agent/tools/tool_context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qc::agent::tools {
namespace {

using nlohmann::json;
// The full name that a call uses differs from the server and tool names, so the expected messages
// show which of them is used: "Files" and "read" appear in errors and details, "mcp.files.read" is
// just the lookup key.
prompt::McpCatalogEntry const kEntry{"mcp.files.read", "Files", "read", std::nullopt, {}, false};

TEST(RenderMcpCallResult, LinesByContentTypeThenFallbacks) {
  struct Case {
    char const* result;
    char const* summary;
  };
  Case const cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x","mimeType":"image/png"},{"type":"text","text":"b"}]})",
       "a\n[image image/png]\nb"},
      {R"({"content":[],"structuredContent":{"x":1}})", R"({"x":1})"},
      {R"({"content":[]})", "(empty MCP tool result)"},
      {R"({})", "(empty MCP tool result)"},
      {R"({"content":[{"type":"audio","data":"x"}]})", "[audio]"},
      {R"({"content":[{"type":"resource_link","uri":"file:///a","name":"a"}]})", "[resource file:///a]"},
      {R"({"content":[{"type":"resource","resource":{"uri":"mem://r","text":"t"}}]})", "[resource mem://r]"},
      {R"({"content":[{"type":"resource"},{"type":"image"}]})", "[resource ?]\n[image ?]"},
      // Items without a string type, or text without its text, contribute nothing.
      {R"({"content":[{"type":3},{"type":"text"},"loose",{"type":"text","text":"kept"}]})", "kept"},
  };
  // The streamed input tells which row of the table failed.
  for (auto const& c : cases) {
    ToolOutcome const out = render_mcp_call_result(kEntry, json::parse(c.result));
    EXPECT_EQ(out.status, ToolOutcomeStatus::Ok) << c.result;
    EXPECT_EQ(out.summary, c.summary) << c.result;
  }
}

TEST(RenderMcpCallResult, ErrorFlagDetailsAndCuts) {
  ToolOutcome const failed = render_mcp_call_result(
      kEntry, json::parse(R"({"content":[{"type":"text","text":"no such file"}],"isError":true})"));
  EXPECT_EQ(failed.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(failed.summary, "no such file");
  ASSERT_TRUE(failed.details);
  // The details keep their insertion order, while the content is a string inside them: its quotes
  // are escaped and its keys are sorted, which puts "text" before "type".
  EXPECT_EQ(
      failed.details->dump(),
      R"({"mcp":true,"server":"Files","tool":"read","isError":true,"content":"[{\"text\":\"no such file\",\"type\":\"text\"}]","structuredContent":""})");

  // 16000 characters of summary (counted as characters, not bytes), 8000 of each detail text.
  std::string const long_text(20000, 'x');
  // 16001 characters in 16003 bytes, as each é takes two bytes. The cut keeps the 15999 y and one
  // é, then adds the ellipsis; a cut by bytes would give a different text.
  std::string const wide = std::string(15999, 'y') + "\u00e9\u00e9";
  ToolOutcome const cut = render_mcp_call_result(
      kEntry, json{{"content", {{{"type", "text"}, {"text", long_text}}}}, {"structuredContent", {{"k", long_text}}}});
  EXPECT_EQ(cut.summary, std::string(16000, 'x') + "\u2026");
  // 8000 one-byte characters plus the ellipsis, which takes three bytes in UTF-8.
  EXPECT_EQ((*cut.details)["content"].get<std::string>().size(), 8000 + 3u);
  // The opening {"k":" uses 6 of the 8000 characters, which leaves 7994 for the value.
  EXPECT_EQ((*cut.details)["structuredContent"].get<std::string>(), R"({"k":")" + std::string(7994, 'x') + "\u2026");
  ToolOutcome const multibyte = render_mcp_call_result(kEntry, json{{"content", {{{"type", "text"}, {"text", wide}}}}});
  EXPECT_EQ(multibyte.summary, std::string(15999, 'y') + "\u00e9\u2026");
}

// A scripted server: records what it was asked and answers with the given function.
struct ScriptedServer {
  // Guards `arguments` only. The answer runs after the lock is released, so an answer that blocks
  // for long does not hold it.
  std::mutex lock;
  std::vector<json> arguments;
  // Must be set before a call reaches the server, since calling an empty std::function throws.
  std::function<tl::expected<json, std::string>(std::chrono::steady_clock::time_point, std::stop_token)> answer;
  // The returned functions capture `this`, so the server has to outlive every registry built from
  // its lookup.
  prompt::McpServerLookup lookup(std::string server_name) {
    return [this, server_name](std::string_view server) -> prompt::McpToolCall {
      // An empty function stands for a server that is not connected.
      if (server != server_name) return {};
      return [this](std::string_view, json args, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        {
          std::lock_guard const g(lock);
          arguments.push_back(args);
        }
        return answer(deadline, stop);
      };
    };
  }
};

// `server` is declared before `registry` and is therefore destroyed after it, which keeps the
// pointer captured by lookup valid.
struct McpRoute : ::testing::Test {
  ScriptedServer server;
  std::stop_source run;
  ToolContext context;
  std::optional<prompt::McpToolRegistry> registry;
  // `connected` is the one server name the lookup answers to. The catalog entry still points to
  // "Files", so any other name makes that server appear gone.
  void make_registry(std::uint64_t secs, std::string connected = "Files") {
    registry.emplace(prompt::McpCatalog{{kEntry}, 0}, secs, server.lookup(std::move(connected)));
    context.cancel = run.get_token();
    context.mcp_registry = &*registry;
  }
};

TEST_F(McpRoute, ArgumentsObjectsOnlyAndAnAnswerRendered) {
  server.answer = [](auto, auto) { return json::parse(R"({"content":[{"type":"text","text":"done"}]})"); };
  make_registry(60);
  EXPECT_EQ(run_mcp_tool({"mcp.files.read", {{"path", "a"}}}, context).summary, "done");
  EXPECT_EQ(run_mcp_tool({"mcp.files.read", Json::array({1, 2})}, context).summary, "done");
  ASSERT_EQ(server.arguments.size(), 2u);
  EXPECT_EQ(server.arguments[0], json({{"path", "a"}}));
  EXPECT_TRUE(server.arguments[1].is_null()) << "an array is sent as no arguments";
  ToolOutcome const unknown = run_mcp_tool({"mcp.files.write", Json::object()}, context);
  EXPECT_EQ(unknown.summary, "Unknown MCP tool: mcp.files.write");
  EXPECT_FALSE(unknown.details);
  // Without a registry the call ends before any lookup, even for a name that was found above.
  context.mcp_registry = nullptr;
  EXPECT_EQ(run_mcp_tool({"mcp.files.read", Json::object()}, context).summary, kMcpUnavailable);
}

TEST_F(McpRoute, FailuresNameTheirCause) {
  // The client ends the call at the deadline: the limit's whole seconds are named.
  server.answer = [](std::chrono::steady_clock::time_point deadline,
                     std::stop_token) -> tl::expected<json, std::string> {
    // Waits in real time, about one second with the limit set below. The error returned here is
    // not the one expected: the registry replaces it with a message that names the tool and the
    // limit.
    std::this_thread::sleep_until(deadline);
    return tl::make_unexpected(std::string("request timed out"));
  };
  make_registry(1);
  ToolOutcome const late = run_mcp_tool({"mcp.files.read", Json::object()}, context);
  EXPECT_EQ(late.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(late.summary, "MCP tool 'read' timed out after 1 seconds");
  EXPECT_EQ(late.details->dump(), R"({"mcp":true,"server":"Files","tool":"read"})");

  // This failure comes back well before the deadline, so its text is expected unchanged.
  server.answer = [](auto, auto) -> tl::expected<json, std::string> {
    return tl::make_unexpected(std::string("connection reset"));
  };
  EXPECT_EQ(run_mcp_tool({"mcp.files.read", Json::object()}, context).summary, "connection reset");

  make_registry(60, "Other");
  ToolOutcome const gone = run_mcp_tool({"mcp.files.read", Json::object()}, context);
  EXPECT_EQ(gone.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(gone.summary, "MCP server 'Files' is not connected \u2014 it may have stopped; do not retry this tool");
  EXPECT_EQ(gone.details->dump(), R"({"mcp":true,"server":"Files","tool":"read"})");
}

// The canceller waits until the server has begun its answer, so the stop arrives while the call is
// in flight and not before it.
TEST_F(McpRoute, CancellingTheRunEndsTheCallAsCancelled) {
  std::mutex lock;
  std::condition_variable cv;
  bool started = false;
  server.answer = [&](auto, std::stop_token stop) -> tl::expected<json, std::string> {
    {
      std::lock_guard const g(lock);
      started = true;
    }
    cv.notify_all();
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock l(m);
    // The predicate is never true, so only the stop token ends this wait. A stop requested before
    // the wait begins is noticed too, so it cannot be missed.
    wake.wait(l, stop, [] { return false; });
    return tl::make_unexpected(std::string("request cancelled"));
  };
  // Long enough that the time limit cannot end the call before the cancellation does.
  make_registry(600);
  std::thread canceller([&] {
    std::unique_lock l(lock);
    cv.wait(l, [&] { return started; });
    run.request_stop();
  });
  ToolOutcome const out = run_mcp_tool({"mcp.files.read", Json::object()}, context);
  // A std::thread that is still joinable when destroyed terminates the program, and the thread
  // uses locals of this test.
  canceller.join();
  EXPECT_EQ(out.status, ToolOutcomeStatus::Cancelled);
  EXPECT_EQ(out.summary, "Tool call cancelled");
  EXPECT_EQ(out.details->dump(), R"({"mcp":true,"server":"Files","tool":"read"})");
}

}  // namespace
}  // namespace qc::agent::tools

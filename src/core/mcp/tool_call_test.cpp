/*
 * Checks the parts of a tool call that need no running server: which server names get through, the
 * wording of a refusal, the shape of a result and the life of a cancellation token. Results are
 * compared as dumped text, so the order of keys counts as well as their values. The token tests
 * each build their own McpToolCallCancels and watch the stop_source handles it gives out to see
 * which call was told to stop.
 */
#include "core/mcp/tool_call.h"

#include <gtest/gtest.h>

namespace qc::mcp {
namespace {

TEST(AllowsMcpServer, NoEnvironmentAllowsAllAnEmptyListNone) {
  EXPECT_TRUE(allows_mcp_server(std::nullopt, "anything"));
  secure_env::SecureEnvironment env;
  EXPECT_FALSE(allows_mcp_server(env, "filesystem")) << "an empty list allows no server";
  env.allowedMcpServers = {"filesystem", "exa"};
  EXPECT_TRUE(allows_mcp_server(env, "exa"));
  EXPECT_FALSE(allows_mcp_server(env, "Exa")) << "names are compared exactly";
  EXPECT_FALSE(allows_mcp_server(env, "filesystem "));
}

TEST(SecureProjectRefusal, NamesTheSubject) {
  EXPECT_EQ(secure_project_refusal("Server 'a'"),
            "Server 'a' is not available: this chat belongs to a secure environment project, and only the connectors "
            "the project allows can be used. Tell the user instead of retrying.");
}

TEST(CallToolResult, KeepsTheFourKeysInOrderAndLeavesOutWhatIsAbsent) {
  using Json = nlohmann::json;
  // nlohmann::json sorts its keys, so the order expected below can come only from
  // call_tool_result; the inner text before type is that sorting at work.
  auto r = call_tool_result(Json::parse(
      R"({"isError":true,"_meta":{"m":1},"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})"));
  EXPECT_EQ(r.dump(),
            R"({"content":[{"text":"t","type":"text"}],"structuredContent":{"a":1},"isError":true,"_meta":{"m":1}})");
  EXPECT_EQ(call_tool_result(Json::object()).dump(), R"({"content":[]})");
  // A value of the wrong kind counts as absent: isError as a text and _meta as null are both left
  // out.
  EXPECT_EQ(call_tool_result(Json::parse(R"({"content":[],"isError":"yes","_meta":null})")).dump(),
            R"({"content":[]})");
}

TEST(McpToolCallCancels, CancelFiresOnceAndASecondCancelFindsNothing) {
  McpToolCallCancels cancels;
  std::stop_source handle = cancels.register_call("t");
  EXPECT_TRUE(cancels.contains("t"));
  EXPECT_TRUE(cancel_tool_call(cancels, "t"));
  EXPECT_TRUE(handle.stop_requested());
  EXPECT_FALSE(cancels.contains("t"));
  auto again = cancel_tool_call(cancels, "t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Cancellation token t not found");
}

TEST(McpToolCallCancels, ASecondCallUnderTheTokenReplacesTheFirstAndKeepsItsEntry) {
  // Both calls share one token, so remove also takes the handle: only that tells which of the two
  // is ending.
  McpToolCallCancels cancels;
  std::stop_source first = cancels.register_call("t");
  std::stop_source second = cancels.register_call("t");
  // The first call ends: the second one's entry stays (it used to be removed with the first).
  cancels.remove("t", first);
  EXPECT_TRUE(cancels.contains("t"));
  EXPECT_TRUE(cancels.cancel("t"));
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(first.stop_requested()) << "the replaced call can no longer be cancelled";
  cancels.remove("t", second);
  EXPECT_FALSE(cancels.contains("t"));
}

}  // namespace
}  // namespace qc::mcp

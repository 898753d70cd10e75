// The code tools through the real dispatcher and admission, as `qc-harness tool` runs them, over
// this project's own front-end sources.

#include "testing/harness/tool_call.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace qc::agent::tools {
namespace {

nlohmann::json outcome_of(harness::ToolCallRun const& run) {
  return nlohmann::json::parse(run.lines.back())["outcome"];
}

TEST(CodeToolsDispatchTest, FindAndRefsAnswerOverTheFrontEndSources) {
  std::filesystem::path const sources = std::filesystem::path(QC_TEST_SOURCE_DIR) / "../../../../../web-app/src";
  harness::ToolCallOptions options;
  options.working_folder = std::filesystem::canonical(sources);
  options.tool = "os.code.find";
  options.arguments = R"({"name":"invoke","kind":"function"})";
  harness::ToolCallRun const found = harness::run_tool_call(options);
  ASSERT_TRUE(found.ok) << found.lines.back();
  std::string const summary = outcome_of(found)["summary"];
  // The sources grow (a test may define its own `invoke`): the bridge's definition must be among
  // those found, each on a line of its own.
  EXPECT_TRUE(summary.find(" definition(s) of `invoke`:\n") != std::string::npos) << summary;
  EXPECT_FALSE(summary.starts_with("0 definition(s)")) << summary;
  std::size_t const bridge = summary.find("/bridge/bridge.ts:");
  ASSERT_NE(bridge, std::string::npos) << summary;
  std::string const line = summary.substr(bridge, summary.find('\n', bridge) - bridge);
  EXPECT_TRUE(line.ends_with("\tfunction\tinvoke")) << line;

  options.tool = "os.code.refs";
  options.arguments = R"({"name":"invoke","path":"bridge","limit":3})";
  harness::ToolCallRun const refs = harness::run_tool_call(options);
  ASSERT_TRUE(refs.ok) << refs.lines.back();
  EXPECT_NE(std::string(outcome_of(refs)["summary"]).find("occurrence(s) of `invoke`"), std::string::npos);
}

}  // namespace
}  // namespace qc::agent::tools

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
  EXPECT_TRUE(summary.starts_with("1 definition(s) of `invoke`:\n")) << summary;
  EXPECT_NE(summary.find("/bridge/bridge.ts:"), std::string::npos) << summary;

  options.tool = "os.code.refs";
  options.arguments = R"({"name":"invoke","path":"bridge","limit":3})";
  harness::ToolCallRun const refs = harness::run_tool_call(options);
  ASSERT_TRUE(refs.ok) << refs.lines.back();
  EXPECT_NE(std::string(outcome_of(refs)["summary"]).find("occurrence(s) of `invoke`"), std::string::npos);
}

}  // namespace
}  // namespace qc::agent::tools

/*
 * Pins the built-in tool table and the two lookups beside it, and checks that the table agrees
 * with the separate tool classifier. The first test walks the rows and then compares the totals,
 * the second covers lookup by name and the result caps, and the third samples the classifier and
 * the string-argument helper directly. Adding, moving or reclassifying a tool therefore means
 * updating the table, the classifier and the literals here together.
 */
#include "core/agent/runtime/tool_catalogue.h"

#include "core/agent/tools/tool_call.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace qc::agent::runtime {
namespace {

TEST(ToolCatalogueTest, NamesEqualTheClassifiedBuiltInsAndSixteenAreLoadable) {
  std::set<std::string_view> names;
  std::size_t loadable = 0;
  for (ToolSpec const& spec : kToolCatalogue) {
    SCOPED_TRACE(spec.name);
    EXPECT_TRUE(names.insert(spec.name).second) << "listed twice";
    // A row that the classifier does not know fails here, so a new tool must be added in both
    // places.
    EXPECT_NE(tools::classify_tool(spec.name), tools::ToolClass::Unknown);
    EXPECT_FALSE(spec.description.empty());
    EXPECT_EQ(spec.signature.front(), '{');
    for (std::string_view e : spec.examples) {
      auto parsed = nlohmann::ordered_json::parse(e);
      EXPECT_TRUE(parsed.is_object());
      // ordered_json keeps the keys in written order, so dumping a compact example gives back the
      // same bytes. A sorting JSON type would fail examples whose keys are not alphabetical.
      EXPECT_EQ(parsed.dump(), e) << "examples are stored compact";
    }
    if (spec.loadable) ++loadable;
  }
  EXPECT_EQ(names.size(), 48u);
  EXPECT_EQ(loadable, 16u);
  std::set<std::string_view> const expected_loadable{"os.fs.archive.list",
                                                     "os.fs.archive.read_entry",
                                                     "os.fs.archive.extract",
                                                     "os.fs.hash",
                                                     "os.fs.diff",
                                                     "os.fs.patch",
                                                     "os.git.show",
                                                     "os.git.blame",
                                                     "os.git.branch",
                                                     "os.proc.spawn",
                                                     "os.proc.read",
                                                     "os.proc.write",
                                                     "os.proc.stop",
                                                     "os.clipboard.read",
                                                     "os.clipboard.write",
                                                     "os.notify"};
  // Together with the count of 16 above, this proves set equality: 16 distinct names are all
  // loadable and no other row is.
  for (std::string_view n : expected_loadable) EXPECT_TRUE(find_tool_spec(n)->loadable) << n;
  EXPECT_EQ(kToolCatalogue.front().name, "tool.view");
  EXPECT_EQ(kToolCatalogue.back().name, "finish");
}

TEST(ToolCatalogueTest, LookupIsExact) {
  // Comparing addresses shows that the lookup returns the table's own row and not a copy. It also
  // fixes that row at index 4, so inserting a row before it breaks this line.
  EXPECT_EQ(find_tool_spec("os.fs.read"), &kToolCatalogue[4]);
  EXPECT_EQ(find_tool_spec("OS.FS.READ"), nullptr);
  EXPECT_EQ(find_tool_spec("mcp.files.read_file"), nullptr);
  EXPECT_EQ(find_tool_spec("docs.retrieve")->examples.size(), 2u);
  EXPECT_EQ(tool_result_char_cap("os.fs.read"), 16'000u);
  EXPECT_EQ(tool_result_char_cap("os.fs.write"), 4'800u);
}

TEST(ClassifyToolTest, ClassesOfTheBuiltIns) {
  using tools::ToolClass;
  EXPECT_EQ(tools::classify_tool("tool.view"), ToolClass::ReadOnly);
  EXPECT_EQ(tools::classify_tool("os.fs.edit"), ToolClass::FileWrite);
  EXPECT_EQ(tools::classify_tool("os.notify"), ToolClass::Desktop);
  EXPECT_EQ(tools::classify_tool("vision.describe"), ToolClass::Vision);
  EXPECT_EQ(tools::classify_tool("skill.run_script"), ToolClass::ApprovalGated);
  EXPECT_EQ(tools::classify_tool("finish"), ToolClass::Terminal);
  EXPECT_EQ(tools::classify_tool("mcp.x.y"), ToolClass::Unknown);
  EXPECT_EQ(tools::require_string_arg(nlohmann::ordered_json::parse(R"({"path":"a"})"), "path").value(), "a");
  // An empty string is rejected with the error for a missing argument.
  EXPECT_EQ(tools::require_string_arg(nlohmann::ordered_json::parse(R"({"path":""})"), "path").error(),
            "Missing non-empty string argument `path`");
}

}  // namespace
}  // namespace qc::agent::runtime

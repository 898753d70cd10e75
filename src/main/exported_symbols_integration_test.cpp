// The program's dynamic symbol table, as a tool that loads the host's grammars by name reads it.

#include "utils/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(ExportedSymbolsTest, TheFiveGrammarEntryPointsAreExported) {
  std::filesystem::path const program = std::filesystem::path(QC_BINARY_DIR) / "src" / "main" / "quorix-chat";
  auto listed = qc::utils::run_capture({"nm", "--dynamic", "--defined-only", program.string()});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->status.code, 0) << listed->stderr_bytes;
  std::set<std::string> exported;
  std::istringstream lines(listed->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // "<address> T <name>": a defined function.
    std::istringstream words(line);
    std::string address, type, name;
    if (words >> address >> type >> name && type == "T") exported.insert(name);
  }
  for (char const* name : {"tree_sitter_javascript", "tree_sitter_python", "tree_sitter_rust", "tree_sitter_tsx",
                           "tree_sitter_typescript"})
    EXPECT_TRUE(exported.contains(name)) << name;
}

}  // namespace

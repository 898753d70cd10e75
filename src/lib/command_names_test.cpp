// The page's typed command names (web-app/src/protocol/commands.ts) are generated from the host's
// command table and the permission table of plugin commands, so that a page command that is
// misspelt or has no row fails the page's type check. This test fails when the committed file no
// longer matches the tables; QC_REBASELINE=1 makes it write the file again:
//   QC_REBASELINE=1 build/src/lib/qc_lib_tests --gtest_filter='CommandNamesTest.*'

#include "core/app_context/capabilities.h"
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qc::lib {
namespace {

std::filesystem::path const kGenerated =
    std::filesystem::path(QC_TEST_SOURCE_DIR) / "../../web-app/src/protocol/commands.ts";

void write_list(std::ostringstream& out, std::string_view name, std::set<std::string> const& names) {
  out << "export const " << name << " = [\n";
  for (auto const& n : names) out << "  '" << n << "',\n";
  out << "] as const;\n";
}

// The file as the page's formatter writes it (one name a line), so that its format check passes.
std::string generated_text() {
  std::set<std::string> host;
  for (auto const& row : command_table()) host.emplace(row.name());
  std::set<std::string> plugin;
  for (auto const& [key, entries] : app_context::resolve_permission_table().allowed) plugin.insert(key);
  std::ostringstream out;
  out << "// Generated from the host's command table (src/lib/command_table.cpp) and the permission\n"
         "// table of plugin commands (src/core/app_context/capabilities.cpp) by\n"
         "// src/lib/command_names_test.cpp, which also fails when this file falls behind them. Do not\n"
         "// edit; write it again with\n"
         "//   QC_REBASELINE=1 build/src/lib/qc_lib_tests --gtest_filter='CommandNamesTest.*'\n"
         "\n"
         "/** The application commands: one row of the host's command table each. */\n";
  write_list(out, "HOST_COMMANDS", host);
  out << "export type HostCommand = (typeof HOST_COMMANDS)[number];\n"
         "\n"
         "/** The plugin commands the permission table admits, as \"plugin:<plugin>|<command>\". */\n";
  write_list(out, "PLUGIN_COMMANDS", plugin);
  out << "export type PluginCommand = (typeof PLUGIN_COMMANDS)[number];\n";
  return out.str();
}

TEST(CommandNamesTest, ThePagesCommandNamesAreThoseOfTheTables) {
  std::string const want = generated_text();
  if (std::getenv("QC_REBASELINE") != nullptr) {
    std::ofstream(kGenerated, std::ios::binary | std::ios::trunc) << want;
  }
  std::ifstream in(kGenerated, std::ios::binary);
  ASSERT_TRUE(in) << kGenerated << " is missing";
  std::string const have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(have, want) << kGenerated
                        << " is not the command names of the tables; run this test with QC_REBASELINE=1 to write it";
}

TEST(CommandNamesTest, EveryNameIsOneWordOfTheTablesAlphabet) {
  // The names are written into TypeScript string literals unescaped.
  for (auto const& row : command_table()) {
    for (char c : row.name()) EXPECT_TRUE(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << row.name();
  }
  for (auto const& [key, entries] : app_context::resolve_permission_table().allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_EQ(key.find('\''), std::string::npos) << key;
    EXPECT_EQ(key.find('\\'), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace qc::lib

/*
 * Checks the catalogue's pure steps without threads or servers: name sanitizing, then assembly
 * from hand-made listings, then the registry built from the result. The listings are arranged so
 * that collisions, cuts and the entry cap each change the outcome.
 */
#include "core/agent/prompt/mcp_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qc::agent::prompt {
namespace {

// A listed tool without a description and with an empty object as schema; leaving out `read_only`
// stands for a server that gave no hint.
McpListedTool tool(std::string name, std::optional<bool> read_only = std::nullopt) {
  return {std::move(name), std::nullopt, nlohmann::ordered_json::object(), read_only};
}

TEST(McpCatalogTest, SanitizeServerName) {
  struct Case {
    std::string_view name;
    std::string_view sanitized;
  };
  // The accented cases show both edges: the first character adds nothing while the output is
  // empty, and the last leaves a "-" that is trimmed, so only "t" remains. With nothing left at
  // all, the fallback name applies.
  Case const cases[] = {
      {"My Server (v2)", "My-Server-v2"},
      {"my.server", "my-server"},
      {"my server", "my-server"},
      {"\u00e9t\u00e9", "t"},
      {"\u00e9\u00e9", "server"},
      {"", "server"},
      {"--a--b--", "a-b"},
      {"files_2", "files_2"},
      {"a\"b\nc", "a-b-c"},
  };
  for (auto const& c : cases) EXPECT_EQ(sanitize_server_name(c.name), c.sanitized) << c.name;
}

TEST(McpCatalogTest, NamesSortingCuttingAndSuffixes) {
  // Both "my.server" and "my server" become "my-server", so their "search" tools collide.
  std::vector<McpServerListing> const listings{
      {"my.server", {tool("search", true), tool("zeta")}},
      {"my server", {tool("search", false), tool("Alpha")}},
      {"files", {tool("read_file"), tool(std::string(120, 'x'))}},
  };
  // Only the first key has the "server::tool" form and removes a tool; the second is an agent-side
  // name, so zeta stays in the expected list.
  std::vector<std::string> const disabled{"files::read_file", "mcp.my-server.zeta"};
  McpCatalog const catalog = assemble_mcp_catalog(listings, disabled);
  std::vector<std::string> names;
  for (auto const& e : catalog.entries) names.push_back(e.name);
  // "mcp.files." takes 10 of the 96 characters, leaving 86 for the tool name. "Alpha" precedes
  // "search" because the sort compares bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp.files." + std::string(86, 'x'), "mcp.my-server.Alpha",
                                             "mcp.my-server.search", "mcp.my-server.search-2", "mcp.my-server.zeta"}));
  EXPECT_EQ(catalog.omitted_count, 0u);
  // The servers and hints of the two "search" entries prove that the suffix went to the one listed
  // later.
  EXPECT_EQ(catalog.entries[2].server, "my.server");
  EXPECT_TRUE(catalog.entries[2].read_only);
  EXPECT_EQ(catalog.entries[3].server, "my server");
  EXPECT_EQ(catalog.entries[3].tool, "search");
  EXPECT_FALSE(catalog.entries[3].read_only);
  EXPECT_FALSE(catalog.entries[1].read_only) << "no annotations: not read-only";
}

TEST(McpCatalogTest, SeventyToolsKeepTheSixtyFourSmallestNames) {
  McpServerListing listing{"s", {}};
  // Added in descending order, so the expected order can come only from the sort.
  for (int i = 69; i >= 0; --i) listing.tools.push_back(tool(fmt::format("t{:02}", i)));
  listing.tools.push_back(tool("Z"));  // upper case sorts before lower case
  std::vector<McpServerListing> const listings{listing};
  McpCatalog const catalog = assemble_mcp_catalog(listings, {});
  ASSERT_EQ(catalog.entries.size(), 64u);
  // 71 tools less 64 kept gives 7; the kept ones are Z and t00 to t62.
  EXPECT_EQ(catalog.omitted_count, 7u);
  EXPECT_EQ(catalog.entries.front().name, "mcp.s.Z");
  EXPECT_EQ(catalog.entries[1].name, "mcp.s.t00");
  EXPECT_EQ(catalog.entries.back().name, "mcp.s.t62");
}

TEST(McpCatalogTest, RegistryTimeLimitAndLookup) {
  std::vector<McpServerListing> const listings{{"files", {tool("read_file", true)}}};
  McpToolRegistry const registry(assemble_mcp_catalog(listings, {}), 0);
  EXPECT_EQ(registry.tool_call_timeout_secs(), 1u);
  ASSERT_NE(registry.find("mcp.files.read_file"), nullptr);
  EXPECT_EQ(registry.find("mcp.files.read_file")->tool, "read_file");
  // A prefix of an existing name must not match.
  EXPECT_EQ(registry.find("mcp.files.read"), nullptr);

  state::AppState app;
  EXPECT_FALSE(make_mcp_registry(McpCatalog{}, app)) << "an empty catalogue gives no registry";
  auto from_app = make_mcp_registry(assemble_mcp_catalog(listings, {}), app);
  ASSERT_TRUE(from_app);
  EXPECT_EQ(from_app->tool_call_timeout_secs(), 30u);
  // Zero is written into the application state to show that the minimum of 1 also holds on this
  // path.
  app.mcp_tool_call_timeout_secs()->with([](std::uint64_t& v) { v = 0; });
  EXPECT_EQ(make_mcp_registry(assemble_mcp_catalog(listings, {}), app)->tool_call_timeout_secs(), 1u);
}

}  // namespace
}  // namespace qc::agent::prompt

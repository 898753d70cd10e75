/*
 * These tests run migrate_mcp_servers and add_mcp_server_config against real files in a temporary
 * folder. A test prepares mcp_config.json, a store with a chosen version, or both, makes the call,
 * and then reads the file back from disk. Where a step must leave the file alone, the raw bytes
 * are compared, since a parse would hide a rewrite that only changed the layout. Where the order
 * of members matters, the key lists are compared.
 */
#include "core/migrations/mcp_migrations.h"

#include "core/filesystem/test_support.h"
#include "core/mcp/mcp_config.h"

#include <gtest/gtest.h>

namespace qc::migrations {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using filesystem::testing::slurp;
using filesystem::testing::spit;
using filesystem::testing::TempDir;

// The member order matters: data is built from tmp, so tmp has to be declared first. HOME points
// inside tmp because the filesystem entry's folder is derived from it and really gets created.
struct MigrationFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  platform::FakeEnvironment env;
  void SetUp() override { env.set("HOME", (tmp.path() / "home").string()); }

  // Without a version nothing is set, so the store keeps whatever store.json already holds. With
  // one, the value overrides what an earlier run in the same fixture saved.
  std::shared_ptr<shell::Store> store_with(std::optional<shell::Json> version) {
    fs::create_directories(data);
    auto store = shell::Store::open(data / "store.json");
    EXPECT_TRUE(store);
    if (version) (*store)->set("mcp_version", *version);
    return *store;
  }
  OJson config() { return OJson::parse(slurp(data / "mcp_config.json")); }
  void write_config(std::string const& text) { spit(data / "mcp_config.json", text); }
  // ordered_json iterates in insertion order, so the result shows the order in which the members
  // stand in the file.
  static std::vector<std::string> keys(OJson const& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
};

// No configuration is written beforehand, so the call has to create the default file first and
// then take it through the steps from version 0.
TEST_F(MigrationFixture, FreshDataFolderGetsTheDefaultsMigrated) {
  auto store = store_with(std::nullopt);
  ASSERT_TRUE(migrate_mcp_servers(data, *store, env));
  OJson const doc = config();
  OJson const& servers = doc["mcpServers"];
  EXPECT_EQ(servers["exa"], mcp::hosted_exa_entry()) << "exa ends in its streamable-HTTP form";
  EXPECT_EQ(servers["Velmo Browser MCP"], mcp::browser_bridge_entry());
  // A replacement done as remove and append would move exa behind sequential-thinking; the exact
  // list rules that out.
  EXPECT_EQ(keys(servers), (std::vector<std::string>{"Velmo Browser MCP", "exa", "browsermcp", "fetch", "filesystem",
                                                     "sequential-thinking"}))
      << "replaced members keep their places";
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"mcpServers", "mcpSettings"}));
  // The folder expected here follows from the HOME set in SetUp. It must appear both as the last
  // argument and as the working directory, and must exist afterwards.
  fs::path const fs_dir = tmp.path() / "home" / "Documents" / "Quorix_chat";
  EXPECT_EQ(servers["filesystem"]["args"], OJson::array({"-y", std::string(mcp::kPinnedFsMcpSpec), fs_dir.string()}));
  EXPECT_EQ(servers["filesystem"]["cwd"], fs_dir.string());
  EXPECT_TRUE(fs::is_directory(fs_dir));
  EXPECT_EQ(store->get("mcp_version"), shell::Json(4));
  auto reread = shell::Store::open(data / "store.json");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->get("mcp_version"), shell::Json(4)) << "the store was saved";
}

// A save of the configuration killed before its rename leaves ".mcp_config.json.<hex>.tmp";
// before, they stayed for good (7 after 30 kills). The start-up's migration step removes them.
TEST_F(MigrationFixture, TheStartRemovesWhatKilledSavesOfTheConfigurationLeft) {
  // Version 4 leaves no migration to run, which shows that the removal of leftovers does not
  // depend on the stored version.
  auto store = store_with(shell::Json(4));
  write_config(R"({"mcpServers": {}})");
  std::vector<std::string> const leftovers{".mcp_config.json.0123456789ab.tmp", ".mcp_config.json.ffeeddccbbaa.tmp"};
  // Near misses that must survive: a middle part that is not hexadecimal, a temporary file of
  // another target, and a name with neither the leading dot nor the .tmp ending.
  std::vector<std::string> const others{".mcp_config.json.notes.tmp", ".store.json.0123456789ab.tmp",
                                        "mcp_config.json.bak"};
  for (auto const* names : {&leftovers, &others})
    for (auto const& n : *names) spit(data / n, "{\"mcpServ");
  ASSERT_TRUE(migrate_mcp_servers(data, *store, env));
  for (auto const& n : leftovers) EXPECT_FALSE(fs::exists(data / n)) << n;
  for (auto const& n : others) EXPECT_TRUE(fs::exists(data / n)) << n;
}

TEST_F(MigrationFixture, VersionDecidesWhichStepsRun) {
  // The entries stand on one line each, unlike the two-space pretty print, so any rewrite would
  // change the bytes even if the content stayed equal.
  std::string const user_file = R"({
  "mcpServers": {
    "exa": {"type": "http", "url": "https://example.test/mcp", "active": false},
    "mine": {"command": "x"}
  },
  "extra": 1
})";
  // exa_replaced tells whether step 3 ran, and bridge_added whether the steps below 3 ran. With
  // both false the file must stay identical byte for byte.
  struct Case {
    std::string_view name;
    std::optional<shell::Json> stored;
    bool exa_replaced;
    bool bridge_added;
  };
  // The text "3" tells the two readings apart: taken as the number 3 it would run step 4 alone and
  // leave both flags false, while counted as 0 it runs all steps and sets both.
  Case const cases[] = {
      {"version 2: steps 3 and 4", shell::Json(2), true, false},
      {"version 4: nothing", shell::Json(4), false, false},
      {"version 7: nothing, stored back as 4", shell::Json(7), false, false},
      {"the text \"3\" counts as 0", shell::Json("3"), true, true},
      {"a negative number counts as 0", shell::Json(-1), true, true},
  };
  // The cases share one data folder, so each pass rewrites the configuration and sets its own
  // version over the 4 that the pass before saved.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(user_file);
    auto store = store_with(c.stored);
    ASSERT_TRUE(migrate_mcp_servers(data, *store, env));
    if (!c.exa_replaced && !c.bridge_added) {
      EXPECT_EQ(slurp(data / "mcp_config.json"), user_file) << "nothing in the file changes";
    } else {
      OJson const doc = config();
      EXPECT_EQ(doc["mcpServers"]["exa"], mcp::hosted_exa_entry());
      EXPECT_EQ(doc["mcpServers"].contains("Velmo Browser MCP"), c.bridge_added);
      EXPECT_EQ(doc["mcpServers"]["mine"], OJson::parse(R"({"command":"x"})"));
      EXPECT_EQ(doc["extra"], 1) << "other members pass through";
      EXPECT_EQ(keys(doc["mcpServers"]).front(), "exa");
    }
    EXPECT_EQ(store->get("mcp_version"), shell::Json(4));
  }
}

TEST_F(MigrationFixture, SerperDefaultDroppedOnlyWhenUntouched) {
  // The retired default with its members in another order: untouched, so it goes.
  write_config(
      R"({"mcpServers": {"a": {}, "serper": {"active": false, "env": {"SERPER_API_KEY": "YOUR_SERPER_API_KEY_HERE"},
    "args": ["-y", "serper-search-scrape-mcp-server"], "command": "npx"}, "z": {}}})");
  // Version 3 leaves only step 4 to run, so the result cannot be owed to an earlier step.
  auto store = store_with(shell::Json(3));
  ASSERT_TRUE(migrate_mcp_servers(data, *store, env));
  EXPECT_EQ(keys(config()["mcpServers"]), (std::vector<std::string>{"a", "z"}));

  // Each variant differs from the retired default in one point: the active flag, the order of the
  // arguments, or the key's value. Order counts inside the args array, though it does not among an
  // object's members.
  for (
      std::string const& edited :
      {std::string(
           R"({"command":"npx","args":["-y","serper-search-scrape-mcp-server"],"env":{"SERPER_API_KEY":"YOUR_SERPER_API_KEY_HERE"},"active":true})"),
       std::string(
           R"({"command":"npx","args":["serper-search-scrape-mcp-server","-y"],"env":{"SERPER_API_KEY":"YOUR_SERPER_API_KEY_HERE"},"active":false})"),
       std::string(
           R"({"command":"npx","args":["-y","serper-search-scrape-mcp-server"],"env":{"SERPER_API_KEY":"k"},"active":false})")}) {
    SCOPED_TRACE(edited);
    std::string const text = R"({"mcpServers": {"serper": )" + edited + "}}";
    write_config(text);
    auto s = store_with(shell::Json(3));
    ASSERT_TRUE(migrate_mcp_servers(data, *s, env));
    EXPECT_EQ(slurp(data / "mcp_config.json"), text) << "the user's entry stays and nothing is written";
  }
}

TEST_F(MigrationFixture, ServersAsAnArrayAndInvalidJson) {
  std::string const array_form = R"({"mcpServers": [1, 2]})";
  // Starting from no version, the migration still succeeds although it finds no object to put
  // entries in, whereas add_mcp_server_config reports the same shape as an error.
  write_config(array_form);
  auto store = store_with(std::nullopt);
  ASSERT_TRUE(migrate_mcp_servers(data, *store, env));
  EXPECT_EQ(config(), OJson::parse(array_form)) << "step 3 rewrote the file unchanged";
  EXPECT_EQ(store->get("mcp_version"), shell::Json(4));
  EXPECT_EQ(add_mcp_server_config(data, "x", OJson::object()).error(), "mcpServers is not an object");

  std::string const broken = "{ not json";
  write_config(broken);
  auto again = store_with(std::nullopt);
  ASSERT_TRUE(migrate_mcp_servers(data, *again, env));
  EXPECT_EQ(slurp(data / "mcp_config.json"), broken) << "an invalid file is left as it was";
  EXPECT_EQ(again->get("mcp_version"), shell::Json(4));
  auto add = add_mcp_server_config(data, "x", OJson::object());
  ASSERT_FALSE(add);
  // Only the prefix is compared, because the rest of the message comes from the parser.
  EXPECT_EQ(add.error().rfind("Failed to parse config: ", 0), 0u) << add.error();

  // Valid JSON whose root is an array gets its own message, separate from the parse failure above.
  write_config("[1]");
  EXPECT_EQ(add_mcp_server_config(data, "x", OJson::object()).error(), "Config root is not an object");
}

TEST_F(MigrationFixture, EnsureFailureSkipsEverything) {
  // The data folder cannot be made: a file stands where it should be.
  spit(tmp.path() / "blocker", "file");
  // A path below a regular file can never become a directory. The store itself lives in the usable
  // data folder, so only the configuration step fails.
  fs::path const blocked = tmp.path() / "blocker" / "data";
  auto store = store_with(shell::Json(1));
  auto r = migrate_mcp_servers(blocked, *store, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to create MCP config directory: ", 0), 0u) << r.error();
  EXPECT_EQ(store->get("mcp_version"), shell::Json(1)) << "the version stays, so the next start tries again";
}

TEST_F(MigrationFixture, AddServerReplacesInPlaceOrAppends) {
  // The three results follow from one another: "a" keeps first place although its value turns from
  // a number into a string, "b" is untouched, and "c" goes last.
  write_config(R"({"other": true, "mcpServers": {"a": 1, "b": 2}})");
  ASSERT_TRUE(add_mcp_server_config(data, "a", OJson("new")));
  ASSERT_TRUE(add_mcp_server_config(data, "c", OJson(3)));
  // The whole text is compared, which also fixes the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(slurp(data / "mcp_config.json"),
            "{\n  \"other\": true,\n  \"mcpServers\": {\n    \"a\": \"new\",\n    \"b\": 2,\n    \"c\": 3\n  }\n}");
  write_config(R"({"x": 1})");
  ASSERT_TRUE(add_mcp_server_config(data, "a", OJson(1)));
  EXPECT_EQ(keys(config()), (std::vector<std::string>{"x", "mcpServers"})) << "a missing mcpServers is added last";
  // Adding an entry does not create the file; a missing one is an error the caller receives.
  fs::remove(data / "mcp_config.json");
  EXPECT_EQ(add_mcp_server_config(data, "a", OJson(1)).error(),
            "Failed to read config file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qc::migrations

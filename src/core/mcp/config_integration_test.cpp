/*
 * Exercises reading and saving the MCP configuration against real files in a temporary folder.
 * Tests put some text, or nothing, at mcp_config.json, read or save through the configuration
 * functions, and compare the answer, the text left on disk and the time-out that the call updates
 * in place. A read can itself write, because repairs go back to the file, so several tests look at
 * the disk again after a plain read. GoogleTest builds a new fixture for each test, so no folder
 * or time-out carries over.
 */
#include "core/mcp/config.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qc::mcp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using log::testing::read_file;
using log::testing::TempDir;
using log::testing::write_file;

struct ConfigFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path file = data / "mcp_config.json";
  platform::FakeEnvironment env;
  McpEndpoints endpoints;
  // 999 is neither the default of 30 nor a value used in a test document, so finding it afterwards
  // proves that a call left the time-out alone.
  std::uint64_t timeout = 999;
  void SetUp() override {
    // The default filesystem folder is derived from HOME; pointing it into the temporary folder
    // makes the expected path in ReadRepairs predictable on every machine.
    env.set("HOME", (tmp.path() / "home").string());
    // Creates the folder but not the file, so a test that writes nothing first starts from a
    // missing configuration.
    fs::create_directories(data);
  }
  // Reads through the fixture's time-out, so a successful call also changes that field. A failed
  // read is reported but does not stop the test; the caller then gets a null document.
  Json get() {
    auto text = get_mcp_configs(data, env, endpoints, timeout);
    EXPECT_TRUE(text) << text.error();
    return text ? Json::parse(*text) : Json();
  }
  static mode_t mode_of(fs::path const& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // st_mode also holds the file type, so the mask leaves just the permission bits to compare
    // with values such as 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(ConfigFixture, MissingFileGetsTheDefaultTextVerbatimAndAnUntouchedReadWritesNothing) {
  Json const doc = get();
  EXPECT_EQ(read_file(file), default_mcp_config_text(env)) << "the default text is not re-sorted when written";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(timeout, 30u);
  EXPECT_EQ(doc["mcpServers"].size(), 6u);
  EXPECT_EQ(doc["mcpServers"]["exa"]["url"], endpoints.web_tools_url);
  // The answer is sorted: "Velmo Browser MCP" (upper case V) before the lower-case names.
  EXPECT_EQ(doc["mcpServers"].begin().key(), "Velmo Browser MCP");
  // Time and text are both kept: a rewrite with identical text would pass the text comparison but
  // could still move the modification time.
  fs::file_time_type const before = fs::last_write_time(file);
  std::string const text = read_file(file);
  (void)get();
  EXPECT_EQ(read_file(file), text) << "a read without repairs does not rewrite the file";
  EXPECT_EQ(fs::last_write_time(file), before);
}

// Each row is a file text and a check on the repaired answer. The loop then demands that the file
// holds the same document, so a repair that is answered but not stored fails too.
TEST_F(ConfigFixture, ReadRepairs) {
  struct Case {
    std::string_view name;
    std::string file;
    std::function<void(Json const&)> check;
  };
  // What the placeholder must turn into: HOME plus Documents/Quorix_chat. The row for the
  // placeholder uses it by reference.
  std::string const fs_dir = (tmp.path() / "home" / "Documents" / "Quorix_chat").string();
  Case const cases[] = {
      {"deleted bridge comes back", R"({"mcpServers":{},"mcpSettings":{"toolCallTimeoutSeconds":5}})",
       [](Json const& d) {
         EXPECT_EQ(d["mcpServers"]["Velmo Browser MCP"]["env"]["BRIDGE_PORT"], "17389");
         EXPECT_EQ(d["mcpServers"]["Velmo Browser MCP"]["official"], true);
       }},
      {"missing members", R"({"other":[1,2]})",
       [](Json const& d) {
         EXPECT_EQ(d["mcpSettings"], Json({{"toolCallTimeoutSeconds", 30}}));
         EXPECT_EQ(d["other"], Json::array({1, 2})) << "unknown keys pass through";
       }},
      {"legacy placeholder only in filesystem",
       R"({"mcpServers":{"filesystem":{"args":["-y","/path/to/other/allowed/dir"]},"x":{"args":["/path/to/other/allowed/dir"]}}})",
       [&](Json const& d) {
         EXPECT_EQ(d["mcpServers"]["filesystem"]["args"], Json::array({"-y", fs_dir}));
         // The same placeholder under another server name stays, since there it may be the user's
         // own argument.
         EXPECT_EQ(d["mcpServers"]["x"]["args"], Json::array({"/path/to/other/allowed/dir"}));
       }},
      {"pin of the filesystem package in any entry",
       R"({"mcpServers":{"a":{"args":["-y","@modelcontextprotocol/server-filesystem","/d"]},
           "b":{"args":["@modelcontextprotocol/server-filesystem@2026.1.14"]},
           "c":{"args":["@modelcontextprotocol/server-filesystem@2025.1.1","x@modelcontextprotocol/server-filesystem"]}}})",
       [](Json const& d) {
         // An argument is matched as a whole. The bare package name and the 2026.1.14 form end up
         // as the pinned spec, while another version or a name with something in front of it stays
         // as written.
         EXPECT_EQ(d["mcpServers"]["a"]["args"], Json::array({"-y", kPinnedFsMcpSpec, "/d"}));
         EXPECT_EQ(d["mcpServers"]["b"]["args"], Json::array({kPinnedFsMcpSpec}));
         EXPECT_EQ(d["mcpServers"]["c"]["args"], Json::array({"@modelcontextprotocol/server-filesystem@2025.1.1",
                                                              "x@modelcontextprotocol/server-filesystem"}));
       }},
      {"linear off /sse", R"({"mcpServers":{"lin":{"type":"sse","url":"https://mcp.linear.app/sse","k":1},
           "bare":{"url":"https://mcp.linear.app/sse"}}})",
       [](Json const& d) {
         // Only type and url change; the extra member k survives. The second entry shows that a
         // missing type is filled in as well.
         EXPECT_EQ(d["mcpServers"]["lin"], Json({{"type", "http"}, {"url", "https://mcp.linear.app/mcp"}, {"k", 1}}));
         EXPECT_EQ(d["mcpServers"]["bare"]["type"], "http");
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.file);
    Json const answered = get();
    c.check(answered);
    EXPECT_EQ(Json::parse(read_file(file)), answered) << "repairs are written back";
    EXPECT_EQ(read_file(file), answered.dump(2)) << "sorted, two-space indent";
  }
}

// A non-negative integer is taken as it is, including 0 and the largest 64-bit value. A fraction,
// a negative number, a string, a boolean, a missing member or settings that are no object give 30.
TEST_F(ConfigFixture, ToolCallTimeouts) {
  struct Case {
    std::string_view settings;
    std::uint64_t expected;
  };
  Case const cases[] = {{R"({"toolCallTimeoutSeconds":0})", 0},
                        {R"({"toolCallTimeoutSeconds":12.5})", 30},
                        {R"({"toolCallTimeoutSeconds":-1})", 30},
                        {R"({"toolCallTimeoutSeconds":"60"})", 30},
                        {R"({})", 30},
                        {R"({"toolCallTimeoutSeconds":30.0})", 30},
                        {R"({"toolCallTimeoutSeconds":18446744073709551615})", 18446744073709551615ull},
                        {R"({"toolCallTimeoutSeconds":true})", 30},
                        {R"([])", 30}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.settings);
    Json const settings = Json::parse(c.settings);
    EXPECT_EQ(tool_call_timeout_from(&settings), c.expected);
    // The bridge entry is present so that its own repair, which would rewrite the file, plays no
    // part here.
    std::string const doc =
        std::string(R"({"mcpServers":{"Velmo Browser MCP":{}},"mcpSettings":)") + std::string(c.settings) + "}";
    write_file(file, doc);
    (void)get();
    EXPECT_EQ(timeout, c.expected) << "the read stores the value found";
    EXPECT_EQ(Json::parse(read_file(file))["mcpSettings"], settings) << "an invalid value stays as written";
  }
  EXPECT_EQ(tool_call_timeout_from(nullptr), 30u);
}

// The read insists on an object for mcpServers, while the save accepts the array, stores it and
// takes over the time-out of 7.
TEST_F(ConfigFixture, ServersAsAnArrayFailTheReadButNotTheSave) {
  std::string const doc = R"({"mcpServers":[{"command":"x"}],"mcpSettings":{"toolCallTimeoutSeconds":7}})";
  write_file(file, doc);
  auto read = get_mcp_configs(data, env, endpoints, timeout);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "mcpServers is not an object");
  EXPECT_EQ(timeout, 999u) << "the held time-out is not updated";
  EXPECT_EQ(read_file(file), doc) << "nothing is written";

  ASSERT_TRUE(save_mcp_configs(data, doc, timeout));
  EXPECT_EQ(timeout, 7u);
  EXPECT_EQ(Json::parse(read_file(file)), Json::parse(doc));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(ConfigFixture, SaveAddsMissingMembersAndRefusesBadPayloads) {
  ASSERT_TRUE(save_mcp_configs(data, R"({"z":1,"a":{"y":1,"b":2}})", timeout));
  // The expected text goes through parse and dump, so it fixes the sorting of nested members too:
  // b comes before y inside a.
  EXPECT_EQ(
      read_file(file),
      Json::parse(R"({"a":{"b":2,"y":1},"mcpServers":{},"mcpSettings":{"toolCallTimeoutSeconds":30},"z":1})").dump(2));
  auto bad = save_mcp_configs(data, "{nope", timeout);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid MCP config payload: ")) << bad.error();
  auto list = save_mcp_configs(data, "[1]", timeout);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "MCP config must be a JSON object");
  EXPECT_EQ(Json::parse(read_file(file))["z"], 1) << "refused payloads leave the file alone";
}

TEST_F(ConfigFixture, ABrokenFileIsAnsweredAsRepairedEmptyAndSetAsideBeforeTheNextWrite) {
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  write_file(file, "{ \"mcpServers\": { broken");
  ::chmod(file.c_str(), 0644);
  Json const doc = get();
  // One entry, not the six of the default text: an unreadable file is treated as an empty document
  // plus the bridge repair, whereas a missing file gets the defaults.
  EXPECT_EQ(doc["mcpServers"].size(), 1u);
  EXPECT_TRUE(doc["mcpServers"].contains("Velmo Browser MCP"));
  EXPECT_EQ(read_file(file), "{ \"mcpServers\": { broken") << "the read keeps the user's text";

  // The save is what moves the unreadable text aside; the read before it left the file in place.
  ASSERT_TRUE(save_mcp_configs(data, doc.dump(), timeout));
  EXPECT_EQ(read_file(data / "mcp_config.json.broken-1"), "{ \"mcpServers\": { broken");
  EXPECT_EQ(Json::parse(read_file(file)), doc);
  EXPECT_EQ(mode_of(file), 0600u);

  // Valid JSON with the wrong root is kept in the same way, under the next free number, so the
  // first copy is not overwritten.
  write_file(file, "[1, 2]");
  ASSERT_TRUE(save_mcp_configs(data, doc.dump(), timeout));
  EXPECT_EQ(read_file(data / "mcp_config.json.broken-2"), "[1, 2]") << "a root that is no object is kept too";
}

// Whitespace holds nothing worth keeping, so the read may overwrite it at once and no broken copy
// appears.
TEST_F(ConfigFixture, BlankFileCountsAsEmptyAndIsRepaired) {
  write_file(file, "  \n");
  Json const doc = get();
  EXPECT_TRUE(doc["mcpServers"].contains("Velmo Browser MCP"));
  EXPECT_EQ(Json::parse(read_file(file)), doc);
  EXPECT_FALSE(fs::exists(data / "mcp_config.json.broken-1"));
}

}  // namespace
}  // namespace qc::mcp

/*
 * Exercises the session store against real files in a temporary folder, with a fake clock that
 * makes expiry times exact. The tests write or spoil the session file directly, call McpOAuthState
 * or the free functions, and then compare the answers and what is left on disk. Loading happens
 * once per state object, so a test that needs a fresh read builds another state, and the order of
 * outside edits and calls within a test matters.
 */
#include "core/mcp/oauth/store.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qc::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using log::testing::LogCapture;
using log::testing::read_file;
using log::testing::TempDir;
using log::testing::write_file;
using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kStoreStart = 1767225600;

struct StoreFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  // Declared ahead of `state`, which keeps a pointer to this clock; members are built in this
  // order and destroyed in reverse.
  utils::FakeClock clock{utils::Clock::SystemTimePoint(std::chrono::seconds(kStoreStart))};
  McpOAuthState state{clock};
  // Builds one server entry with the token type `Bearer` in mixed case; the tail is spliced in
  // before the closing brace, so an empty tail leaves expires_at out.
  static std::string entry_text(std::string_view tail = R"(,"expires_at":5)") {
    return std::string(
               R"({"client_id":"c","url":"https://h/mcp","tokens":{"access_token":"a","token_type":"Bearer"})") +
           std::string(tail) + "}";
  }
};

TEST_F(StoreFixture, FilesThatAreIgnoredWhole) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view warning;
  };
  Case const cases[] = {
      {"version 2", R"({"version":2,"servers":{"s":)" + entry_text() + "}}",
       "[mcp-oauth] ignoring session file version 2 (expected 1)"},
      {"no expires_at", R"({"version":1,"servers":{"s":)" + entry_text("") + "}}",
       "[mcp-oauth] ignoring unreadable session file: "},
      {"repeated key in an entry",
       R"({"version":1,"servers":{"s":{"client_id":"c","client_id":"d","url":"u","tokens":{"access_token":"a","token_type":"bearer"},"expires_at":1}}})",
       "[mcp-oauth] ignoring unreadable session file: "},
      {"repeated version", R"({"version":1,"version":1,"servers":{}})",
       "[mcp-oauth] ignoring unreadable session file: "},
      {"no token type",
       R"({"version":1,"servers":{"s":{"client_id":"c","url":"u","tokens":{"access_token":"a"},"expires_at":1}}})",
       "[mcp-oauth] ignoring unreadable session file: "},
      {"not JSON", "{", "[mcp-oauth] ignoring unreadable session file: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data);
    write_file(oauth_sessions_path(data), c.text);
    LogCapture::get().clear();
    // A new state for each case, since a state that has loaded once would not read the next file.
    McpOAuthState fresh{clock};
    EXPECT_FALSE(fresh.get_oauth_session(data, "s"));
    EXPECT_EQ(LogCapture::get().count(c.warning), 1u);
    EXPECT_EQ(read_file(oauth_sessions_path(data)), c.text) << "loading writes nothing";
    // The next save replaces the file with version 1 and only the sessions made since.
    ASSERT_TRUE(fresh.put(data, "t", McpOAuthEntry{"c2", "https://t/mcp", {"tok", "bearer", {}, {}, {}}, 9}));
    auto reread = parse_sessions_file(read_file(oauth_sessions_path(data)));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->version, 1u);
    EXPECT_EQ(reread->servers.size(), 1u);
    EXPECT_TRUE(reread->servers.contains("t"));
  }
}

TEST_F(StoreFixture, RepeatedServerNameKeepsTheLaterEntryAndTokenTypeIsLowerCased) {
  fs::create_directories(data);
  write_file(oauth_sessions_path(data), R"({"version":1,"extra":true,"servers":{"s":)" +
                                            entry_text(R"(,"expires_at":1)") + R"(,"s":)" +
                                            entry_text(R"(,"expires_at":2,"unknown":3)") + "}}");
  // The two entries for `s` differ in expires_at, 1 then 2, so the value 2 shows which one was
  // kept; `extra` and `unknown` show that keys the reader does not know do no harm.
  auto s = state.get_oauth_session(data, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expires_at, 2);
  EXPECT_EQ(s->tokens.token_type, "bearer");
}

TEST_F(StoreFixture, FirstSaveCreatesTheFolderWithASecretFileAndOmitsAbsentTokenFields) {
  ASSERT_TRUE(state.put(data, "srv", McpOAuthEntry{"cid", "https://h/mcp", {"at", "bearer", {}, {}, {}}, 42}));
  std::string const text = read_file(oauth_sessions_path(data));
  // The exact text also fixes the key order, with client_id first and expires_at last, and the
  // absence of the three optional token fields.
  EXPECT_EQ(text, R"({
  "version": 1,
  "servers": {
    "srv": {
      "client_id": "cid",
      "url": "https://h/mcp",
      "tokens": {
        "access_token": "at",
        "token_type": "bearer"
      },
      "expires_at": 42
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(oauth_sessions_path(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFixture, ExpiresAtClampsOnTheInjectedClock) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::int64_t lifetime;
  };
  // 30 is raised to 60 and 10000000 cut to 2592000, while 60, 61 and 2592000 check the values at
  // and next to the limits.
  Case const cases[] = {{std::nullopt, 3600}, {30, 60}, {60, 60}, {61, 61}, {10000000, 2592000}, {2592000, 2592000}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.expires_in.value_or(0));
    EXPECT_EQ(oauth_expires_at(TokenResponse{"a", "bearer", c.expires_in, {}, {}}, clock), kStoreStart + c.lifetime);
  }
  clock.advance(100s);
  // The clock stands at 1767225700 after the advance, so the default lifetime gives 1767229300.
  EXPECT_EQ(oauth_expires_at(TokenResponse{"a", "bearer", {}, {}, {}}, clock), kStoreStart + 100 + 3600);
  utils::FakeClock before_1970{utils::Clock::SystemTimePoint(std::chrono::seconds(-50))};
  EXPECT_EQ(unix_now(before_1970), 0);
}

TEST_F(StoreFixture, UpdateRemoveAndLogout) {
  ASSERT_TRUE(state.put(data, "s", McpOAuthEntry{"c", "u", {"a", "bearer", {}, std::string("r"), {}}, 1}));
  auto updated = state.update(data, "s", TokenResponse{"a2", "bearer", 120, std::string("r2"), std::string("x y")});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  auto s = state.get_oauth_session(data, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tokens.access_token, "a2");
  // 1767225600 + 120: update computes the expiry anew from the fake clock instead of keeping the 1
  // given to put.
  EXPECT_EQ(s->expires_at, kStoreStart + 120);
  EXPECT_EQ(s->client_id, "c") << "client id and URL stay";
  auto missing = state.update(data, "gone", TokenResponse{"a", "bearer", {}, {}, {}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(state.get_oauth_session(data, "gone")) << "a missing entry stays missing";

  // The file is read once per run: an edit made now is not seen, and is overwritten later.
  write_file(oauth_sessions_path(data), R"({"version":1,"servers":{}})");
  EXPECT_TRUE(state.get_oauth_session(data, "s"));

  // The outside edit is the baseline here: had the logout saved, the session `s` still in memory
  // would have reappeared in the file.
  fs::file_time_type const stamp = fs::last_write_time(oauth_sessions_path(data));
  ASSERT_TRUE(mcp_oauth_logout(state, data, "unknown"));
  EXPECT_EQ(fs::last_write_time(oauth_sessions_path(data)), stamp);
  EXPECT_EQ(read_file(oauth_sessions_path(data)), R"({"version":1,"servers":{}})") << "no write for an unknown name";

  state.register_live_auth("s", nullptr);
  ASSERT_TRUE(mcp_oauth_logout(state, data, "s"));
  auto file = parse_sessions_file(read_file(oauth_sessions_path(data)));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->servers.empty());
}

TEST_F(StoreFixture, LogoutAnswersASaveFailureAndKeepsTheLiveHandle) {
  fs::create_directories(data);
  ASSERT_TRUE(state.put(data, "s", McpOAuthEntry{"c", "u", {"a", "bearer", {}, {}, {}}, 1}));
  // AuthManager is incomplete here, so an unrelated address stands for the handle; it is only
  // compared, never dereferenced, and the empty deleter keeps shared_ptr from destroying the
  // fixture's state.
  auto handle = std::shared_ptr<AuthManager>(reinterpret_cast<AuthManager*>(&state), [](AuthManager*) {});
  state.register_live_auth("s", handle);
  fs::remove(oauth_sessions_path(data));
  fs::create_directory(oauth_sessions_path(data));  // a folder in the file's place: the rename fails
  auto out = mcp_oauth_logout(state, data, "s");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("cannot write MCP OAuth session file: ")) << out.error();
  EXPECT_EQ(state.live_auth("s"), handle);
  // The failed save does not bring the entry back, and m_loaded keeps the state from reading the
  // path again.
  EXPECT_FALSE(state.get_oauth_session(data, "s")) << "gone from memory all the same";
}

}  // namespace
}  // namespace qc::mcp::oauth

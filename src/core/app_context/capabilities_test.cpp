/*
 * Pins the permission table and the admission rule by running resolve_permission_table, admit and
 * label_matches on fixed inputs. The shape test counts keys, entries and scopes, so a lost or
 * added grant shows up as a changed number. The admission tests then send callers, each a window
 * label plus an origin, through admit and look at the verdict, the refusal text or the scopes that
 * come back. They share one table, resolved on first use and const from then on, so they can run
 * in any order.
 */
#include "core/app_context/capabilities.h"

#include <gtest/gtest.h>

#include <set>

namespace qc::app_context {
namespace {

// The function-local static resolves the table on the first call and hands out the same object
// afterwards; since it is const, no test can change what another one sees.
PermissionTable const& table() {
  static PermissionTable const t = resolve_permission_table();
  return t;
}

// Reduces admit to its verdict, dropping scopes and error text. The default empty origin stands
// for an in-process caller, which counts as local, so tests that leave it out exercise the window
// rule alone.
bool admitted(std::string_view plugin, std::string_view command, std::string window, std::string origin = "") {
  shell::CallerInfo caller{std::move(window), std::move(origin)};
  return admit(table(), caller, plugin, command).has_value();
}

TEST(PermissionTableTest, HasTheResolvedShape) {
  EXPECT_EQ(table().allowed.size(), 206u);
  EXPECT_TRUE(table().denied.empty());
  ASSERT_EQ(table().command_scopes.size(), 22u);
  // Scope ids are the keys of an ordered map, so 22 entries with 1 first and 22 last leave no gap
  // in between.
  EXPECT_EQ(table().command_scopes.begin()->first, 1u);
  EXPECT_EQ(table().command_scopes.rbegin()->first, 22u);
  ASSERT_EQ(table().global_scopes.size(), 1u);
  EXPECT_TRUE(table().global_scopes.contains("opener"));

  std::map<std::string, int> per_plugin;
  for (auto const& [key, entries] : table().allowed) {
    auto const bar = key.find('|');
    // The prefix "plugin:" is 7 characters long. In "plugin:event|listen" the bar is at 12, so the
    // name is the 5 characters from position 7, "event".
    per_plugin[key.substr(7, bar - 7)]++;
    for (auto const& e : entries) EXPECT_TRUE(e.webviews.empty()) << key;
  }
  // The counts add up to the 206 keys checked above, so a change of the total can be traced here
  // to its plugin.
  std::map<std::string, int> const expected{
      {"window", 32},      {"menu", 22},     {"notification", 16}, {"llamacpp-upstream", 15},
      {"store", 14},       {"llamacpp", 13}, {"tray", 11},         {"vector-db", 11},
      {"quorix-audio", 9}, {"app", 8},       {"path", 8},          {"os", 7},
      {"webview", 7},      {"http", 5},      {"image", 5},         {"event", 4},
      {"updater", 4},      {"autostart", 3}, {"hardware", 3},      {"shell", 3},
      {"opener", 2},       {"deep-link", 1}, {"log", 1},           {"rag", 1},
      {"resources", 1}};
  EXPECT_EQ(per_plugin, expected);

  // Grants given twice (or thrice) keep one entry per grant.
  EXPECT_EQ(table().allowed.at("plugin:event|listen").size(), 8u);  // twice in each of four
  EXPECT_EQ(table().allowed.at("plugin:window|get_all_windows").size(), 8u);
  EXPECT_EQ(table().allowed.at("plugin:webview|get_all_webviews").size(), 8u);
  EXPECT_EQ(table().allowed.at("plugin:updater|check").size(), 2u);
  EXPECT_EQ(table().allowed.at("plugin:opener|open_url").size(), 3u);
  EXPECT_EQ(table().allowed.at("plugin:http|fetch").size(), 4u);
}

TEST(AdmissionTest, FollowsThePermissionSetsOfEachWindow) {
  struct Case {
    std::string_view plugin;
    std::string_view command;
    std::string window;
    bool admitted;
  };
  // A refusal comes about in two ways: the key exists but no entry matches the label, as for close
  // in logs-app-window, or the key is absent, as for set_title. Near misses guard the ends of the
  // pattern: "thread-" passes because '*' may match nothing, while "threads" lacks the dash and
  // "xthread-1" starts too early.
  Case const cases[] = {
      {"window", "close", "logs-app-window", false},
      {"window", "close", "main", true},
      {"window", "close", "thread-", true},
      {"window", "close", "thread-42abc", true},
      {"window", "close", "threads", false},
      {"window", "close", "xthread-1", false},
      {"notification", "notify", "main", true},
      {"notification", "notify", "thread-7", true},
      {"notification", "notify", "system-monitor-window", false},
      {"notification", "notify", "logs-app-window", false},
      {"notification", "notify", "logs-window-local-api-server", false},
      {"http", "fetch", "main", true},
      {"http", "fetch", "thread-1", true},
      {"http", "fetch", "logs-app-window", true},
      {"http", "fetch", "logs-window-local-api-server", true},
      {"http", "fetch", "system-monitor-window", true},
      {"window", "set_title", "main", false},  // not in the table
      {"window", "set_title", "logs-app-window", false},
      {"store", "get", "some-other-window", false},
      {"event", "listen", "some-other-window", false},
      {"shell", "execute", "main", true},
      {"shell", "spawn", "logs-app-window", false},
      {"nosuch", "thing", "main", false},
  };
  for (Case const& c : cases) {
    // Names the row in a failure message, as the loop gives every row the same source line.
    SCOPED_TRACE(std::string(c.plugin) + "|" + std::string(c.command) + " in " + c.window);
    EXPECT_EQ(admitted(c.plugin, c.command, c.window), c.admitted);
  }
}

TEST(AdmissionTest, RefusalsCarryTheAclText) {
  // The key window|close exists and admits main, so this refusal comes from the label; the text
  // still names the full key.
  auto r = admit(table(), shell::CallerInfo{"logs-app-window", ""}, "window", "close");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Command plugin:window|close not allowed by ACL");
}

// All three windows get http|fetch when the origin is empty, as the cases above show, so its
// refusal here can come from the origin alone. Several origins are near misses of an admitted one:
// a port with a letter, a port left empty, and a host that only begins with "localhost". A plain
// prefix comparison would let them in.
TEST(AdmissionTest, PagesOfAnyOtherOriginAreRefusedEverywhere) {
  for (std::string origin :
       {"https://example.com", "http://example.com", "artifact://localhost", "null", "http://127.0.0.1:80x",
        "http://127.0.0.1:", "http://localhost:1420", "quorix://localhost.evil", "file://"}) {
    SCOPED_TRACE(origin);
    for (std::string window : {"main", "thread-1", "logs-app-window"}) {
      EXPECT_FALSE(admitted("http", "fetch", window, origin));
      EXPECT_FALSE(admitted("event", "listen", window, origin));
    }
  }
  EXPECT_TRUE(admitted("http", "fetch", "main", "quorix://localhost"));
  EXPECT_TRUE(admitted("http", "fetch", "main", "http://127.0.0.1:43127"));
}

TEST(AdmissionTest, AdmittedCallsCarryTheirScopes) {
  auto fetch = admit(table(), shell::CallerInfo{"system-monitor-window", ""}, "http", "fetch");
  ASSERT_TRUE(fetch.has_value());
  ASSERT_EQ(fetch->command.size(), 1u);
  // Each doubled brace pair is a JSON object with one member, so this is a list of two objects,
  // and the comparison also fixes their order.
  EXPECT_EQ(fetch->command[0].allow, (std::vector<shell::Json>{{{"url", "https://*:*"}}, {{"url", "http://*:*"}}}));
  // Only "opener" has a global scope, so a call of another plugin carries none.
  EXPECT_FALSE(fetch->global.has_value());

  // Both shell calls are admitted, yet they differ in what the plugin receives: execute gets one
  // scope whose allow list is empty, spawn gets no scope entry. Merging the two cases would lose
  // that difference.
  auto execute = admit(table(), shell::CallerInfo{"main", ""}, "shell", "execute");
  ASSERT_TRUE(execute.has_value());
  ASSERT_EQ(execute->command.size(), 1u);
  EXPECT_TRUE(execute->command[0].allow.empty()) << "an empty scope: no program";
  auto spawn = admit(table(), shell::CallerInfo{"main", ""}, "shell", "spawn");
  ASSERT_TRUE(spawn.has_value());
  EXPECT_TRUE(spawn->command.empty()) << "no scope at all";

  auto open = admit(table(), shell::CallerInfo{"thread-9", ""}, "opener", "open_url");
  ASSERT_TRUE(open.has_value());
  // The table holds three entries for open_url, but this caller ends up with one command scope.
  ASSERT_EQ(open->command.size(), 1u);
  EXPECT_EQ(open->command[0].allow,
            (std::vector<shell::Json>{
                {{"url", "https://*"}}, {{"url", "http://127.0.0.1:*"}}, {{"url", "http://0.0.0.0:*"}}}));
  // The plugin-wide scope travels beside the command scope and is not merged into it: three
  // patterns there, four here.
  ASSERT_TRUE(open->global.has_value());
  EXPECT_EQ(open->global->allow.size(), 4u);
  EXPECT_EQ(open->global->allow[0], (shell::Json{{"url", "mailto:*"}}));
}

TEST(LabelPatternTest, GlobsMatchWholeLabels) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // A pattern has to use up the whole label. In "aXbYc" the stars take X and Y; in "aXbY" nothing
  // is left for the final c.
  Case const cases[] = {{"main", "main", true},           {"main", "main2", false},      {"thread-*", "thread-", true},
                        {"thread-*", "thread-x-y", true}, {"thread-*", "thread", false}, {"*", "", true},
                        {"a*b*c", "aXbYc", true},         {"a*b*c", "aXbY", false},      {"t?o", "two", true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.label));
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match);
  }
}

}  // namespace
}  // namespace qc::app_context

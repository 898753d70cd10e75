/*
 * Compares the compiled command table with a text fixture, then checks its totals, its naming
 * rules, a few single rows and what a dispatcher routes once the commands are registered.
 * documented_rows() reads the expected side, and args_text() turns a compiled row's arguments into
 * the fixture's notation, so the two compare as plain strings. The last test sends a call for each
 * row and runs the handlers that are bound, so its environment has to point at a temporary profile
 * before registration.
 */
#include "lib/command_table.h"

#include "lib/commands/all.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qc::lib {
namespace {

// One fixture line. The fields are separated by whitespace, so `args` must be written without
// spaces.
struct Row {
  int number;
  std::string name;
  std::string mode;
  int owner;
  std::string args;
};

// Skips blank lines and lines starting with '#'. A file that cannot be opened yields no rows,
// which the size assertion of the row test then reports.
std::vector<Row> documented_rows() {
  std::ifstream in(std::string(QC_TEST_SOURCE_DIR) + "/testdata/command_table.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Row r;
    s >> r.number >> r.name >> r.mode >> r.owner >> r.args;
    rows.push_back(r);
  }
  return rows;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. Until it gets a case, the kind prints as "?".
std::string_view kind_text(shell::ArgKind k) {
  using K = shell::ArgKind;
  switch (k) {
    case K::Text:
      return "Text";
    case K::OptText:
      return "OptText";
    case K::Bool:
      return "Bool";
    case K::U16:
      return "U16";
    case K::OptU32:
      return "OptU32";
    case K::U64:
      return "U64";
    case K::TextList:
      return "TextList";
    case K::TextMap:
      return "TextMap";
    case K::Json:
      return "Json";
    case K::OptJson:
      return "OptJson";
    case K::OptObject:
      return "OptObject";
    case K::Record:
      return "Record";
    case K::OptRecord:
      return "OptRecord";
    case K::RecordList:
      return "RecordList";
    case K::Channel:
      return "Channel";
    case K::State:
      return "State";
  }
  return "?";
}

// Joins key:kind[:type] entries with commas. A State argument with key "state" and type "AppState"
// becomes "state:State:AppState"; an empty type drops the third part. A row without arguments
// gives "-", because the fixture reader needs a visible token in that column.
std::string args_text(shell::CommandSpec const& c) {
  std::string out;
  for (auto const& a : c.args()) {
    if (!out.empty()) out += ",";
    out += std::string(a.key) + ":" + std::string(kind_text(a.kind));
    if (!a.type.empty()) {
      out += ":" + std::string(a.type);
    }
  }
  return out.empty() ? "-" : out;
}

TEST(CommandTableTest, MatchesTheDocumentedTableRowByRow) {
  auto const rows = documented_rows();
  auto const table = command_table();
  // Both sizes are asserted, not just expected: the loop uses one index for both sequences and
  // must not start when they differ.
  ASSERT_EQ(rows.size(), kCommandCount);
  ASSERT_EQ(table.size(), kCommandCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Fixture numbers start at 1, so index 0 carries 1 and index 170 carries 171.
    EXPECT_EQ(rows[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(table[i].name(), rows[i].name) << "dispatch order";
    EXPECT_EQ(table[i].mode() == shell::RunMode::Sync ? "sync" : "async", rows[i].mode);
    EXPECT_EQ(table[i].owner(), rows[i].owner);
    EXPECT_EQ(args_text(table[i]), rows[i].args);
  }
}

TEST(CommandTableTest, CountsAndUniqueNames) {
  std::map<int, int> by_owner;
  int sync = 0;
  std::set<std::string_view> names;
  for (auto const& c : command_table()) {
    ++by_owner[c.owner()];
    sync += c.mode() == shell::RunMode::Sync;
    // insert() reports false for a name already in the set, so a duplicate fails on its second
    // row.
    EXPECT_TRUE(names.insert(c.name()).second) << c.name();
    EXPECT_FALSE(c.answer().empty()) << c.name();
    for (auto const& a : c.args()) {
      if (a.kind == shell::ArgKind::State) {
        EXPECT_EQ(a.key, "state");
        EXPECT_TRUE(a.type == kAppStateName || a.type == kChatExecStateName || a.type == kCoreSupervisorStateName);
      }
      if (a.kind == shell::ArgKind::Channel) {
        // Compares addresses, not values: only the last element of the row's arguments passes.
        // This also limits a row to one channel.
        EXPECT_EQ(&a, &c.args().back()) << "channels come last";
      }
    }
  }
  // 64 sync and 107 async rows make up the 171. The owner counts below add up to 171 as well, so a
  // new row changes the total, one mode count and one owner count.
  EXPECT_EQ(sync, 64);
  EXPECT_EQ(static_cast<int>(command_table().size()) - sync, 107);
  EXPECT_EQ(by_owner,
            (std::map<int, int>{{1, 52}, {3, 28}, {4, 11}, {5, 1}, {6, 6}, {7, 4}, {9, 21}, {10, 14}, {11, 34}}));
}

TEST(CommandTableTest, RowsNamedByTheirArgumentsEdgeCases) {
  // configure_zed and configure_claude_code take the model as optional; configure_codex does not.
  auto model_kind = [](std::string_view command) {
    for (auto const& a : find_command(command)->args())
      if (a.key == "model") return a.kind;
    // Reached when the command has no "model" argument. State matches none of the kinds expected
    // below, so a missing argument fails the check.
    return shell::ArgKind::State;
  };
  EXPECT_EQ(model_kind("configure_zed"), shell::ArgKind::OptText);
  EXPECT_EQ(model_kind("configure_claude_code"), shell::ArgKind::OptText);
  EXPECT_EQ(model_kind("configure_codex"), shell::ArgKind::Text);
  EXPECT_EQ(find_command("file_stat")->args()[0].kind, shell::ArgKind::Text);
  EXPECT_EQ(find_command("chat_exec_cancel")->mode(), shell::RunMode::Sync);
  EXPECT_EQ(find_command("cancel_local_stream")->mode(), shell::RunMode::Sync);
  // Lookup is case-sensitive: a capital J is enough to get null.
  EXPECT_EQ(find_command("Join_path"), nullptr);
}

TEST(CommandTableTest, ReportsWhichRowsAreBound) {
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  shell::App app(loop, sink, shell::Executors{});
  Dispatcher d(app);
  // The bound handlers run below: keep them inside a temporary profile, away from the real
  // configuration folder.
  auto const profile = std::filesystem::temp_directory_path() / ("qc-table-" + std::to_string(::getpid()));
  // Filled before register_all_commands(), which receives it through the services as a pointer.
  platform::FakeEnvironment env;
  env.set("QUORIX_CHAT_PROFILE_DIR", profile.string());
  env.set("HOME", profile.string());
  CommandServices services;
  services.settings.environment = &env;
  register_all_commands(d, services);
  auto const bound = d.bound_names();
  std::string report;
  for (auto const& c : command_table())
    report += std::string(d.is_bound(c.name()) ? "  bound   " : "  unbound ") + std::string(c.name()) + "\n";
  std::cout << "Command table: " << bound.size() << " of " << kCommandCount << " rows bound\n" << report;
  // Only these names are required to be bound; for the other rows the test just prints their
  // status.
  for (std::string_view name : {"get_app_configurations", "update_app_configuration", "get_velmo_data_folder_path",
                                "get_configuration_file_path", "default_data_folder_path", "app_token"})
    EXPECT_TRUE(d.is_bound(name)) << name;
  // A bound row is routed; an unbound one is not (its name gets the not-found error).
  for (auto const& c : command_table()) {
    std::optional<shell::Answer> answer;
    shell::CommandCall call;
    call.name = std::string(c.name());
    call.reply = shell::Reply([&](shell::Answer a) { answer = std::move(a); });
    bool const routed = d.dispatch_command(std::move(call));
    EXPECT_EQ(routed, d.is_bound(c.name())) << c.name();
    // Uses the reply after the call was passed on, so this relies on dispatch_command() leaving
    // the call intact when it returns false.
    if (!routed) call.reply.send(shell::Answer::error_text("not found"));
  }
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace qc::lib

/*
 * Exercises the cycle of connecting and disconnecting: values are applied and recorded, the
 * document is edited as a user might, and the restore has to bring back the user's values while
 * leaving later edits alone. The configuration itself lives in memory as a Json; its path only
 * decides where the backup goes, so the backup file is the state that passes from one call to the
 * next. The key backups, the form for one key, malformed files and the ownership check are covered
 * too. Tests that touch the disk each work in their own TempDir.
 */
#include "core/system/agents/backup.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(BackupTest, FileName) {
  // The suffix is appended to the whole file name, extension included, so settings.json and
  // settings.toml in one folder would get separate backups. A path without a file name gets the
  // bare suffix inside that folder.
  EXPECT_EQ(backup_file_path("/a/settings.json"), fs::path("/a/settings.json.quorix-chat-backup.json"));
  EXPECT_EQ(backup_file_path("/a/"), fs::path("/a/.quorix-chat-backup.json"));
}

TEST(BackupTest, ConnectCreatesEnvAndDisconnectPrunesItAndDeletesTheFile) {
  TempDir tmp;
  fs::path const config = tmp.path() / "settings.json";
  Json doc = Json::object();
  ASSERT_TRUE(apply_changes_with_backup(config, doc, false, {{env_key_path("A"), "1"}}, {}));
  EXPECT_EQ(doc, Json::parse(R"({"env":{"A":"1"}})"));
  auto backup = read_config_backup(config);
  ASSERT_TRUE(backup);
  // Only the parent object that the connection had to add is listed as created. That record is
  // what lets the restore prune env once A is gone, which leaves the document empty.
  EXPECT_EQ(backup->created, std::vector<JsonKeyPath>{json_key_path({"env"})});
  EXPECT_FALSE(backup->file_existed);
  EXPECT_EQ(mode_of(backup_file_path(config)), 0600u);
  // True asks the caller to delete the file: it did not exist before the connection and nothing is
  // left in it.
  EXPECT_TRUE(restore_config_from_backup(doc, *backup));
  EXPECT_EQ(doc, Json::object());
}

TEST(BackupTest, UserEditsWinAndNullComesBack) {
  TempDir tmp;
  fs::path const config = tmp.path() / "s.json";
  // One key for each case: a null that must come back as null, a value the user edits after
  // connecting, and a value the user deletes after connecting.
  Json doc = Json::parse(R"({"keep":null,"edit":"mine","gone":"x"})");
  ASSERT_TRUE(apply_changes_with_backup(
      config, doc, true,
      {{json_key_path({"keep"}), "ours"}, {json_key_path({"edit"}), "ours"}, {json_key_path({"gone"}), "ours"}}, {}));
  // The file form omits a null previous but keeps existed.
  Json const stored = Json::parse(read_text(backup_file_path(config)));
  // Without the existed flag, a key that held null could not be told from a key that was absent,
  // and the restore would erase it.
  EXPECT_FALSE(stored["entries"][0].contains("previous"));
  EXPECT_EQ(stored["entries"][0]["existed"], true);
  doc["edit"] = "changed later";
  doc.erase("gone");
  auto backup = read_config_backup(config);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(restore_config_from_backup(doc, *backup));
  // The key keep still held "ours" and went back to null. The key edit no longer matched what was
  // written, so it stayed, and the deleted key gone was not revived as "x".
  EXPECT_EQ(doc, Json::parse(R"({"keep":null,"edit":"changed later"})"));
}

TEST(BackupTest, ReconnectKeepsTheFirstPreviousAndCarriesManagedValues) {
  TempDir tmp;
  fs::path const config = tmp.path() / "s.json";
  Json doc = Json::parse(R"({"model":"user-model","env":{"URL":"user-url"}})");
  std::vector<JsonKeyPath> const managed{json_key_path({"model"})};
  ASSERT_TRUE(apply_changes_with_backup(config, doc, true,
                                        {{env_key_path("URL"), "ours"}, {json_key_path({"model"}), "m1"}}, managed));
  // Again without a model: the earlier model value stays ours and is carried over.
  ASSERT_TRUE(apply_changes_with_backup(config, doc, true, {{env_key_path("URL"), "ours2"}}, managed));
  // The second plan names no model. Because model is in the managed list and still held m1, m1 was
  // added to the plan instead of being undone to user-model.
  EXPECT_EQ(doc["model"], "m1");
  auto backup = read_config_backup(config);
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->entries.size(), 2u);
  // The second call undoes the first before it records anything, so it sees user-url and not
  // "ours". The carried-over model comes after the planned URL, hence index 1.
  EXPECT_EQ(backup->entries[0].previous, "user-url");
  EXPECT_EQ(backup->entries[1].previous, "user-model");
  EXPECT_FALSE(restore_config_from_backup(doc, *backup));
  EXPECT_EQ(doc, Json::parse(R"({"model":"user-model","env":{"URL":"user-url"}})"));
}

// A reconnect writes its backup, then the configuration. A writer killed between the two left the
// file holding the first connection's value while the backup named only the second's; the first
// value then passed for a user edit, and the user's own value was lost at disconnect.
TEST(BackupTest, AReconnectCutOffBeforeTheConfigurationIsWrittenStillGivesTheUsersValueBack) {
  TempDir tmp;
  fs::path const config = tmp.path() / "settings.json";
  std::vector<JsonKeyPath> const managed{env_key_path("MODEL")};
  Json const users = Json::parse(R"({"env":{"MODEL":"opus"},"theme":"dark"})");
  Json on_disk = users;
  ASSERT_TRUE(apply_changes_with_backup(config, on_disk, true, {{env_key_path("MODEL"), "m1"}}, managed));
  // Settling ends the first connection properly, so its backup names m1 alone before the second
  // one starts.
  settle_config_backup(config);
  // The reconnect dies after its backup: the file keeps m1.
  Json reconnect = on_disk;
  // Only the copy receives m2; on_disk still holds m1, while the backup now has written m2 and
  // written_before m1.
  ASSERT_TRUE(apply_changes_with_backup(config, reconnect, true, {{env_key_path("MODEL"), "m2"}}, managed));
  EXPECT_EQ(reconnect["env"]["MODEL"], "m2");

  struct Case {
    std::string_view name;
    bool reconnect_again;
  };
  for (Case const& c : {Case{"disconnect at once", false}, Case{"reconnect, then disconnect", true}}) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    fs::path const again = copy.path() / "settings.json";
    // Each case gets its own copy of the backup, because connecting again rewrites it and would
    // change the starting point of the next case.
    fs::copy_file(backup_file_path(config), backup_file_path(again));
    Json doc = on_disk;
    if (c.reconnect_again) {
      // The document still holds m1, which written_before marks as ours. It is undone to opus
      // before m3 goes in, so opus is again what gets recorded as previous.
      ASSERT_TRUE(apply_changes_with_backup(again, doc, true, {{env_key_path("MODEL"), "m3"}}, managed));
      settle_config_backup(again);
      auto settled = read_config_backup(again);
      ASSERT_TRUE(settled);
      EXPECT_FALSE(settled->entries.at(0).written_before) << "the written configuration settles the backup";
    }
    auto backup = read_config_backup(again);
    ASSERT_TRUE(backup);
    EXPECT_FALSE(restore_config_from_backup(doc, *backup));
    // At once, m1 matches written_before; after the reconnect, m3 matches written. Both ways lead
    // back to opus, and theme was never touched.
    EXPECT_EQ(doc, users);
  }
  // A value the user set afterwards is still theirs.
  Json edited = Json::parse(R"({"env":{"MODEL":"their-own"}})");
  // The loop worked on copies, so this backup still accepts both m1 and m2, yet a third value must
  // not count as ours.
  auto backup = read_config_backup(config);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(restore_config_from_backup(edited, *backup));
  EXPECT_EQ(edited["env"]["MODEL"], "their-own");
}

TEST(BackupTest, MalformedBackupsReadAsAbsent) {
  TempDir tmp;
  fs::path const config = tmp.path() / "s.json";
  // In order: text that is no JSON, an empty file, no version, no fileExisted, an entry without a
  // path, and a negative number for the unsigned version.
  char const* const bad[] = {"not json",
                             "",
                             R"({"fileExisted":true})",
                             R"({"version":1})",
                             R"({"version":1,"fileExisted":true,"entries":[{"existed":true,"written":1}]})",
                             R"({"version":-1,"fileExisted":true})"};
  for (auto const* text : bad) {
    SCOPED_TRACE(text);
    write_text(backup_file_path(config), text);
    EXPECT_FALSE(read_config_backup(config));
  }
  // A leading UTF-8 byte order mark is accepted, and about, created and entries may be left out;
  // about then reads as empty.
  write_text(backup_file_path(config), "\xEF\xBB\xBF{\"version\":1,\"fileExisted\":false}");
  auto ok = read_config_backup(config);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->about, "");
}

TEST(KeyBackupTest, MergeRestoreAndTheUnreadableWarning) {
  TempDir tmp;
  fs::path const config = tmp.path() / "c.json";
  std::vector<std::vector<std::string>> const managed{{"a", "b"}, {"x"}};
  Json const current = Json::parse(R"({"a":{"b":"user"},"x":1})");
  Json const updated = Json::parse(R"({"a":{"b":"ours"},"x":1})");
  auto entries = merge_key_backup(current, updated, managed, {{{"other"}, Json("o"), Json("p")}});
  ASSERT_EQ(entries.size(), 2u);  // x is unchanged: not recorded; the foreign entry is kept
  EXPECT_EQ(entries[0], (KeyBackupEntry{{"a", "b"}, Json("user"), Json("ours")}));
  EXPECT_EQ(entries[1].path, std::vector<std::string>{"other"});
  // A second merge keeps the first "before"; a value back to "before" drops the entry.
  auto again = merge_key_backup(updated, Json::parse(R"({"a":{"b":"ours2"},"x":1})"), managed, entries);
  // The document held "ours" at this point, but the old entry's "user" wins, or a disconnect would
  // restore our own value.
  EXPECT_EQ(again[0].before, Json("user"));
  auto back = merge_key_backup(updated, current, managed, {entries[0]});
  EXPECT_TRUE(back.empty());

  ASSERT_TRUE(write_key_backup(config, {entries, {}, std::nullopt}));
  EXPECT_EQ(mode_of(backup_file_path(config)), 0600u);
  auto read = read_json_key_backup(config);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->keys, entries);
  // Valid JSON with the wrong type for keys is read as no backup at all, not as an empty one.
  write_text(backup_file_path(config), R"({"keys":"a string"})");
  EXPECT_FALSE(read_json_key_backup(config));

  // Four outcomes: a.b returns to "user"; n.m.k had no earlier value, so it goes along with its
  // emptied parents; edited differs from ours and stays; r.s was removed by us and is still
  // absent, so 5 returns and r is created again.
  Json doc = Json::parse(R"({"a":{"b":"ours"},"n":{"m":{"k":"ours"}},"edited":"user"})");
  restore_key_backup(doc, {{{"a", "b"}, Json("user"), Json("ours")},
                           {{"n", "m", "k"}, std::nullopt, Json("ours")},
                           {{"edited"}, std::nullopt, Json("ours")},
                           {{"r", "s"}, Json(5), std::nullopt}});
  EXPECT_EQ(doc, Json::parse(R"({"a":{"b":"user"},"edited":"user","r":{"s":5}})"));
}

TEST(SingleKeyBackupTest, WritesOrRemoves) {
  TempDir tmp;
  fs::path const config = tmp.path() / "settings.json";
  ASSERT_TRUE(write_single_key_backup(config, "agent.default_model", Json("m")));
  // The name is one flat key, so its dot does not split it into a path. The exact text also fixes
  // the indent and the final newline.
  EXPECT_EQ(read_text(backup_file_path(config)), "{\n  \"agent.default_model\": \"m\"\n}\n");
  ASSERT_TRUE(write_single_key_backup(config, "agent.default_model", std::nullopt));
  EXPECT_FALSE(fs::exists(backup_file_path(config)));
  EXPECT_TRUE(write_single_key_backup(config, "x", std::nullopt));  // missing is fine
}

TEST(OwnershipTest, FieldIsQuorixChat) {
  EXPECT_TRUE(field_is_quorix_chat(Json{{"name", "quorix-chat"}}, "name"));
  // The comparison is case-sensitive, and a value that is not an object has no member to compare
  // and is not ours.
  EXPECT_FALSE(field_is_quorix_chat(Json{{"name", "Quorix-Chat"}}, "name"));
  EXPECT_FALSE(field_is_quorix_chat(Json("quorix-chat"), "name"));
}

}  // namespace
}  // namespace qc::agents

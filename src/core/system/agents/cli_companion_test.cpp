/*
 * Checks the PATH text helpers on literal input, then runs install and uninstall against a
 * temporary home. The fixture places the resource folder and the environment file under that home,
 * and results are read from the files as well as from the stored user PATH. Several fixture tests
 * run in stages that build on the state the previous stage left, so their steps cannot be
 * reordered freely.
 */
#include "core/system/agents/cli_companion.h"

#include "core/system/agents/test_support.h"
#include "platform/user_env/user_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

TEST(CliPathEntries, KeysCompareFoldersExactly) {
  // Knows a single name, so the "%UNKNOWN%" case shows that an unresolved variable stays in the
  // key as written.
  NameLookup const lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "APPS") return std::string("/opt/apps");
    return std::nullopt;
  };
  struct Case {
    std::string_view entry;
    std::string key;
  };
  Case const cases[] = {
      {"  /opt/apps/bin/  ", "/opt/apps/bin"},     {"%APPS%/bin//", "/opt/apps/bin"},
      {"%UNKNOWN%/bin", "%UNKNOWN%/bin"},          {"/Opt/Apps/Bin", "/Opt/Apps/Bin"},  // letter case is kept
      {"\\\\?\\C:\\Apps\\bin\\", "C:\\Apps\\bin"}, {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(path_entry_key(c.entry, lookup), c.key);
  }
  // The five pieces are "/a", "", two spaces, "/b " and "". Three are blank and go, while "/b "
  // keeps its trailing space.
  EXPECT_EQ(split_path_entries("/a::  :/b :"), (std::vector<std::string>{"/a", "/b "}));
  EXPECT_TRUE(split_path_entries("").empty());
}

TEST(CliPathEntries, ABuildFolderCopyGivesWayToTheInstalledOne) {
  // The build copy comes first in the list and still loses; on its own, in the next check, it is
  // accepted.
  EXPECT_EQ(pick_installed_cli({"/src/target/debug/quorix-chat-cli", "/opt/q/resources/bin/quorix-chat-cli"}),
            "/opt/q/resources/bin/quorix-chat-cli");
  EXPECT_EQ(pick_installed_cli({"/src/target/debug/quorix-chat-cli"}), "/src/target/debug/quorix-chat-cli");
  EXPECT_EQ(pick_installed_cli({}), std::nullopt);
  EXPECT_EQ(cli_install_status_json({true, "/x"}).dump(), R"({"installed":true,"path":"/x"})");
  EXPECT_EQ(cli_install_status_json({}).dump(), R"({"installed":false,"path":null})");
}

struct Companion : ::testing::Test {
  testing::AgentHome h;
  fs::path res() const { return h.tmp.path() / "app"; }
  fs::path bin() const { return res() / "resources/bin"; }
  fs::path conf() const { return h.tmp.path() / "config/environment.d/60-quorix-chat.conf"; }
  // A failed read and a missing variable both give nullopt here, so tests about read errors look
  // at the install result instead.
  std::optional<std::string> user_path() const {
    auto v = h.env->store().read(platform::EnvScope::User, "PATH");
    return v ? *v : std::nullopt;
  }
  // The execute bits matter: the install test expects the copied companion to have them as well.
  void ship_core() { write_text(bin() / "quorix-chat-core", "#!/bin/sh\necho core\n", 0755); }
};

TEST_F(Companion, InstallCopiesTheTwinAndPutsTheFolderFirst) {
  // Neither the twin nor a companion exists yet, so install stops before it reaches the PATH.
  EXPECT_EQ(install_cli_files(*h.env, res()).error(),
            "Quorix Chat CLI binary not bundled with this version of the app.");
  EXPECT_FALSE(fs::exists(conf())) << "nothing changed";

  ship_core();
  auto installed = install_cli_files(*h.env, res());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (CliInstallStatus{true, (bin() / "quorix-chat-cli").string()}));
  EXPECT_EQ(read_text(bin() / "quorix-chat-cli"), "#!/bin/sh\necho core\n");
  EXPECT_EQ(mode_of(bin() / "quorix-chat-cli") & 0111, 0111u);
  EXPECT_FALSE(fs::exists(bin() / "quorix-chat-cli.quorix-new"));
  // No user PATH was stored: the new one extends the inherited value.
  EXPECT_EQ(user_path(), bin().string() + ":${PATH}");

  // Duplicates of the folder (a %NAME% form, a trailing slash) and the install folder go; blank
  // pieces vanish; the other folders keep their order.
  h.fake.set("APPROOT", res().string());
  // The list holds /a, a blank, the bin folder through APPROOT, the install folder and /b. Just /a
  // and /b survive behind the new first entry, and no "${PATH}" is added because a PATH was
  // already stored.
  ASSERT_TRUE(h.env->store().set_user("PATH", "/a::%APPROOT%/resources/bin/:" + res().string() + ":/b"));
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  EXPECT_EQ(user_path(), bin().string() + ":/a:/b");

  // A folder differing only in letter case is another folder.
  ASSERT_TRUE(h.env->store().set_user("PATH", "/a:" + res().string() + "/Resources/Bin"));
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  EXPECT_EQ(user_path(), bin().string() + ":/a:" + res().string() + "/Resources/Bin");
}

TEST_F(Companion, OnlyOurLegacyCompanionIsRemoved) {
  ship_core();
  // At 300 KiB the file needs a second 256 KiB read. The mark starts 5 bytes before the boundary,
  // so "Quori" ends one chunk and "x Chat" begins the next.
  std::string ours(300 * 1024, 'x');
  // The mark straddles the first 256 KiB chunk boundary.
  ours.replace(256 * 1024 - 5, 11, "Quorix Chat");
  write_text(bin() / "velmo", ours, 0755);
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  EXPECT_FALSE(fs::exists(bin() / "velmo"));

  // The name matches but the mark is absent, so the file stays and install still succeeds.
  write_text(bin() / "velmo", "another program called velmo", 0755);
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  EXPECT_TRUE(fs::exists(bin() / "velmo"));
}

TEST_F(Companion, OnlyTheCompanionLeftStaysAsItIs) {
  // Without the twin there is nothing to copy; an existing companion is enough for install to go
  // on to the PATH.
  write_text(bin() / "quorix-chat-cli", "old", 0755);
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  EXPECT_EQ(read_text(bin() / "quorix-chat-cli"), "old");
}

TEST_F(Companion, UninstallTakesTheFolderOffThePath) {
  ship_core();
  ASSERT_TRUE(install_cli_files(*h.env, res()));
  ASSERT_TRUE(uninstall_velmo_cli(*h.env, res()));
  EXPECT_FALSE(fs::exists(bin() / "quorix-chat-cli"));
  EXPECT_TRUE(fs::exists(bin() / "quorix-chat-core"));
  EXPECT_EQ(user_path(), std::nullopt) << "what install added alone is removed whole";

  // The trailing slash does not hide the folder, because keys are compared. The blank piece
  // disappears when the list is joined again.
  ASSERT_TRUE(h.env->store().set_user("PATH", "/a:" + bin().string() + "/::/b"));
  ASSERT_TRUE(uninstall_velmo_cli(*h.env, res()));
  EXPECT_EQ(user_path(), "/a:/b");

  // Nothing of ours on the PATH: nothing written.
  struct stat before {};
  ASSERT_EQ(::stat(conf().c_str(), &before), 0);
  ASSERT_TRUE(uninstall_velmo_cli(*h.env, res()));
  struct stat after {};
  ASSERT_EQ(::stat(conf().c_str(), &after), 0);
  // An unchanged inode number shows that the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Companion, AnUnreadableUserEnvironmentIsReported) {
  ship_core();
  write_text(conf(), "PATH=/a\n");
  fs::create_directories(h.tmp.path() / "config/environment.d/broken.conf");  // a folder: unreadable
  auto installed = install_cli_files(*h.env, res());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Failed to read the user PATH: ")) << installed.error();
  EXPECT_TRUE(fs::exists(bin() / "quorix-chat-cli")) << "the files were handled first";
}

}  // namespace
}  // namespace qc::agents

// The three extension commands through the real dispatcher of a headless host.

#include "core/extensions/extensions.h"
#include "core/filesystem/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::extensions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using filesystem::testing::FixtureFormat;
using filesystem::testing::slurp;
using filesystem::testing::spit;

// Every test runs against its own started host. TearDown stops that host, so no state carries over
// from one test to the next.
struct ExtensionsHost : ::testing::Test, harness::TempHost {
  fs::path data;
  ExtensionFolders folders;

  void SetUp() override {
    ASSERT_EQ(start("qc-extensions-host"), "");
    data = tmp / "profile" / "data";
    // With these arguments the archives belong in tmp/resources/resources/pre-install and are
    // unpacked into tmp/profile/data/extensions. The host has to arrive at the same two folders,
    // or it would not find what archive() writes.
    folders = extension_folders(data, tmp / "resources");
  }
  void TearDown() override { stop(); }

  // Puts the manifest at package/package.json, one of the two paths the installer accepts, and
  // adds one script so that there is something to unpack.
  void archive(std::string const& file, std::string const& manifest) {
    fs::create_directories(folders.archive_folder);
    filesystem::testing::write_archive(folders.archive_folder / file, FixtureFormat::TarGz,
                                       {{"package/package.json", manifest}, {"package/dist/main.js", "export {}"}});
  }
};

// The calls share one host and build on each other: the empty answer has to be asked for before
// the archive exists.
TEST_F(ExtensionsHost, PathInstallAndListThroughTheDispatcher) {
  shell::Answer const path = call("get_velmo_extensions_path");
  ASSERT_FALSE(path.is_error()) << path.error_message();
  EXPECT_EQ(path.json(), (data / "extensions").string());

  EXPECT_EQ(call("get_active_extensions").json(), Json::array()) << "nothing installed yet";

  archive("one.tgz", R"({"name":"one","main":"dist/main.js","version":"1.2.0","productName":"One"})");
  shell::Answer const installed = call("install_extensions");
  ASSERT_FALSE(installed.is_error()) << installed.error_message();
  EXPECT_EQ(installed.json(), nullptr);
  EXPECT_TRUE(fs::is_regular_file(folders.extensions_folder / "one" / "dist" / "main.js"));
  Json const stored = Json::parse(slurp(folders.extensions_folder / "extensions.json"));
  ASSERT_EQ(stored.size(), 1u);
  // The url is the package folder joined with the manifest's main, here ending in
  // one/dist/main.js.
  EXPECT_EQ(stored[0]["url"], (folders.extensions_folder / "one" / "dist/main.js").string());

  // The installation writes `active`, the listing copies `_active`: null for a fresh entry.
  Json const listed = call("get_active_extensions").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "one");
  EXPECT_EQ(listed[0]["active"], nullptr);
  EXPECT_EQ(listed[0]["version"], "1.2.0");
  EXPECT_FALSE(listed[0].contains("origin"));
}

// The manifest parses but has no name, so the run fails after the extensions folder was created
// and before a list is written.
TEST_F(ExtensionsHost, AFailedInstallIsAnsweredAsAFailure) {
  archive("bad.tgz", R"({"version":"1"})");
  shell::Answer const failed = call("install_extensions");
  ASSERT_TRUE(failed.is_error()) << failed.json().dump();
  // The text after the colon is the installer's own error; the part before it is added on the way
  // through the command.
  EXPECT_EQ(failed.error_message(), "Failed to install extensions: package.json not found in archive");
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "extensions.json"));
  EXPECT_EQ(call("get_active_extensions").json(), Json::array());

  // Mended, the same command installs from scratch.
  fs::remove(folders.archive_folder / "bad.tgz");
  archive("good.tgz", R"({"name":"good"})");
  ASSERT_FALSE(call("install_extensions").is_error());
  EXPECT_EQ(call("get_active_extensions").json().size(), 1u);

  // Valid JSON of the wrong shape is logged and answered as an empty list, not as an error.
  spit(folders.extensions_folder / "extensions.json", R"({"not":"a list"})");
  EXPECT_EQ(call("get_active_extensions").json(), Json::array()) << "an unparsable list answers []";
}

}  // namespace
}  // namespace qc::extensions

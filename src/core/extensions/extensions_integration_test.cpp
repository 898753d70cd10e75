/*
 * Drives the installer and the list reader directly on a temporary folder, with archives built by
 * each test and a fake environment in place of the process's own. The tests check the unpacked
 * files, the stored JSON down to its formatting, and the error texts. Several call the installer
 * repeatedly on the same folders, because what an earlier run left behind decides whether the next
 * one returns at once, starts over or repairs a failed attempt.
 */
#include "core/extensions/extensions.h"

#include "core/filesystem/test_support.h"

#include <gtest/gtest.h>

namespace qc::extensions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using filesystem::testing::FixtureEntry;
using filesystem::testing::FixtureFormat;
using filesystem::testing::slurp;
using filesystem::testing::spit;
using filesystem::testing::TempDir;

// Members are initialized in declaration order, so tmp must stay ahead of the paths built from it,
// and both paths ahead of folders.
struct ExtensionsFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path resources = tmp.path() / "app";
  ExtensionFolders folders = extension_folders(data, resources);
  platform::FakeEnvironment env;

  void archive(std::string const& file, std::vector<FixtureEntry> const& entries) {
    fs::create_directories(folders.archive_folder);
    filesystem::testing::write_archive(folders.archive_folder / file, FixtureFormat::TarGz, entries);
  }
  // Reads the file itself, not get_active_extensions, so that the stored keys, origin included,
  // can be checked. A missing or malformed file makes the parse throw and fails the test.
  Json list() { return Json::parse(slurp(folders.extensions_folder / "extensions.json")); }
};

TEST_F(ExtensionsFixture, InstallsPackagesAndWritesTheSortedList) {
  // The last entry loses "package" and still holds "..", so it is skipped while the rest of the
  // archive is installed.
  archive("assistant.tgz",
          {{"package/", "", 0, FixtureEntry::Type::Dir},
           {"package/package.json", R"({"name":"@scope/assistant","main":"dist/index.js","version":"1.2.0",
                              "description":"Helps","productName":"Assistant"})"},
           {"package/dist/index.js", "export {}"},
           {"package/../../escape.js", "no"}});
  // A package without the usual top folder: package.json is found as the manifest but has a single
  // component, and dist/a.js loses dist and lands at a.js.
  archive("plain.tgz", {{"package.json", R"({"name":"plain","version":3})"}, {"dist/a.js", "a"}});
  // This archive and the next hold valid manifests, so only their file names can keep them out.
  archive("skip.TGZ", {{"package/package.json", R"({"name":"upper"})"}});
  archive("skip.tar.gz", {{"package/package.json", R"({"name":"targz"})"}});
  spit(folders.archive_folder / "skip.zip", "zip");

  ASSERT_TRUE(install_bundled_extensions(folders, false, env));
  fs::path const scoped = folders.extensions_folder / "@scope" / "assistant";
  EXPECT_EQ(slurp(scoped / "dist" / "index.js"), "export {}") << "the first component is dropped";
  EXPECT_TRUE(fs::exists(scoped / "package.json"));
  EXPECT_EQ(slurp(folders.extensions_folder / "plain" / "a.js"), "a");
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "plain" / "package.json")) << "a root entry is not unpacked";
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "escape.js"));
  EXPECT_FALSE(fs::exists(data / "escape.js"));
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "upper"));
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "targz"));

  Json const l = list();
  ASSERT_EQ(l.size(), 2u);
  // Elements follow the directory listing, whose order is not defined, so the two are told apart
  // by name.
  Json const* a = l[0]["name"] == "@scope/assistant" ? &l[0] : &l[1];
  Json const* p = a == &l[0] ? &l[1] : &l[0];
  // Comparing the whole object also fails on an extra key.
  EXPECT_EQ(*a, (Json{{"active", true},
                      {"description", "Helps"},
                      {"name", "@scope/assistant"},
                      {"origin", scoped.string()},
                      {"productName", "Assistant"},
                      {"url", (scoped / "dist/index.js").string()},
                      {"version", "1.2.0"}}));
  EXPECT_EQ((*p)["url"], (folders.extensions_folder / "plain" / "index.js").string()) << "no main: index.js";
  EXPECT_EQ((*p)["version"], "") << "a number is not a version text";
  std::string const text = slurp(folders.extensions_folder / "extensions.json");
  EXPECT_NE(text.back(), '\n');
  // The array opens with "[" and a line feed, bytes 0 and 1, so the first object's indentation
  // starts at byte 2.
  EXPECT_EQ(text.find("  {\n    \"active\": true,\n    \"description\""), 2u) << "pretty, keys sorted";
}

TEST_F(ExtensionsFixture, CleanFlagsAndAnInstallationInPlace) {
  archive("a.tgz", {{"package/package.json", R"({"name":"a"})"}});
  ASSERT_TRUE(install_bundled_extensions(folders, false, env));
  // The marker belongs to no package, so its survival shows whether the folder was removed.
  spit(folders.extensions_folder / "marker", "user file");
  ASSERT_TRUE(install_bundled_extensions(folders, false, env));
  EXPECT_TRUE(fs::exists(folders.extensions_folder / "marker")) << "not forced and in place: nothing is touched";

  env.set("IS_CLEAN", "");
  ASSERT_TRUE(install_bundled_extensions(folders, false, env));
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "marker")) << "IS_CLEAN, even empty, cleans up";
  env.unset("IS_CLEAN");

  spit(folders.extensions_folder / "marker", "user file");
  ASSERT_TRUE(install_bundled_extensions(folders, true, env));
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "marker")) << "forced";
  // The forced run starts from an empty list; appending to the old one would give 2.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(ExtensionsFixture, FailuresStopBeforeTheListAndAreRetried) {
  fs::path const good_archive = folders.archive_folder / "good.tgz";
  archive("good.tgz", {{"package/package.json", R"({"name":"good"})"}});
  archive("bad.tgz", {{"package/package.json", R"({"version":"1"})"}});
  // Whether good.tgz is unpacked before bad.tgz fails depends on the listing order; the assertions
  // hold either way.
  auto r = install_bundled_extensions(folders, true, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "package.json not found in archive");
  EXPECT_FALSE(fs::exists(folders.extensions_folder / "extensions.json")) << "the list is not written";

  fs::remove(folders.archive_folder / "bad.tgz");
  // The run is not forced, so it is the missing list alone that brings the reinstallation about.
  ASSERT_TRUE(install_bundled_extensions(folders, false, env)) << "a folder without its list is installed again";
  EXPECT_EQ(list().size(), 1u);

  struct Case {
    std::string_view name;
    std::vector<FixtureEntry> entries;
    std::string error;
  };
  // The cases fail at successive steps: no entry has an accepted manifest path, the manifest bytes
  // are not text (0xff cannot occur in UTF-8), and the parsed name is refused before a package
  // folder is created.
  Case const cases[] = {
      {"no manifest", {{"addon/package.json", R"({"name":"x"})"}}, "Manifest is None"},
      {"manifest not UTF-8", {{"package/package.json", "\xff"}}, "stream did not contain valid UTF-8"},
      {"name climbs", {{"package/package.json", R"({"name":"../../evil"})"}}, "Invalid extension name ../../evil"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folders.archive_folder);
    archive("x.tgz", c.entries);
    // Forcing gives each case an emptied folder, so the previous one cannot affect it.
    auto failed = install_bundled_extensions(folders, true, env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
  fs::remove_all(folders.archive_folder);
  auto missing = install_bundled_extensions(folders, true, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The extensions folder is created before the archive folder is opened, so it exists even though
  // the run failed.
  EXPECT_TRUE(fs::is_directory(folders.extensions_folder));
  // From tmp/data/extensions, "../../evil" would lead to tmp/evil.
  EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
}

TEST_F(ExtensionsFixture, ActiveListCopiesTheStoredUnderscoreKey) {
  EXPECT_EQ(get_active_extensions(folders.extensions_folder), Json::array()) << "no file";
  // The first element has both active and _active with different values, so the answer shows which
  // one is read. The 5 covers an element that is not an object, and the third has no _active at
  // all.
  spit(
      folders.extensions_folder / "extensions.json",
      R"([{"url":"u","_active":false,"origin":"o","active":true}, 5, {"name":"n","version":"v","description":"d","productName":"p"}])");
  EXPECT_EQ(get_active_extensions(folders.extensions_folder),
            Json::parse(R"([{"active":false,"description":null,"name":null,"productName":null,"url":"u","version":null},
                            {"active":null,"description":null,"name":null,"productName":null,"url":null,"version":null},
                            {"active":null,"description":"d","name":"n","productName":"p","url":null,"version":"v"}])"));
  spit(folders.extensions_folder / "extensions.json", R"({"not":"an array"})");
  EXPECT_EQ(get_active_extensions(folders.extensions_folder), Json::array());
  // The array is complete, but text after it makes the whole document unreadable.
  spit(folders.extensions_folder / "extensions.json", "[] trailing");
  EXPECT_EQ(get_active_extensions(folders.extensions_folder), Json::array());
}

}  // namespace
}  // namespace qc::extensions

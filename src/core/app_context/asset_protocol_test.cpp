/*
 * Tests the asset glob language on plain strings and then the serving of files from a temporary
 * folder tree. The tree holds one servable module and several entries that must be refused, each
 * for a different reason. The expected statuses thus show which stage turned a request away: 400
 * for the path's form, 403 for scope or confinement, 404 for the file itself.
 */
#include "core/app_context/asset_protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace qc::app_context {
namespace {

namespace fs = std::filesystem;

TEST(AssetGlobTest, StarsStopAtSlashesDoubleStarsDoNot) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  Case const cases[] = {
      {"**/*", "/home/u/ext/index.js", true},
      {"**/*", "/x", true},
      {"**/*", "", false},
      {"/data/*.js", "/data/a.js", true},
      {"/data/*.js", "/data/sub/a.js", false},
      {"/data/**", "/data/sub/a.js", true},
      {"/data/?.js", "/data/a.js", true},
      {"/data/?.js", "/data/ab.js", false},
      {"/data/**/*.js", "/data/a/b/c.js", true},
      {"/data/**/*.js", "/data/a/b/c.css", false},
      {"*", "/a", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    EXPECT_EQ(asset_glob_matches(c.pattern, c.path), c.matches);
  }
}

// Each test gets its own tree: the data folder sits beside a file that must not be served, and a
// link inside the data folder leads to that file.
struct AssetFixture : ::testing::Test {
  fs::path dir;
  fs::path data;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-asset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves links in the temporary path itself, so that only the link made below can lead out
    // of the data folder.
    dir = fs::canonical(pattern);
    data = dir / "data";
    fs::create_directories(data / "extensions" / "dl");
    std::ofstream(data / "extensions" / "dl" / "index.js") << "export const name = 'dl';\n";
    std::ofstream(dir / "secret.txt") << "not for the page";
    fs::create_symlink(dir / "secret.txt", data / "extensions" / "dl" / "leak.js");
    // A directory with a script's name passes the patterns and the confinement, leaving the
    // regular-file check to refuse it.
    fs::create_directories(data / "extensions" / "folder.js");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Returns the first header of exactly this name, or an empty string when there is none.
  static std::string header(PageResponse const& r, std::string_view name) {
    for (auto const& [n, v] : r.headers)
      if (n == name) return v;
    return {};
  }
};

TEST_F(AssetFixture, AModuleInTheDataFolderIsServedAndNothingOutsideIt) {
  AssetScope const scope = configured_asset_scope(data);
  std::string const module = (data / "extensions" / "dl" / "index.js").string();
  PageResponse const served = serve_asset(scope, module, "quorix://localhost");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "export const name = 'dl';\n");
  EXPECT_EQ(header(served, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(served, "Access-Control-Allow-Origin"), "quorix://localhost");
  EXPECT_EQ(header(served, "Referrer-Policy"), "no-referrer");

  struct Case {
    std::string_view name;
    std::string path;
    int status;
  };
  std::string const outside = (dir / "secret.txt").string();
  Case const cases[] = {
      {"outside the data folder", outside, 403},
      {"back out by ..", (data / "extensions" / ".." / ".." / "secret.txt").string(), 403},
      {"a link that leads out", (data / "extensions" / "dl" / "leak.js").string(), 403},
      {"missing", (data / "extensions" / "dl" / "gone.js").string(), 404},
      {"a folder", (data / "extensions" / "folder.js").string(), 404},
      {"relative", "extensions/dl/index.js", 400},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    PageResponse const r = serve_asset(scope, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Checked for every refusal, so a right status with the outside file's content in the body
    // would still fail.
    EXPECT_EQ(r.body.find("not for the page"), std::string::npos);
  }
  EXPECT_EQ(serve_asset(scope, outside).body, "asset is outside the asset scope: " + outside);

  AssetScope narrow = scope;
  // The star spans the one folder name "dl", but "*.css" does not match "index.js", so no allow
  // pattern is left to admit the module.
  narrow.allow = {(data / "extensions" / "*" / "*.css").string()};
  EXPECT_EQ(serve_asset(narrow, module).status, 403) << "the scope's patterns apply too";
  // Allows everything again, so that only the deny pattern can cause the next refusal.
  narrow.allow = {"**/*"};
  narrow.deny = {"**/*.js"};
  EXPECT_EQ(serve_asset(narrow, module).status, 403) << "a deny pattern wins";
}

}  // namespace
}  // namespace qc::app_context

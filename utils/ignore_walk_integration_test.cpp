/*
 * Builds small folder trees in a temporary directory and checks which paths the walker reports
 * from them. Each test writes ignore files and plain files, runs the walk through the fixture and
 * compares the relative paths with a spelled-out list, with git's own listing of the same tree, or
 * with a sorted copy. The fixture's private home feeds both the walker and the git processes, so
 * global excludes come from files that the tests wrote. The tests that need a work tree run `git
 * init` first, and the git program must therefore be installed.
 */
#include "utils/ignore_walk.h"

#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

namespace qc::utils {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created, so a test can name a deep path directly. An existing file is
// truncated, which lets a test replace a rule file halfway through. Binary mode keeps the line
// ends exactly as given.
void write(fs::path const& path, std::string_view text = "x\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A tree with every kind of rule, a home of its own for the global excludes.
class IgnoreWalkTest : public ::testing::Test {
 protected:
  // Both lookups are set, because an absent one falls back to the process environment and the
  // result would then depend on the machine's own excludes.
  IgnoreWalkTest() {
    home = dir.path() / "home";
    fs::create_directories(home);
    options.home = home.string();
    options.xdg_config_home = (home / ".config").string();
  }

  // Paths keep the order of the callbacks, so comparing the result also checks the order. With
  // files_only set, only folders are dropped; symbolic links stay in the list. The relative path
  // is computed from the text alone, so a link is not resolved.
  std::vector<std::string> walk(fs::path const& root, bool files_only = true) {
    std::vector<std::string> out;
    walk_ignoring(root.string(), options, [&](WalkEntry const& e) {
      if (!files_only || e.kind != WalkEntryKind::Directory)
        out.push_back(fs::path(e.path).lexically_relative(root).generic_string());
      return true;
    });
    return out;
  }

  // What git itself lists as untracked and not ignored, hidden paths left out.
  std::vector<std::string> git_listing(fs::path const& repo) {
    SpawnOptions options;
    // With -z git ends each path with a NUL byte and leaves unusual names unquoted, so the loop
    // below can cut at NUL without unescaping.
    options.argv = {"git", "ls-files", "--others", "--exclude-standard", "-z"};
    options.env = {
        {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    options.cwd = repo;
    auto run = run_capture_with(options);
    EXPECT_TRUE(run);
    std::vector<std::string> out;
    std::string_view rest = run->stdout_bytes;
    while (!rest.empty()) {
      auto const end = rest.find('\0');
      std::string path(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // Git lists hidden files but the walker skips them. The first test catches a hidden
      // top-level name such as ".hidden/a.rs", the second a deeper one such as "src/.env".
      bool hidden = path.starts_with('.') || path.find("/.") != std::string::npos;
      if (!hidden) out.push_back(path);
    }
    // This is plain byte order, while the walker sorts component by component. The two agree for
    // the trees compared here, but would differ if a tree held both "a/x" and "a.txt", since '.'
    // sorts before '/'.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Returns void because the ASSERT_ macros can only be used in functions that do. A non-zero exit
  // code fails the test and prints git's error output.
  void git(fs::path const& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    SpawnOptions options;
    options.argv = args;
    options.env = {{"HOME", home.string()}};
    options.cwd = cwd;
    auto run = run_capture_with(options);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status.code, 0) << run->stderr_bytes;
  }

  TempDir dir;
  // Lies beside the repositories inside the temporary directory, not within them, so its files
  // never show up in a listing.
  fs::path home;
  WalkOptions options;
};

TEST_F(IgnoreWalkTest, AgreesWithGitInsideAWorkTree) {
  fs::path const repo = dir.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write(repo / ".gitignore", "*.log\n!keep.log\n/build/\ndocs/**/*.tmp\n# comment\nspaced\\ \n");
  // The deeper file wins over the root's "*.log", which brings sub/x.log back. "local.txt" has no
  // slash, so it also reaches sub/deep/local.txt.
  write(repo / "sub/.gitignore", "local.txt\n!*.log\n");
  write(repo / ".git/info/exclude", "excluded.txt\n");
  write(home / ".config/git/ignore", "global.txt\n");
  for (char const* p : {"a.rs", "b.log", "keep.log", "build/out.o", "src/build/x.rs", "docs/a/b/c.tmp", "docs/c.tmp",
                        "sub/local.txt", "sub/deep/local.txt", "sub/x.log", "excluded.txt", "sub/excluded.txt",
                        "global.txt", "x/global.txt", "spaced ", "src/main.rs", ".hidden/a.rs", "src/.env"})
    write(repo / p);
  fs::create_symlink("/etc", repo / "link");
  EXPECT_EQ(walk(repo), git_listing(repo));
  // Spelled out, so that a git that ignored nothing could not pass the test.
  EXPECT_EQ(walk(repo),
            (std::vector<std::string>{"a.rs", "keep.log", "link", "src/build/x.rs", "src/main.rs", "sub/x.log"}));
  // The walk never follows the link.
  auto const all = walk(repo);
  EXPECT_TRUE(std::find(all.begin(), all.end(), "link") != all.end());
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](std::string const& p) { return p.starts_with("link/"); }));
}

TEST_F(IgnoreWalkTest, GlobalExcludesFileFromGitConfig) {
  fs::path const repo = dir.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write(home / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-ignore\n");
  write(home / "my-ignore", "*.bak\n");
  write(home / ".config/git/ignore", "a.rs\n");  // not read: the config names another file
  for (char const* p : {"a.rs", "b.bak", "c/d.bak"}) write(repo / p);
  // Reading the default excludes file instead would leave b.bak and c/d.bak and drop a.rs, so this
  // list tells the two sources apart.
  EXPECT_EQ(walk(repo), (std::vector<std::string>{"a.rs"}));
  EXPECT_EQ(walk(repo), git_listing(repo));
}

TEST_F(IgnoreWalkTest, WalkFromASubfolderKeepsTheParentsRules) {
  fs::path const repo = dir.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write(repo / ".gitignore", "*.gen\nsub/skip/\n");
  write(repo / ".git/info/exclude", "ex.txt\n");
  write(dir.path() / ".ignore", "*.parent\n");  // above the work tree: still read
  // Four of these files each fall to a different rule: "*.gen", "sub/skip/", the exclude file and
  // the .ignore above the repository. "sub/skip/" is written relative to the repository, so it
  // must be matched from there and not from the walk's root.
  for (char const* p : {"sub/a.gen", "sub/b.txt", "sub/skip/c.txt", "sub/ex.txt", "sub/d.parent"}) write(repo / p);
  EXPECT_EQ(walk(repo / "sub"), (std::vector<std::string>{"b.txt"}));
}

TEST_F(IgnoreWalkTest, OutsideAWorkTreeOnlyDotIgnoreCounts) {
  fs::path const root = dir.path() / "plain";
  write(root / ".gitignore", "*.txt\n");
  write(root / ".ignore", "*.skip\n");
  write(root / "deeper/.ignore", "!keep.skip\n");
  for (char const* p : {"a.txt", "b.skip", "deeper/keep.skip", "deeper/other.skip"}) write(root / p);
  // a.txt survives because .gitignore has no say yet; this needs a temporary directory that is not
  // itself inside a work tree. The deeper "!keep.skip" overrides "*.skip" for one file, and
  // other.skip stays ignored.
  EXPECT_EQ(walk(root), (std::vector<std::string>{"a.txt", "deeper/keep.skip"}));
  // Once the tree becomes a work tree its .gitignore counts, and .ignore still beats it.
  git(root, {"init", "-q"});
  write(root / ".ignore", "*.skip\n!a.txt\n");
  EXPECT_EQ(walk(root), (std::vector<std::string>{"a.txt", "deeper/keep.skip"}));
  write(root / ".ignore", "*.skip\n");
  EXPECT_EQ(walk(root), (std::vector<std::string>{"deeper/keep.skip"}));
}

TEST_F(IgnoreWalkTest, SerialOrderIsPathOrderAndParallelFindsTheSameEntries) {
  fs::path const root = dir.path() / "tree";
  // The pattern matches folder names, so neither the skip folders nor the g.txt files in them may
  // appear.
  write(root / ".ignore", "skip*\n");
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 20; ++b) {
      write(root / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) / "f.txt");
      write(root / ("d" + std::to_string(a)) / ("skip" + std::to_string(b)) / "g.txt");
    }
  write(root / "d0.txt");
  auto const serial = walk(root, false);
  // Component order: "d0" and everything below it comes before "d0.txt".
  auto sorted = serial;
  // Comparing as fs::path goes component by component. A plain string comparison would put
  // "d0.txt" before "d0/e0", because '.' is less than '/'.
  std::sort(sorted.begin(), sorted.end(),
            [](std::string const& a, std::string const& b) { return fs::path(a) < fs::path(b); });
  EXPECT_EQ(serial, sorted);
  // 8 "d" folders, 160 "e" folders with one file each, and d0.txt: 8 + 320 + 1 = 329 entries.
  EXPECT_EQ(serial.size(), 8u + 8u * 20u * 2u + 1u);
  for (std::size_t threads : {1u, 4u}) {
    std::mutex mutex;
    std::vector<std::string> parallel;
    walk_ignoring_parallel(root.string(), options, threads, [&](WalkEntry const& e) {
      // The callback runs on several threads at once, so the shared vector needs the lock.
      std::lock_guard const lock(mutex);
      parallel.push_back(fs::path(e.path).lexically_relative(root).generic_string());
      return true;
    });
    std::sort(parallel.begin(), parallel.end());
    // The expected list was in component order; both sides must be in plain string order to be
    // comparable. Comparing whole vectors also catches entries that are reported twice or missed.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(parallel, sorted);
  }
  // A callback that answers false ends the walk.
  std::size_t seen = 0;
  // The fifth call answers false, so a count of exactly 5 shows that no further call was made.
  walk_ignoring(root.string(), options, [&](WalkEntry const&) { return ++seen < 5; });
  EXPECT_EQ(seen, 5u);
}

}  // namespace
}  // namespace qc::utils

/*
 * Drives the approval store through its public calls against real files in a temporary folder,
 * comparing the bytes on disk with the fingerprints held in memory. A load reads the JSON list of
 * a data folder into the store, and a later addition writes the whole list back, so the tests load
 * first unless they check the refusal without a load. Failures are produced by damaged files, by a
 * hook that stops a chosen replace step, and by a directory placed where the file belongs. After a
 * failed addition, both the disk and the set must be as they were.
 */
#include "core/agent/policy/remembered_approvals.h"

#include "utils/file.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qc::agent::policy {
namespace {

namespace fs = std::filesystem;

std::string const kA(64, 'a');
// The three fingerprints are 64 characters long (63 + 1 here, 60 + 4 below) and differ in their
// first letter, so their sorted order is kA, kB, kC.
std::string const kB = std::string(63, 'b') + "0";
std::string const kC = std::string(60, 'c') + "1234";

// The stream is a temporary that closes at the end of the statement, so the text is on file before
// the next call reads it. Opening it this way also drops the former content.
void write(fs::path const& p, std::string const& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(fs::path const& p) { return *utils::read_file(p); }
// Directory iteration has no defined order; sorting makes the result comparable with a fixed list.
std::vector<std::string> names_in(fs::path const& folder) {
  std::vector<std::string> out;
  for (auto const& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// A replace moves a newly created file over the old one, which gives the path another inode. An
// unchanged inode therefore shows that no replace took place, even if the bytes would be equal.
ino_t inode_of(fs::path const& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

class RememberedApprovalsTest : public ::testing::Test {
 protected:
  // Declaration order matters: `data` is built from `dir`, and `file` from `data`.
  utils::TempDir dir{"qc-allowlist"};
  fs::path data = dir.path() / "data";
  fs::path file = data / "agent-approval-allowlist.json";
  RememberedApprovals store;
  // Only the folder is made, so each test starts without an allowlist file and with a store that
  // has loaded nothing.
  void SetUp() override { fs::create_directories(data); }
};

TEST(IsSha256HexTest, OnlySixtyFourLowerCaseHexDigits) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  } const cases[] = {
      {"lower hex", kC, true},
      {"one upper-case digit", std::string(63, 'a') + "F", false},
      {"63 characters", std::string(63, 'a'), false},
      {"65 characters", std::string(65, 'a'), false},
      {"a letter past f", std::string(63, 'a') + "g", false},
      {"empty", "", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sha256_hex(c.text), c.ok);
  }
}

TEST_F(RememberedApprovalsTest, AMissingFileLoadsEmptyAndCreatesNothing) {
  ASSERT_TRUE(load_approval_allowlist(store, data));
  EXPECT_EQ(store.loaded_folder(), data);
  EXPECT_TRUE(store.fingerprints().empty());
  EXPECT_FALSE(fs::exists(file));
  // The first addition writes the file in its exact form.
  ASSERT_TRUE(remember_approval(store, kA));
  // The whole text is compared, so a change of indentation, field order or a final newline fails
  // here.
  EXPECT_EQ(read(file), "{\n  \"version\": 1,\n  \"fingerprints\": [\n    \"" + kA + "\"\n  ]\n}");
  EXPECT_TRUE(store.contains(kA));
  EXPECT_EQ(names_in(data), std::vector<std::string>{"agent-approval-allowlist.json"});
}

TEST_F(RememberedApprovalsTest, DamagedOrForeignFilesFailEveryLoadAndStayAsTheyAre) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  } const cases[] = {
      {"version 2", R"({"version":2,"fingerprints":[]})", "Unsupported Agent approval allowlist version: 2"},
      {"no fingerprints", R"({"version":1})", "Invalid Agent approval allowlist: missing field `fingerprints`"},
      {"no version", R"({"fingerprints":[]})", "Invalid Agent approval allowlist: missing field `version`"},
      {"upper-case hex", R"({"version":1,"fingerprints":[")" + std::string(63, 'a') + R"(A"]})",
       "Invalid Agent approval allowlist fingerprint"},
      {"63 characters", R"({"version":1,"fingerprints":[")" + std::string(63, 'a') + R"("]})",
       "Invalid Agent approval allowlist fingerprint"},
      {"65 characters", R"({"version":1,"fingerprints":[")" + std::string(65, 'a') + R"("]})",
       "Invalid Agent approval allowlist fingerprint"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps `loaded_folder` empty beforehand, so the check below can't
    // be satisfied or spoiled by an earlier case.
    RememberedApprovals fresh;
    write(file, c.text);
    auto const loaded = load_approval_allowlist(fresh, data);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_EQ(fresh.loaded_folder(), std::nullopt);
    // Nothing is ever written over it: remembering needs a loaded store.
    auto const remembered = remember_approval(fresh, kA);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error(), "Agent approval allowlist is not loaded");
    EXPECT_EQ(read(file), c.text);
  }
  // Parser failures name what is wrong.
  for (std::string text : {R"({"version":1,"fingerprints":[]} x)", R"({"version":1,"version":1,"fingerprints":[]})",
                           R"({"version":"1","fingerprints":[]})", R"({"version":1,"fingerprints":[1]})"}) {
    SCOPED_TRACE(text);
    write(file, text);
    // The shared store will do here: no load in this loop succeeds, so the folder never counts as
    // loaded and each text is really read.
    auto const loaded = load_approval_allowlist(store, data);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Invalid Agent approval allowlist: ")) << loaded.error();
  }
}

TEST_F(RememberedApprovalsTest, DuplicatesLoadAsOneAndTheNextAdditionWritesEachOnceSorted) {
  // The file lists kC, kA, kC and an unknown field. Loading accepts the field and yields kA, kC;
  // the next write puts kB between them and drops `note`.
  write(file, R"({"version":1,"fingerprints":[")" + kC + R"(",")" + kA + R"(",")" + kC + R"("],"note":"kept?"})");
  ASSERT_TRUE(load_approval_allowlist(store, data));
  EXPECT_EQ(store.fingerprints(), (std::vector<std::string>{kA, kC}));
  ASSERT_TRUE(remember_approval(store, kB));
  EXPECT_EQ(read(file), "{\n  \"version\": 1,\n  \"fingerprints\": [\n    \"" + kA + "\",\n    \"" + kB +
                            "\",\n    \"" + kC + "\"\n  ]\n}");
}

TEST_F(RememberedApprovalsTest, RememberingRefusesBadFingerprintsAndWritesNothingForAKnownOne) {
  // kA is well formed, so the missing load is the only possible reason for this refusal.
  auto const early = remember_approval(store, kA);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "Agent approval allowlist is not loaded");
  ASSERT_TRUE(load_approval_allowlist(store, data));
  for (std::string bad : {std::string(63, 'a') + "A", std::string(63, 'a'), std::string(65, 'a')}) {
    auto const r = remember_approval(store, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid Agent approval fingerprint");
    EXPECT_FALSE(store.contains(bad));
  }
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(remember_approval(store, kA));
  // The second call with kA must succeed without a replace, which the inode reveals.
  ino_t const before = inode_of(file);
  ASSERT_TRUE(remember_approval(store, kA));
  EXPECT_EQ(inode_of(file), before) << "a known fingerprint rewrote the file";
}

TEST_F(RememberedApprovalsTest, EachFailingStepKeepsTheOldFileAndTheSetAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(load_approval_allowlist(store, data));
  ASSERT_TRUE(remember_approval(store, kA));
  std::string const old = read(file);
  struct Case {
    ReplaceStep step;
    std::string_view error;
  } const cases[] = {
      {ReplaceStep::Create, "Failed to create Agent approval allowlist: disk says no"},
      {ReplaceStep::Write, "Failed to write Agent approval allowlist: disk says no"},
      {ReplaceStep::Sync, "Failed to sync Agent approval allowlist: disk says no"},
      {ReplaceStep::Commit, "Failed to commit Agent approval allowlist: disk says no"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    // Only the step under test is stopped; those before it really run. In the Commit case a
    // complete temporary file already exists and has to be removed.
    auto const r = remember_approval(store, kB, [&](ReplaceStep s) -> std::optional<std::string> {
      if (s == c.step) return "disk says no";
      return std::nullopt;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read(file), old);
    EXPECT_FALSE(store.contains(kB));
    EXPECT_EQ(names_in(data), std::vector<std::string>{"agent-approval-allowlist.json"});
  }
  // A real failure of the move: a folder where the file should be.
  fs::remove(file);
  // A rename can't put a regular file over a directory, so the commit fails in the system call
  // itself, without the hook.
  fs::create_directory(file);
  auto const r = remember_approval(store, kB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to commit Agent approval allowlist: ")) << r.error();
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(names_in(data), std::vector<std::string>{"agent-approval-allowlist.json"});
  EXPECT_FALSE(store.contains(kB));
}

TEST_F(RememberedApprovalsTest, LoadingRereadsOnlyForAnotherFolderAndAFailedLoadKeepsTheLoadedFolder) {
  write(file, R"({"version":1,"fingerprints":[")" + kA + R"("]})");
  ASSERT_TRUE(load_approval_allowlist(store, data));
  // The disk now says kB while the store still holds kA, which makes a second read of the same
  // folder visible.
  write(file, R"({"version":1,"fingerprints":[")" + kB + R"("]})");
  ASSERT_TRUE(load_approval_allowlist(store, data));
  EXPECT_TRUE(store.contains(kA)) << "the same folder was read again";
  fs::path const other = dir.path() / "other";
  fs::create_directories(other);
  write(other / "agent-approval-allowlist.json", R"({"version":2,"fingerprints":[]})");
  ASSERT_FALSE(load_approval_allowlist(store, other));
  // The failed load empties the set but leaves `data` as the loaded folder, so the next load of
  // `data` succeeds without reading kB from its file.
  EXPECT_EQ(store.loaded_folder(), data);
  EXPECT_TRUE(store.fingerprints().empty());
  // The next turn tries again (and the same folder counts as loaded).
  ASSERT_TRUE(load_approval_allowlist(store, data));
  // A data folder that went away is made again by the next addition.
  fs::remove_all(data);
  // The set was empty before this addition, so the recreated file holds kC alone.
  ASSERT_TRUE(remember_approval(store, kC));
  EXPECT_EQ(*parse_approval_allowlist(read(file)), std::vector<std::string>{kC});
}

}  // namespace
}  // namespace qc::agent::policy

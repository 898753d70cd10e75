/*
 * Checks the path-based file functions against real files, with a separate temporary folder for
 * each test. Besides content and error values, the tests compare mode bits, the inode and the
 * folder's listing, which reveals a temporary file left behind. One test lowers the process's
 * file-size limit to force a write error and must put it back before judging the result.
 */
#include "utils/file.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace qc::utils {
namespace {

namespace fs = std::filesystem;

mode_t current_umask() {
  // The mask can only be read by setting it, so it is zeroed and put straight back. It belongs to
  // the whole process: a file created by another thread in between would escape the mask.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class FileTest : public ::testing::Test {
 protected:
  // The iterator skips "." and ".." but returns other dot names, so a leftover temporary file
  // shows up in the set.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (auto const& e : fs::directory_iterator(m_dir)) out.insert(e.path().filename());
    return out;
  }
  static mode_t mode_of(fs::path const& p) {
    struct stat st {};
    // stat follows links, so for a link this gives the mode of the file it points to.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempDir m_temp{"qc-file"};
  // Initialised from m_temp, which must therefore stay declared first.
  fs::path m_dir = m_temp.path();
};

TEST_F(FileTest, ReplaceCreatesWithTheGivenModeAndLeavesNoTemporaryFile) {
  fs::path const target = m_dir / "settings.json";
  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  // Exact whatever the umask is, because replace_file sets the mode with fchmod.
  EXPECT_EQ(mode_of(target), 0644u);
  fs::path const secret = m_dir / "token";
  ASSERT_TRUE(replace_file(secret, "s3cret", kSecretFileMode));
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(entries(), (std::set<std::string>{"settings.json", "token"}));
}

TEST_F(FileTest, ReplaceKeepsTheTargetsModeBits) {
  fs::path const target = m_dir / "run.sh";
  ASSERT_TRUE(replace_file(target, "old", 0644));
  // 0750 differs from both mode arguments used here, so the final check shows that the bits came
  // from the target.
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  // The mode argument applies to new files only.
  ASSERT_TRUE(replace_file(target, "new content", 0600));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0750u);
}

TEST_F(FileTest, ReplaceWritesThroughASymbolicLink) {
  fs::create_directories(m_dir / "real");
  fs::path const real = m_dir / "real" / "config.toml";
  ASSERT_TRUE(replace_file(real, "a = 1\n"));
  fs::create_symlink(real, m_dir / "config.toml");
  ASSERT_TRUE(replace_file(m_dir / "config.toml", "a = 2\n"));
  EXPECT_TRUE(fs::is_symlink(m_dir / "config.toml"));
  EXPECT_EQ(read_file(real), "a = 2\n");
}

// A write that fails half-way (the file-size limit cuts it off with EFBIG) leaves the old
// content and no temporary file behind.
TEST_F(FileTest, FailedWriteKeepsOldContentAndRemovesTheTemporaryFile) {
  fs::path const target = m_dir / "thread.json";
  ASSERT_TRUE(replace_file(target, "old content"));

  struct sigaction ignore {
  }, saved{};
  // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // write return EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Of the 100,000 bytes the first 4096 fit and the next write fails. Only the soft limit is
  // lowered, so it can be raised again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replace_file(target, std::string(100'000, 'x'));
  // Restored before the result is checked, since a failing ASSERT returns at once and would leave
  // the limit on for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(result.error().message, "File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries(), (std::set<std::string>{"thread.json"}));
}

TEST_F(FileTest, RefusesAFolderTargetAndAMissingFolder) {
  fs::create_directories(m_dir / "busy");
  std::ofstream(m_dir / "busy" / "inside") << "keep";
  // The target is a folder: refused before anything is written.
  auto onto_folder = replace_file(m_dir / "busy", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, EISDIR);
  EXPECT_EQ(entries(), (std::set<std::string>{"busy"}));
  // A missing folder is the OS error of the temporary file's creation.
  auto missing = replace_file(m_dir / "nope" / "a.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(FileTest, ReadAndAppend) {
  fs::path const log = m_dir / "messages.jsonl";
  auto missing = read_file(log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  ASSERT_TRUE(append_file(log, "{\"a\":1}\n"));
  ASSERT_TRUE(append_file(log, "{\"b\":2}\n"));
  EXPECT_EQ(read_file(log), "{\"a\":1}\n{\"b\":2}\n");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  std::string const binary("\0\xff\n\r", 4);
  ASSERT_TRUE(replace_file(m_dir / "bin", binary));
  EXPECT_EQ(read_file(m_dir / "bin"), binary);
  // Opening a folder for reading succeeds; it is the read that fails with EISDIR.
  auto folder = read_file(m_dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  // Empty content is a valid replacement.
  ASSERT_TRUE(replace_file(log, ""));
  EXPECT_EQ(read_file(log), "");
}

// In place: the same file (inode, mode) gets exactly the new bytes, shorter ones included.
TEST_F(FileTest, WriteInPlaceKeepsTheFileAndTruncates) {
  fs::path const p = m_dir / "list.json";
  ASSERT_TRUE(write_in_place(p, "a longer first text").has_value());
  // Here the umask does apply: with 022, 0666 becomes 0644.
  EXPECT_EQ(mode_of(p), 0666 & ~current_umask());
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);

  // 5 bytes over 19: without truncation the tail of the first text would remain.
  ASSERT_TRUE(write_in_place(p, "short").has_value());
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // An equal inode shows that the file was rewritten and not swapped by a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p).value(), "short");
  EXPECT_EQ(entries(), (std::set<std::string>{"list.json"}));

  auto missing = write_in_place(m_dir / "no-such-folder" / "x", "y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("os error"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace qc::utils

/*
 * Covers what a host step must pass before and after it runs: its request is parsed and matched
 * against the pending step, the user's files are read under ownership rules, and the result is
 * written through an open folder handle. The first test works on JSON in memory. The others use a
 * fixture that makes a private temporary folder for each test, fills it with small files and
 * removes it afterwards. They take the current user as the invoking one, except the root-only
 * test, which gives a folder to another user id.
 */
#include "core-process/host_step.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

TEST(HostStepCheckTest, EveryMemberOfThePendingStepMustMatch) {
  json const pending{{"step_id", "s"},
                     {"action", "a"},
                     {"recipe_id", "r"},
                     {"recipe_digest", "rd"},
                     {"parameters_digest", "pd"},
                     {"nonce", "n"},
                     {"expected_operation_revision", 3},
                     {"parameters", {{"k", 1}}}};
  // The request starts as a copy of the pending step, so the two agree on each shared member. The
  // three members added next exist only in the request and must not upset the comparison.
  json request = pending;
  request["schema_version"] = 1;
  request["operation_id"] = "op";
  request["data_folder"] = "/d";
  auto r = parse_host_step_request(request.dump());
  ASSERT_TRUE(r) << r.error();
  // The unchanged step has to pass first; otherwise the refusals in the loop could come from
  // something other than the changed member.
  EXPECT_TRUE(check_pending_step(*r, pending));
  // Each row changes one member of the pending step and leaves the rest equal, so a member left
  // out of the comparison shows up as an unexpected match under its key. For the revision, the
  // request says 3 and the changed step says 4.
  for (auto const& [key, value] : std::vector<std::pair<std::string, json>>{{"step_id", "t"},
                                                                            {"action", "b"},
                                                                            {"recipe_id", "q"},
                                                                            {"recipe_digest", "x"},
                                                                            {"parameters_digest", "x"},
                                                                            {"nonce", "m"},
                                                                            {"expected_operation_revision", 4},
                                                                            {"parameters", {{"k", 2}}}}) {
    SCOPED_TRACE(key);
    json changed = pending;
    changed[key] = value;
    EXPECT_FALSE(check_pending_step(*r, changed));
  }
  // nullptr becomes JSON null here: with no pending step to compare, the answer must be an error,
  // not a match.
  EXPECT_FALSE(check_pending_step(*r, nullptr));
  json bad = request;
  bad["schema_version"] = 2;
  EXPECT_FALSE(parse_host_step_request(bad.dump()));
  bad = request;
  // The step id becomes part of the result's file name, so an id with a path in it would name a
  // file outside the request's folder.
  bad["step_id"] = "../x";
  EXPECT_FALSE(parse_host_step_request(bad.dump()));
}

}  // namespace
}  // namespace qc::core_process

namespace qc::core_process {
namespace {

class OwnedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-host-step-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and is copied to
    // m_dir only after the call. The folder it makes has mode 0700, which the folder check needs.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  // The mode is set by a separate chmod because the one fopen gives is cut by the umask: with
  // umask 022, a file meant to be 0666 would end up as 0644 and the test of a writable file would
  // prove nothing.
  std::filesystem::path write(std::string const& name, mode_t mode) {
    auto const p = m_dir / name;
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path m_dir;
};

TEST_F(OwnedRequestTest, OnlyAFileOfTheInvokingUserThatNobodyElseCanWriteIsRead) {
  uid_t const me = ::getuid();
  auto const good = write("good.json", 0600);
  auto read = read_owned_request(good, me);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "{}");

  // Another user's request, a file others may rewrite, a link and a shared folder are refused.
  EXPECT_FALSE(read_owned_request(good, me + 1));
  EXPECT_FALSE(read_owned_request(write("open.json", 0666), me));
  auto const link = m_dir / "link.json";
  std::filesystem::create_symlink(good, link);
  // The link's target was accepted under its own name above, so the link itself is the only reason
  // to refuse here.
  EXPECT_FALSE(read_owned_request(link, me));
  ::chmod(m_dir.c_str(), 0777);
  // Same file as the accepted one; only the folder's mode has changed, which shows that the folder
  // is checked as well.
  EXPECT_FALSE(read_owned_request(good, me));
  ::chmod(m_dir.c_str(), 0700);
  // The folder is private again by now, so this refusal comes from the missing file alone.
  EXPECT_FALSE(read_owned_request(m_dir / "missing.json", me));
}

// Gives an empty string for a file that cannot be opened, so a comparison with expected text then
// fails. It follows links, as fopen does.
std::string read_text(std::filesystem::path const& p) {
  std::string text;
  if (FILE* f = std::fopen(p.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

TEST_F(OwnedRequestTest, TheResultReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  auto const outside = m_dir / "outside";
  std::filesystem::create_directory(outside);
  auto const victim = outside / "victim";
  {
    FILE* f = std::fopen(victim.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  auto const run = m_dir / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  auto folder = RunFolder::open(run, ::getuid());
  ASSERT_TRUE(folder) << folder.error();
  // The link is planted after the folder was opened, at the very name the result is about to take.
  std::filesystem::create_symlink(victim, run / "s.result.json");

  ASSERT_TRUE(folder->write("s.result.json", "{\"outcome\":\"completed\"}"));
  EXPECT_EQ(read_text(victim), "keep");
  // is_symlink looks at the entry itself. Together with the untouched victim, it shows that the
  // link was replaced, and it lets the stat below describe the new file.
  EXPECT_FALSE(std::filesystem::is_symlink(run / "s.result.json"));
  EXPECT_EQ(read_text(run / "s.result.json"), "{\"outcome\":\"completed\"}");
  struct stat st {};
  ASSERT_EQ(::stat((run / "s.result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The name would resolve to m_dir, the parent of the run folder, so the next check looks for the
  // file there.
  EXPECT_FALSE(folder->write("../escape.json", "{}"));
  EXPECT_FALSE(std::filesystem::exists(m_dir / "escape.json"));
}

TEST_F(OwnedRequestTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  auto const run = m_dir / "run";
  auto const elsewhere = m_dir / "elsewhere";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  auto folder = RunFolder::open(run, ::getuid());
  ASSERT_TRUE(folder) << folder.error();
  // The checked folder moves away and a link to another one takes its place.
  std::filesystem::rename(run, m_dir / "moved");
  std::filesystem::create_symlink(elsewhere, run);

  // The handle stays with the folder it was opened on, whatever its path now names, so the file
  // lands in "moved" and not in "elsewhere".
  ASSERT_TRUE(folder->write("s.result.json", "{}"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "s.result.json"));
  EXPECT_TRUE(std::filesystem::exists(m_dir / "moved" / "s.result.json"));
  // Opened by its path now, the link is refused.
  EXPECT_FALSE(RunFolder::open(run, ::getuid()));
}

TEST_F(OwnedRequestTest, AnElevatedTwinLeavesTheResultToItsUser) {
  // Giving a folder to another user needs root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the elevated twin runs";
  // chown takes plain numbers, so these ids need no account on the machine.
  uid_t const user = 4242;
  gid_t const group = 4343;
  auto const run = m_dir / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), user, group), 0);
  auto folder = RunFolder::open(run, user);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(folder->write("s.result.json", "{}"));
  // A 0600 file of root's would be unreadable to the host that waits for it.
  struct stat st {};
  ASSERT_EQ(::stat((run / "s.result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OwnedRequestTest, TheCoreFilesAreReadOnlyWhenTheyAreTheUsersOwnAndNoLinks) {
  uid_t const me = ::getuid();
  auto const token = write("control-token", 0600);
  auto read = read_user_file(token, me);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "{}");
  EXPECT_FALSE(read_user_file(token, me + 1));
  auto const link = m_dir / "linked-token";
  std::filesystem::create_symlink(token, link);
  EXPECT_FALSE(read_user_file(link, me));
  // The folder belongs to the user and is no link, so it is refused for not being a regular file.
  EXPECT_FALSE(read_user_file(m_dir, me));
}

TEST_F(OwnedRequestTest, PkexecNamesTheInvokingUser) {
  ::setenv("PKEXEC_UID", "1234", 1);
  EXPECT_EQ(invoking_user(), 1234u);
  ::setenv("PKEXEC_UID", "12x", 1);
  // A value with trailing text is dropped as a whole, not read as 12, and the real user id is used
  // instead.
  EXPECT_EQ(invoking_user(), ::getuid());
  ::unsetenv("PKEXEC_UID");
  // The variable belongs to the whole process, so it is removed before other tests can see it.
  EXPECT_EQ(invoking_user(), ::getuid());
}

}  // namespace
}  // namespace qc::core_process

// Processes left below a folder are found and ended, also one whose parent is gone (parent 1),
// and nothing outside the folder is touched.

#include "testing/processes/processes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qc::testing {
namespace {

namespace fs = std::filesystem;

// Until a child has run exec, /proc shows the test's own command line, and a search made then
// would miss it (seen on a loaded machine): waits, for a minute at most, until `marker` is its
// argv[0].
bool has_run_exec(int pid, std::string const& marker) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0 == marker) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starts `sleep 600` named `marker` (its argv[0]) through an intermediate process that exits at
// once, so that the sleeper's parent becomes init, as for a detached core. Answers its pid.
int start_orphan(std::string const& marker) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t const middle = ::fork();
  if (middle == 0) {
    pid_t const sleeper = ::fork();
    if (sleeper == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::setsid();
      ::execlp("sleep", marker.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(fds[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t sleeper = -1;
  (void)!::read(fds[0], &sleeper, sizeof sleeper);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  return sleeper > 0 && has_run_exec(sleeper, marker) ? sleeper : -1;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

struct ProcessesTest : ::testing::Test {
  fs::path dir;
  fs::path other;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-processes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::string other_pattern = (fs::temp_directory_path() / "qc-processes-other-XXXXXX").string();
    ASSERT_NE(::mkdtemp(other_pattern.data()), nullptr);
    other = other_pattern;
  }
  void TearDown() override {
    (void)end_processes_below(dir);
    (void)end_processes_below(other);
    fs::remove_all(dir);
    fs::remove_all(other);
  }
};

TEST_F(ProcessesTest, EndsAnOrphanBelowTheFolderAndSparesOthers) {
  int const inside = start_orphan((dir / "data").string());
  int const outside = start_orphan((other / "data").string());
  // A path that only starts like the folder is not below it.
  int const sibling = start_orphan(dir.string() + "-sibling");
  ASSERT_GT(inside, 0);
  ASSERT_GT(outside, 0);
  ASSERT_GT(sibling, 0);

  auto const found = processes_below(dir);
  EXPECT_NE(std::find(found.begin(), found.end(), inside), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), outside), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), sibling), found.end());

  auto const ended = end_processes_below(dir);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find((dir / "data").string() + " 600"), std::string::npos) << ended[0];
  EXPECT_TRUE(processes_below(dir).empty());
  EXPECT_TRUE(alive(outside));
  EXPECT_TRUE(alive(sibling));
  ::kill(sibling, SIGKILL);
}

TEST_F(ProcessesTest, AProcessThatIgnoresTerminationIsKilled) {
  std::string const marker = (dir / "stubborn").string();
  // One process that never forks: a shell loop would fork children that, before their exec,
  // carry the marker too and be found beside it (seen on a loaded machine). An ignored SIGTERM
  // stays ignored across exec, so once the marker is its argv[0] it ignores termination.
  pid_t const child = ::fork();
  if (child == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execlp("sleep", marker.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(has_run_exec(child, marker));
  auto const ended = end_processes_below(dir, std::chrono::milliseconds(200));
  EXPECT_EQ(ended.size(), 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace qc::testing

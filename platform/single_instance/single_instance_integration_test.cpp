/*
 * Checks claiming, forwarding and refusal with real locks, sockets and processes. The fixture
 * gives each of its tests a fresh folder and runs second starts in forked children, whose exit
 * status brings the outcome back. Where messages are expected, the callback fills a vector on the
 * instance's thread, and the test waits for it through a mutex and condition variable. The plain
 * tests at the end cover the user rule, the folder checks and the message format without a second
 * process.
 */
#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

namespace qc::single_instance {
namespace {

using namespace std::chrono_literals;

struct InstanceFixture : ::testing::Test {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qc-si-" + std::to_string(::getpid()));
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs a second start in a child process; answers its exit status (0: forwarded).
  int second_start(SecondStart const& self, std::chrono::milliseconds wait = 30s) {
    // The child inherits the parent's lock descriptor, but claim() opens the lock file anew, and
    // flock treats that as a separate holder, so the child is refused the lock as an unrelated
    // process would be.
    pid_t const pid = ::fork();
    if (pid == 0) {
      // The child must leave through _exit: a normal return would carry on running the tests in a
      // second process and remove the parent's folder in TearDown.
      auto c = claim(dir, self, wait);
      ::_exit(c && std::holds_alternative<Forwarded>(*c) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, distinct from the 0 and 1 it can exit with.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(InstanceFixture, SecondStartForwardsItsCommandLineAndEnds) {
  auto first = claim(dir, SecondStart{{}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Instance>>(*first));
  auto& instance = std::get<std::unique_ptr<Instance>>(*first);

  struct stat st {};
  ASSERT_EQ(::stat(instance->socket_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is the user's alone";

  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> seen;
  instance->listen([&](SecondStart s) {
    std::lock_guard const lock(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  });

  // A child ends only after its "ok", and one thread serves all connections, so the two starts
  // arrive in the order checked below.
  EXPECT_EQ(second_start(SecondStart{{"quorix://open?x=1", "two words"}, "/home/u"}), 0);
  EXPECT_EQ(second_start(SecondStart{{}, "/"}), 0);
  std::unique_lock lock(m);
  // The callback runs after the "ok", so a finished child does not mean that its message is in the
  // vector yet.
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"quorix://open?x=1", "two words"}));
  EXPECT_EQ(seen[0].cwd, "/home/u");
  EXPECT_TRUE(seen[1].args.empty());
}

TEST_F(InstanceFixture, StaleSocketWithoutALockHolderIsTakenOver) {
  {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string const p = (dir / kSocketName).string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // the socket file stays, as after a crash
  }
  // Bind fails on a path that already exists, so this passes only because claim() removes the
  // leftover file once it has the lock.
  auto c = claim(dir, SecondStart{});
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Instance>>(*c));
}

TEST_F(InstanceFixture, NoListenerMeansTheSecondStartFails) {
  // The lock is held but nothing listens: the second start gives up after its wait.
  auto first = claim(dir, SecondStart{});
  ASSERT_TRUE(first);
  // Removes the socket but keeps the lock, so the child still counts as a second start and finds
  // nothing to connect to for its 300 ms.
  std::get<std::unique_ptr<Instance>>(*first)->stop();
  EXPECT_EQ(second_start(SecondStart{{"x"}, "/"}, 300ms), 1);
}

TEST_F(InstanceFixture, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto first = claim(dir, SecondStart{{}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto& instance = std::get<std::unique_ptr<Instance>>(*first);
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> seen;
  instance->listen([&](SecondStart s) {
    std::lock_guard const lock(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  });

  // Open the folder and the socket to everyone, so that only the peer check stands in the way.
  ::chmod(dir.c_str(), 0755);
  ::chmod(instance->socket_path().c_str(), 0666);
  std::string message = encode_second_start(SecondStart{{"from another user"}, "/"});
  // The server reads up to a line feed, which the encoded message does not carry itself.
  if (!message.ends_with('\n')) message += '\n';
  std::string const path = instance->socket_path().string();
  pid_t const pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    // The server may close before the write: that must not kill the child with SIGPIPE.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char answer[8];
    // Both end of file and a reset connection count as no answer; only received bytes make the
    // child exit with 1.
    ssize_t const n = ::read(fd, answer, sizeof(answer));
    ::_exit(n > 0 ? 1 : 0);  // 0: closed without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user, 4: could not connect, 1: it was answered";
  ::chmod(dir.c_str(), 0700);

  // The own user is still served, and only its start is seen.
  EXPECT_EQ(second_start(SecondStart{{"mine"}, "/"}), 0);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !seen.empty(); }));
  // The refused connection came before this one on the same thread, so a count of one shows that
  // it never reached the callback.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"mine"});
}

TEST(PeerCheckTest, OnlyTheOwnUserIsAccepted) {
  struct Case {
    uid_t peer, own;
    bool ok;
  };
  // Root appears on either side, since neither direction gets an exception, and as its own peer,
  // which is accepted.
  for (Case c : {Case{1000, 1000, true}, Case{0, 1000, false}, Case{1001, 1000, false}, Case{1000, 0, false},
                 Case{0, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.peer) + " vs " + std::to_string(c.own));
    EXPECT_EQ(peer_allowed(c.peer, c.own), c.ok);
  }
}

TEST(PrivateDirTest, RefusesFoldersOthersCanReach) {
  auto base = std::filesystem::temp_directory_path() / ("qc-si-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  uid_t const me = ::getuid();

  EXPECT_TRUE(ensure_private_dir(base / "fresh", me));
  struct stat st {};
  ASSERT_EQ(::stat((base / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::create_directories(base / "open");
  ::chmod((base / "open").c_str(), 0755);
  EXPECT_FALSE(ensure_private_dir(base / "open", me));

  // The target passes the check by itself, so only the link can cause the refusal.
  std::filesystem::create_directory_symlink(base / "fresh", base / "link");
  EXPECT_FALSE(ensure_private_dir(base / "link", me));

  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(ensure_private_dir(base / "file", me));

  // Asking on behalf of a different user id stands for a foreign owner, with no need for root to
  // change the owner.
  EXPECT_FALSE(ensure_private_dir(base / "fresh", me + 1)) << "another user's folder";
  std::filesystem::remove_all(base);
}

TEST(MessageTest, RoundTripAndRefusals) {
  // The line feed must survive a protocol that ends messages with one, and "\xff" is not valid
  // UTF-8, so encoding must replace it and not throw.
  SecondStart s{{"a", "b\nc", "\xff"}, "/w"};
  auto back = decode_second_start(encode_second_start(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[0], "a");
  EXPECT_EQ(back->args[1], "b\nc");
  EXPECT_EQ(back->cwd, "/w");
  // In turn: JSON but not an object, an argument that is a number, and text that is not JSON.
  EXPECT_FALSE(decode_second_start("[]"));
  EXPECT_FALSE(decode_second_start(R"({"args":[1]})"));
  EXPECT_FALSE(decode_second_start("not json"));
}

}  // namespace
}  // namespace qc::single_instance

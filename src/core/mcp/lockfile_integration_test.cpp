/*
 * Runs the lock-file and port-freeing functions against real processes, sockets and /proc entries.
 * A fixture supplies a context whose folder lies in a temporary directory, and helpers write locks
 * for chosen process ids or hold a port, either from a node child or from the test program itself.
 * The tests then check both the returned value and what is left behind: lock files, listeners and
 * living processes. They need node, sh, sleep and true on the machine.
 */
#include "core/mcp/lockfile.h"

#include "core/mcp/client/test_peers.h"
#include "utils/log_test_support.h"
#include "utils/port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qc::mcp {
namespace {

namespace fs = std::filesystem;
using log::testing::read_file;
using log::testing::TempDir;
using log::testing::write_file;
using namespace std::chrono_literals;

// A node process listening on 127.0.0.1:<port>, with extra command-line words and variables.
struct NodeListener {
  // Member order matters: the child starts first, and the log is constructed before the
  // constructor body starts the thread that appends to it.
  utils::Child child;
  testing::OutputLog log;
  std::thread drain;
  NodeListener(std::uint16_t port, std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> env)
      : child(start(port, std::move(words), std::move(env))) {
    // The thread takes over the pipe's read end and closes it when it finishes. It reads on after
    // the first line, until end of file or an error, so the child cannot stall on a full pipe.
    drain = std::thread([this, fd = child.stdout_pipe().release()] {
      utils::UniqueFd f(fd);
      char buf[256];
      for (ssize_t n; (n = ::read(f.get(), buf, sizeof buf)) > 0;) log.append(std::string_view(buf, n));
    });
    // The script prints this word from its listen callback, so once it is seen the port is bound
    // and a test may look for the listener.
    EXPECT_TRUE(log.wait_for("up"));
  }
  ~NodeListener() {
    (void)child.kill_tree(100ms);
    // Joining has to follow the kill: the read loop ends when the pipe's write end closes, and a
    // living child would hold it open.
    drain.join();
  }
  static utils::Child start(std::uint16_t port, std::vector<std::string> words,
                            std::vector<std::pair<std::string, std::string>> env) {
    utils::SpawnOptions o;
    o.argv = {"node", "-e",
              "require('net').createServer().listen(Number(process.argv[1]),'127.0.0.1',()=>console.log('up'))",
              std::to_string(port)};
    // Under `node -e`, process.argv[1] is the first word after the script, here the port. Extra
    // words go behind it, so they alter the visible command line but not what the script does.
    for (auto& w : words) o.argv.push_back(w);
    o.env = std::move(env);
    o.stdout_mode = utils::Stdio::Pipe;
    auto c = utils::spawn_process(o);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
};

// A listener of this test program itself (not an MCP server).
struct OwnListener {
  int fd = -1;
  std::uint16_t port = 0;
  OwnListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // The bind above used port 0, which lets the kernel choose a free port; the chosen number is
    // read back here and converted to host byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~OwnListener() { ::close(fd); }
};

struct LockFixture : ::testing::Test {
  TempDir tmp;
  LockContext ctx;
  void SetUp() override {
    // The folder is only named here, not created, so a test that starts with create_lock_file also
    // covers the case of a folder that does not exist yet.
    ctx.folder = tmp.path() / "config" / "app.quorix.chat";
    // A bound only: a freed port is seen at once, however busy the machine.
    ctx.settle = 20s;
  }
  std::uint16_t free_port() { return *utils::pick_free_port(); }
  // Writes the JSON by hand because create_lock_file takes no process id, while the tests need
  // locks of dead and foreign processes. Doubled braces are fmt's escape: pid 42 and port 17389
  // give {"pid":42,"port":17389,...}.
  void write_lock(std::uint16_t port, std::uint32_t pid) {
    fs::create_directories(*ctx.folder);
    write_file(
        *ctx.folder / fmt::format("mcp_lock_{}.json", port),
        fmt::format(R"({{"pid":{},"port":{},"server_name":"Velmo Browser MCP","created_at":"x","hostname":"h"}})", pid,
                    port));
  }
  // A process id that is not running: a child that has ended and been reaped.
  static std::uint32_t dead_pid() {
    utils::SpawnOptions o;
    o.argv = {"true"};
    auto c = utils::spawn_process(o);
    auto pid = static_cast<std::uint32_t>(c->pid());
    (void)c->wait();
    return pid;
  }
};

TEST_F(LockFixture, CreateReadDeleteAndTheFileForm) {
  ASSERT_TRUE(create_lock_file(ctx, 17389, "Velmo Browser MCP"));
  auto lock = read_lock_file(ctx, 17389);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lock->port, 17389);
  EXPECT_TRUE(lock->created_at.ends_with("+00:00"));
  // Parsed as ordered_json because the plain json type sorts its keys, which would hide the member
  // order checked below.
  auto text = nlohmann::ordered_json::parse(read_file(*ctx.folder / "mcp_lock_17389.json"));
  std::vector<std::string> keys;
  for (auto it = text.begin(); it != text.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "server_name", "created_at", "hostname"}));
  ASSERT_TRUE(delete_lock_file(ctx, 17389));
  EXPECT_FALSE(fs::exists(*ctx.folder / "mcp_lock_17389.json"));
  EXPECT_TRUE(delete_lock_file(ctx, 17389)) << "a missing file is success";
  // 1500 ms after the epoch is one whole second and 500 ms, so the fraction takes three digits.
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500))),
            "1970-01-01T00:00:01.500+00:00");
}

TEST_F(LockFixture, AMissingFolderIsAnErrorNotAStop) {
  LockContext none;
  auto created = create_lock_file(none, 1, "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to get app data dir");
  EXPECT_FALSE(remove_own_lock_files(none));
}

TEST_F(LockFixture, StartupAndExitCleanUps) {
  write_lock(17389, dead_pid());
  // The parent process is certain to differ from this one, so its lock must survive both passes:
  // it is neither dead nor ours.
  write_lock(17390, static_cast<std::uint32_t>(::getppid()));  // another live host
  write_lock(17391, static_cast<std::uint32_t>(::getpid()));   // this host
  write_file(*ctx.folder / "mcp_lock_17392.json", "{not json");
  write_file(*ctx.folder / "mcp_lock_x.json", "{}");
  cleanup_stale_lock_files(ctx);
  EXPECT_FALSE(fs::exists(*ctx.folder / "mcp_lock_17389.json")) << "a dead process's lock goes";
  EXPECT_TRUE(fs::exists(*ctx.folder / "mcp_lock_17390.json"));
  EXPECT_TRUE(fs::exists(*ctx.folder / "mcp_lock_17392.json")) << "an unreadable lock stays";
  EXPECT_TRUE(fs::exists(*ctx.folder / "mcp_lock_x.json"));
  // The second pass selects by process id rather than by liveness: 17391 goes because it carries
  // this process's id, while 17390 and the unparsable file remain.
  ASSERT_TRUE(remove_own_lock_files(ctx));
  EXPECT_FALSE(fs::exists(*ctx.folder / "mcp_lock_17391.json"));
  EXPECT_TRUE(fs::exists(*ctx.folder / "mcp_lock_17390.json")) << "another instance's lock stays";
  EXPECT_TRUE(fs::exists(*ctx.folder / "mcp_lock_17392.json"));
}

TEST_F(LockFixture, ADeadLockHolderIsCleanedWithoutLookingAtTheListener) {
  // The socket belongs to the test program, whose id is not the one in the lock. Success here
  // therefore comes from the dead lock alone, and the port is still being listened on afterwards.
  OwnListener holder;
  write_lock(holder.port, dead_pid());
  auto r = free_bridge_port(ctx, holder.port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(read_lock_file(ctx, holder.port));
}

TEST_F(LockFixture, ALiveNonMcpHolderIsSparedAndNamed) {
  OwnListener holder;
  // Lock and listener both point at the test program itself, so killing the holder would end the
  // test run.
  write_lock(holder.port, static_cast<std::uint32_t>(::getpid()));
  auto r = free_bridge_port(ctx, holder.port);
  ASSERT_FALSE(r);
  std::string const name = *get_process_name(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r.error(), fmt::format("Port {} is in use by another application '{}' (PID {}). Please close that "
                                   "application or use a different port.",
                                   holder.port, name, ::getpid()));
  EXPECT_TRUE(read_lock_file(ctx, holder.port)) << "the live holder's lock file stays";
  EXPECT_FALSE(utils::is_port_available(holder.port));
}

TEST_F(LockFixture, OurMarkedBridgeIsKilledAnUnmarkedLookalikeIsSpared) {
  std::uint16_t const port = free_port();
  {
    // Both listeners have the same command line and differ in the mark alone. The inner scope ends
    // the first one before the second binds the same port.
    NodeListener lookalike(port, {"search-mcp-server"}, {});
    auto r = free_bridge_port(ctx, port);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is in use by another application 'node'"), std::string::npos) << r.error();
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(lookalike.child.pid())));
  }
  NodeListener ours(port, {"search-mcp-server"}, {{std::string(kBridgePortMark), std::to_string(port)}});
  EXPECT_EQ(find_listener(port), static_cast<std::uint32_t>(ours.child.pid()));
  auto r = free_bridge_port(ctx, port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(utils::is_port_available(port));
}

TEST_F(LockFixture, AMarkForAnotherPortDoesNotCount) {
  std::uint16_t const port = free_port();
  // The sum is an int, so even port 65535 yields the text "65536" and cannot wrap round to a
  // matching number.
  NodeListener other(port, {}, {{std::string(kBridgePortMark), std::to_string(port + 1)}});
  EXPECT_FALSE(carries_bridge_mark(static_cast<std::uint32_t>(other.child.pid()), port));
  // This expects an error result, not a successful `false`; the listener is refused as a foreign
  // application's.
  EXPECT_FALSE(free_bridge_port(ctx, port));
}

TEST_F(LockFixture, AListenerIsFoundByItsExactPort) {
  // A port whose decimal text starts with another port's: ":1738" is in ":17389".
  std::uint16_t wide = 0;
  // An optional lets the loop build the listener in place. It can be neither copied nor moved, and
  // its thread holds a pointer to it.
  std::optional<NodeListener> holder;
  for (std::uint16_t p = 17380; p < 17400 && !holder; ++p) {
    // Integer division drops the last digit: 17380 to 17389 pair with 1738, and 17390 to 17399
    // with 1739. Both ports must be free, or the shorter one could have a listener of its own.
    if (!utils::is_port_available(p) || !utils::is_port_available(p / 10)) continue;
    wide = p;
    holder.emplace(p, std::vector<std::string>{}, std::vector<std::pair<std::string, std::string>>{});
  }
  ASSERT_TRUE(holder) << "no free port pair";
  EXPECT_EQ(find_listener(wide), static_cast<std::uint32_t>(holder->child.pid()));
  EXPECT_EQ(find_listener(static_cast<std::uint16_t>(wide / 10)), std::nullopt);
  auto r = free_bridge_port(ctx, static_cast<std::uint16_t>(wide / 10));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing to clean on the shorter port";
}

TEST_F(LockFixture, TreeKillReachesGrandchildrenAndAGoneProcessIsSuccess) {
  auto parent = testing::spawn_stdio({"sh", "-c", "sleep 300 & sleep 300 & wait"});
  std::vector<std::uint32_t> kids;
  for (int i = 0; i < 200 && kids.size() < 2; ++i) {
    // Each round starts afresh, so a child seen in an earlier scan is not counted twice. The shell
    // needs a moment to start both sleeps, hence up to 200 rounds with 20 ms pauses.
    kids.clear();
    for (auto const& e : fs::directory_iterator("/proc")) {
      auto st = utils::read_proc_stat(std::atoi(e.path().filename().c_str()));
      if (st && st->ppid == parent.pid()) kids.push_back(std::atoi(e.path().filename().c_str()));
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_TRUE(taskkill_process_tree(static_cast<std::uint32_t>(parent.pid())));
  (void)parent.wait();
  for (auto k : kids) {
    // The sleeps lose their parent with the kill and are reaped elsewhere, so their end is polled,
    // with pauses adding up to at most 2 s each.
    for (int i = 0; i < 200 && is_process_alive(k); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_process_alive(k));
  }
  EXPECT_TRUE(taskkill_process_tree(dead_pid()));
}

}  // namespace
}  // namespace qc::mcp

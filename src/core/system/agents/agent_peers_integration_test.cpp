// The integrations against real peers: a `codex` program on the search path, a listening
// gateway, a second process holding the ZCode lock, and a host started over an earlier
// generation's Codex block.

#include "core/system/agents/codex_config.h"
#include "core/system/agents/test_support.h"
#include "core/system/agents/zed_zcode.h"
#include "testing/harness/temp_host.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

// Polls for a state another thread or process produces; fails the test after a minute.
template <typename Pred>
bool eventually_true(Pred pred) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto const deadline = std::chrono::steady_clock::now() + 60s;
  // The state is tested before the deadline, so one that already holds returns at once without
  // sleeping. On a timeout the answer is false, and the ASSERT_TRUE around the call ends the test.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so every test gets its own host, and files or
// variables set by one test do not reach the next.
struct PeersHost : ::testing::Test, harness::TempHost {
  void SetUp() override {
    // `start` answers an empty text on success. A failed assertion here skips the test body, but
    // TearDown still runs and calls `stop`.
    ASSERT_EQ(start("qc-agent-peers"), "");
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    // Prints $CODEX_FAKE_OUT and exits with $CODEX_FAKE_EXIT.
    write_text(tmp / "bin" / "codex", "#!/bin/sh\nprintf '%s' \"$CODEX_FAKE_OUT\"\nexit ${CODEX_FAKE_EXIT:-0}\n", 0755);
    // The fake's folder comes first, so it hides a real `codex` in the system folders behind it.
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override { stop(); }
  Json args() const { return {{"apiUrl", "http://127.0.0.1:1337/v1"}, {"model", "qwen"}}; }
  fs::path profile() const { return tmp / "home/.codex/quorix-chat.config.toml"; }
};

TEST_F(PeersHost, CodexVersionGate) {
  struct Case {
    char const* out;
    char const* exit;
    bool refused;
  };
  // The limit lies between 0.133.9 and 0.134.0, and both the `codex-cli ` and the `codex v`
  // spellings must be read. A version counts only if the program succeeded: 0.1.0 with exit code 1
  // is let through, as is empty output.
  Case const cases[] = {{"codex-cli 0.133.9\n", "0", true},
                        {"codex-cli 0.134.0\n", "0", false},
                        {"codex v0.200.0-alpha.1", "0", false},
                        {"", "0", false},
                        {"codex-cli 0.1.0\n", "1", false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.out);
    // Without this, the profile written by an accepted row would still be there for the next
    // check. Removing a file that does not exist is not an error.
    fs::remove(profile());
    env.set("CODEX_FAKE_OUT", c.out).set("CODEX_FAKE_EXIT", c.exit);
    auto const answer = call("configure_codex", args());
    EXPECT_EQ(answer.is_error(), c.refused);
    EXPECT_EQ(fs::exists(profile()), !c.refused);
    if (c.refused) {
      EXPECT_EQ(answer.error_message(),
                "Codex CLI 0.133.9 is too old for Quorix Chat. Update it to 0.134 or newer and connect again.");
    }
  }
  env.set("PATH", "/nonexistent");
  ASSERT_FALSE(call("configure_codex", args()).is_error());  // no codex: the gate is skipped
  ASSERT_FALSE(call("disconnect_codex").is_error());
  EXPECT_FALSE(fs::exists(profile()));
}

// Listens on a loopback port picked by the kernel and hands the number back through `port`. The
// caller owns the descriptor and must close it; after -1, `port` is unchanged.
int listening_socket(std::uint16_t& port) {
  // Close-on-exec keeps the socket out of programs started meanwhile; an inherited copy would keep
  // the port listening after the test closed its own.
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed structure leaves the port at 0, which asks the kernel for a free one; `getsockname`
  // below then reports the choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST_F(PeersHost, OpenclawGatewayProbe) {
  // Points the temporary folder into the test's own, so lock files in the machine's real one are
  // not looked at. It also serves as the second lock location further down.
  env.set("TMPDIR", (tmp / "t").string());
  std::uint16_t closed = 0;
  // Opening and closing a listener yields a port number on which nothing listens any more.
  int const gone = listening_socket(closed);
  ASSERT_GE(gone, 0);
  ::close(gone);
  fs::path const locks = tmp / "home/.openclaw/tmp/openclaw";
  // A lock file alone must not count as a running gateway: this one names the closed port, so the
  // probe has to find nobody there.
  write_text(locks / "gateway.a.lock", Json{{"port", closed}}.dump());
  EXPECT_EQ(call("launch_openclaw_app").json(),
            (Json{{"installed", false}, {"launched", false}, {"gatewayRunning", false}}));

  std::uint16_t live = 0;
  // The test never accepts a connection. The kernel completes it from the listen queue, which is
  // enough for a probe that connects.
  int const fd = listening_socket(live);
  ASSERT_GE(fd, 0);
  // A lock of another role, and a broken one, are passed over.
  write_text(locks / "gateway.b.lock", Json{{"port", live}, {"role", "cli"}}.dump());
  write_text(locks / "gateway.c.lock", "{");
  EXPECT_EQ(call("launch_openclaw_app").json()["gatewayRunning"], false);
  // The only difference that matters from lock `b` is the role: the port is the same live one, but
  // this file says `gateway` and lies under TMPDIR, so both the role check and the second folder
  // are covered.
  write_text(tmp / "t/openclaw/gateway.d.lock", Json{{"port", live}, {"role", "gateway"}}.dump());
  EXPECT_EQ(call("launch_openclaw_app").json()["gatewayRunning"], true);
  ::close(fd);
}

// A name that the dispatcher does not know would answer with an error, so success shows that the
// command is bound and accepts the common arguments.
TEST_F(PeersHost, EveryNewCommandIsBound) {
  for (auto const* command :
       {"configure_goose", "configure_dsh", "configure_hermes_agent", "configure_openclaw", "configure_quorix_agent",
        "configure_zed", "configure_zcode", "configure_openhands", "configure_poolside", "configure_muse"}) {
    auto const answer = call(command, args());
    EXPECT_FALSE(answer.is_error()) << command << ": " << answer.error_message();
  }
  EXPECT_FALSE(call("clear_hermes_agent_config").is_error());
  // `codex` is in this list though nothing configured it above, so disconnecting must also succeed
  // when there is nothing to undo.
  for (auto const* id :
       {"goose", "dsh", "hermes", "openclaw", "quorix-agent", "zed", "zcode", "openhands", "poolside", "muse", "codex"})
    EXPECT_FALSE(call("disconnect_agent", {{"agentId", id}}).is_error()) << id;
}

// The second process of the lock test: configures ZCode under $QC_ZCODE_CHILD_HOME, and says
// when it first waits for the lock by creating <home>/waiting.
TEST(ZcodeLockChild, ConfiguresWhenTheLockIsFree) {
  // In an ordinary run of the whole suite the variable is not set and the test skips itself; it
  // does its work only when the lock test below starts it.
  char const* home = std::getenv("QC_ZCODE_CHILD_HOME");
  if (home == nullptr) GTEST_SKIP() << "run by ZcodeLock.ASecondProcessWaits";
  platform::FakeEnvironment fake;
  // HOME is the parent's temporary folder, so both processes compete for the same
  // provider_config.json and its lock.
  fake.set("HOME", home);
  app::SettingsContext settings;
  settings.environment = &fake;
  AgentEnvironment env(settings, fs::path(home) / "etc-environment");
  LockClock clock;
  // Called when the lock is found taken. The marker is written before sleeping, so once the parent
  // sees it, this process has met the held lock and is not merely still starting.
  clock.sleep = [home](std::chrono::milliseconds d) {
    write_text(fs::path(home) / "waiting", "");
    std::this_thread::sleep_for(d);
  };
  auto r = configure_zcode(env, {"http://127.0.0.1:1337/v1", std::string("child-model"), std::nullopt, 0u}, clock);
  ASSERT_TRUE(r) << r.error();
}

// The order carries the proof: take the lock, start the child, wait for its marker, check that the
// file is untouched, release, then wait for the child. Waiting for the child before releasing
// would leave both processes waiting on each other.
TEST(ZcodeLock, ASecondProcessWaits) {
  testing::TempDir tmp;
  fs::path const file = tmp.path() / ".zcode/v2/provider_config.json";
  write_text(file, R"({"schemaVersion": 1})");
  auto guard = acquire_zcode_lock(file);
  ASSERT_TRUE(guard) << guard.error();

  utils::SpawnOptions options;
  // The child is this same test program, with a filter that leaves it the one test above.
  options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ZcodeLockChild.*"};
  options.env = {{"QC_ZCODE_CHILD_HOME", tmp.path().string()}};
  options.stdout_mode = utils::Stdio::Null;
  auto child = utils::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(eventually_true([&] { return fs::exists(tmp.path() / "waiting"); }));
  EXPECT_EQ(read_text(file), R"({"schemaVersion": 1})");  // nothing written while the lock is held
  { auto released = std::move(*guard); }
  auto status = child->wait();
  ASSERT_TRUE(status);
  // A skipped test also ends with code 0, so the model id read from the file below is what shows
  // that the child really configured ZCode.
  EXPECT_EQ(status->code, 0);
  Json const doc = Json::parse(read_text(file));
  EXPECT_EQ(doc["config"]["defaultModelSelection"]["modelId"], "child-model");
  EXPECT_FALSE(fs::exists(file.string() + ".lock"));
}

// One line of the user's own, a blank line, then the managed block between its two markers.
std::string const kLegacy =
    "model = \"gpt-5\"\n\n# >>> Quorix Chat (managed) >>>\nmodel_provider = \"quorix\"\n[model_providers.quorix]\n"
    "name = \"Quorix Chat\"\nbase_url = \"http://127.0.0.1:1337/v1\"\nenv_key = \"QUORIX_CHAT_API_KEY\"\n"
    "[profiles.quorix]\nmodel = \"qwen3\"\nmodel_provider = \"quorix\"\n# <<< Quorix Chat (managed) <<<\n";

TEST(CodexAtStartup, AHostMovesTheEarlierBlockIntoTheProfile) {
  harness::TempHost h;
  // The old configuration is written from the callback given to `start`, so that it is in place
  // when the host looks for it.
  ASSERT_EQ(h.start("qc-codex-start",
                    [&](lib::HostOptions&) { write_text(h.tmp / "home/.codex/config.toml", kLegacy, 0600); }),
            "");
  fs::path const profile = h.tmp / "home/.codex/quorix-chat.config.toml";
  // A file can exist before its text has been written, so the wait also asks for content.
  ASSERT_TRUE(eventually_true([&] { return fs::exists(profile) && !read_text(profile).empty(); }));
  // The user's line survives, while the block and the blank line before it are gone; the backup
  // holds the former text in full.
  EXPECT_EQ(read_text(h.tmp / "home/.codex/config.toml"), "model = \"gpt-5\"\n");
  EXPECT_EQ(read_text(h.tmp / "home/.codex/config.toml.quorix-chat-backup"), kLegacy);
  EXPECT_EQ(read_text(profile), codex_profile_text("http://127.0.0.1:1337/v1", "qwen3", true, std::nullopt));
  h.stop();
}

}  // namespace
}  // namespace qc::agents

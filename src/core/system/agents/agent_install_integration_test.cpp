// install_agent against the fake programs of testing/agent-fakes on a temporary PATH (without
// the machine's own npm or node), a temporary home, and a loopback server for vendor scripts.

#include "core/system/agents/agent_install.h"

#include "core/system/agents/agent_probe.h"
#include "core/system/agents/test_support.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

fs::path fakes_dir() { return fs::path(QC_TEST_SOURCE_DIR) / "../../../../testing/agent-fakes"; }

// Serves fixed bodies on 127.0.0.1 (one request per connection).
class ScriptServer {
 public:
  explicit ScriptServer(std::string body) : m_body(std::move(body)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/install.sh"; }
  [[nodiscard]] int requests() const { return m_requests.load(); }

 private:
  void serve() {
    for (;;) {
      int const c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t const n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      ++m_requests;
      std::string const reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) +
                                "\r\nConnection: close\r\n\r\n" + m_body;
      [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string m_body;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

class AgentInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fake_bin());
    fs::create_directories(sys_bin());
    fs::create_directories(record());
    // Only what the fakes need: never the machine's npm, node or uv.
    for (char const* tool :
         {"sh", "bash", "env", "mkdir", "chmod", "seq", "sed", "sleep", "mv", "dirname", "readlink", "cat", "printf"}) {
      for (fs::path dir : {"/usr/bin", "/bin"}) {
        if (fs::exists(dir / tool)) {
          fs::create_symlink(dir / tool, sys_bin() / tool);
          break;
        }
      }
    }
    home.fake.set("PATH", fake_bin().string() + ":" + sys_bin().string())
        .set("QC_FAKE_RECORD_DIR", record().string())
        .set("QC_FAKE_NPM_PREFIX", (home.tmp.path() / "npm-global").string());
    discard_npm_global_prefix();
  }
  void TearDown() override {
    // A grandchild left behind by the linger fake.
    auto const pid_file = record() / "grandchild.pid";
    if (fs::exists(pid_file)) {
      pid_t const pid = std::stoi(read_text(pid_file));
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    discard_npm_global_prefix();
  }

  [[nodiscard]] fs::path fake_bin() const { return home.tmp.path() / "fakebin"; }
  [[nodiscard]] fs::path sys_bin() const { return home.tmp.path() / "sysbin"; }
  [[nodiscard]] fs::path record() const { return home.tmp.path() / "record"; }
  void add_fake(char const* name) { fs::create_symlink(fs::canonical(fakes_dir() / name), fake_bin() / name); }
  void set(std::string name, std::string value) {
    home.fake.set(std::move(name), std::move(value));
    home.reset();
  }
  // One variable of a fake's recorded environment.
  [[nodiscard]] std::optional<std::string> recorded_env(std::string const& name, std::string const& var) const {
    std::string const text = "\n" + read_text(record() / (name + ".env"));
    auto const at = text.find("\n" + var + "=");
    if (at == std::string::npos) return std::nullopt;
    auto const start = at + var.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }
  [[nodiscard]] std::vector<std::string> recorded_argv(std::string const& name) const {
    std::vector<std::string> lines;
    std::string const text = read_text(record() / (name + ".argv"));
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }

  InstallContext context() {
    InstallContext c;
    c.env = home.env.get();
    c.settings = install_settings_from_env(home.fake);
    c.events = [this](std::string_view event, std::string const& text) {
      std::lock_guard lock(m_mutex);
      m_events.emplace_back(std::string(event), text);
      m_changed.notify_all();
    };
    return c;
  }
  std::vector<std::string> texts(std::string_view event) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (auto const& [e, t] : m_events)
      if (e == event) out.push_back(t);
    return out;
  }
  // Waits (at most a minute) until an event with this text arrived.
  bool wait_for_event(std::string const& text) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(1), [&] {
      for (auto const& ev : m_events)
        if (ev.second == text) return true;
      return false;
    });
  }

  testing::AgentHome home;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, std::string>> m_events;  // guarded by m_mutex
};

TEST_F(AgentInstallTest, NpmInstallSucceedsAndStreamsItsLines) {
  add_fake("npm");
  auto r = install_agent(context(), "codex", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts("agent_install_log:codex"),
            (std::vector<std::string>{"npm install @openai/codex", "added 1 package in 1s"}));
  EXPECT_EQ(recorded_argv("npm"), (std::vector<std::string>{"install", "-g", "@openai/codex"}));
  EXPECT_TRUE(fs::exists(home.tmp.path() / "npm-global/bin/codex"));
  EXPECT_EQ(read_text(record() / "npm.cwd"), (home.tmp.path() / "home").string() + "\n");
  auto const path = recorded_env("npm", "PATH");
  ASSERT_TRUE(path);
  EXPECT_NE(path->find(fake_bin().string()), std::string::npos) << *path;
}

TEST_F(AgentInstallTest, AllowScriptsAndProxyReachNpm) {
  add_fake("npm");
  set("QC_FAKE_NPM_VERSION", "11.16.0");
  ProxyEnv const proxy{" http://proxy.test:3128 ", " al ice ", "p@ss", std::nullopt};
  ASSERT_TRUE(install_agent(context(), "cline", proxy));
  EXPECT_EQ(recorded_argv("npm"), (std::vector<std::string>{"install", "-g", "cline", "--allow-scripts=cline"}));
  EXPECT_EQ(recorded_env("npm", "HTTPS_PROXY"), "http://al%20ice:p%40ss@proxy.test:3128");
  EXPECT_EQ(recorded_env("npm", "all_proxy"), "http://al%20ice:p%40ss@proxy.test:3128");
  EXPECT_EQ(recorded_env("npm", "no_proxy"), "localhost,127.0.0.1,::1");

  // Codex never gets the switch; npm 11.15.9 gives it to nobody.
  ASSERT_TRUE(install_agent(context(), "codex", std::nullopt));
  EXPECT_EQ(recorded_argv("npm"), (std::vector<std::string>{"install", "-g", "@openai/codex"}));
  set("QC_FAKE_NPM_VERSION", "11.15.9");
  ASSERT_TRUE(install_agent(context(), "cline", std::nullopt));
  EXPECT_EQ(recorded_argv("npm"), (std::vector<std::string>{"install", "-g", "cline"}));
}

TEST_F(AgentInstallTest, UnwritablePrefixInstallsUnderTheUsersLocalFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can write every prefix";
  add_fake("npm");
  fs::path const system_prefix = home.tmp.path() / "npm-global";
  fs::create_directories(system_prefix / "lib/node_modules");
  fs::create_directories(system_prefix / "bin");
  fs::permissions(system_prefix / "lib/node_modules", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = install_agent(context(), "codex", std::nullopt);
  fs::permissions(system_prefix / "lib/node_modules", fs::perms::owner_all);
  ASSERT_TRUE(r) << r.error();
  fs::path const local = home.tmp.path() / "home/.local";
  EXPECT_EQ(recorded_argv("npm"),
            (std::vector<std::string>{"install", "-g", "--prefix", local.string(), "@openai/codex"}));
  EXPECT_TRUE(fs::exists(local / "bin/codex"));
}

TEST_F(AgentInstallTest, FailuresAreClassified) {
  add_fake("npm");
  set("QC_FAKE_NPM_MODE", "network");
  auto network = install_agent(context(), "codex", std::nullopt);
  ASSERT_FALSE(network);
  EXPECT_TRUE(
      network.error().starts_with("The installer for 'codex' could not reach the network (DNS/connection failure). If "
                                  "you are behind a region block"))
      << network.error();
  EXPECT_EQ(texts("agent_install_log:codex").size(), 2u) << "stderr lines are streamed too";

  set("QC_FAKE_NPM_MODE", "fail");
  EXPECT_EQ(install_agent(context(), "codex", std::nullopt).error(),
            "The installer for 'codex' exited with a non-zero status. See the install log for details.");

  // A marker only past the first 16 KB of output does not count, but every line is streamed.
  set("QC_FAKE_NPM_MODE", "marker-late");
  auto late = install_agent(context(), "opencode", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(),
            "The installer for 'opencode' exited with a non-zero status. See the install log for details.");
  auto const lines = texts("agent_install_log:opencode");
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "npm error getaddrinfo ENOTFOUND registry.npmjs.org");
}

TEST_F(AgentInstallTest, MissingToolsFailWithTheirMessages) {
  auto npm = install_agent(context(), "codex", std::nullopt);
  ASSERT_FALSE(npm);
  EXPECT_EQ(npm.error(),
            "'npm' is required to install this agent but was not found on PATH. Install it (Node.js from "
            "https://nodejs.org/en/download for npm-based agents), then restart Quorix Chat and try again: "
            "https://github.com/openai/codex");
  EXPECT_EQ(texts("agent_install_log:codex"),
            (std::vector<std::string>{"npm not found and winget is unavailable - cannot auto-install Node.js."}));

  auto uv = install_agent(context(), "openhands", std::nullopt);
  ASSERT_FALSE(uv);
  EXPECT_TRUE(uv.error().starts_with("'uv' is required to install this agent")) << uv.error();
  EXPECT_TRUE(texts("agent_install_log:openhands").empty());
}

TEST_F(AgentInstallTest, BundledUvIsUsedWhenPathHasNone) {
  fs::path const resources = home.tmp.path() / "resources";
  fs::create_directories(resources / "bin");
  fs::create_symlink(fs::canonical(fakes_dir() / "uv"), resources / "bin" / "uv");
  InstallContext c = context();
  c.executable_dir = home.tmp.path() / "no-uv-here";
  c.resource_folder = resources;
  auto r = install_agent(c, "openhands", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto const events = texts("agent_install_log:openhands");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "uv not found on PATH; using " + (resources / "bin" / "uv").string());
  EXPECT_EQ(recorded_argv("uv"), (std::vector<std::string>{"tool", "install", "openhands", "--python", "3.12"}));
}

TEST_F(AgentInstallTest, OpenClawChecksNode) {
  add_fake("npm");
  add_fake("node");
  set("QC_FAKE_NODE_VERSION", "v23.11.0");
  auto refused = install_agent(context(), "openclaw", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "OpenClaw requires Node.js 22.22.3+, 24.15+ or 25.9+ (Node 23 is not supported), but v23.11.0 is on your "
            "PATH. Update Node from https://nodejs.org/en/download, then restart Quorix Chat and try again: "
            "https://docs.openclaw.ai");
  EXPECT_FALSE(fs::exists(record() / "npm.argv")) << "npm is not run";

  set("QC_FAKE_NODE_VERSION", "fail");  // an unreadable version passes the check
  EXPECT_TRUE(install_agent(context(), "openclaw", std::nullopt));
  set("QC_FAKE_NODE_VERSION", "v24.15.0");
  EXPECT_TRUE(install_agent(context(), "openclaw", std::nullopt));
}

TEST_F(AgentInstallTest, TimeOutKillsTheWholeTree) {
  add_fake("npm");
  set("QC_FAKE_NPM_MODE", "stall");
  utils::FakeClock clock;
  InstallContext c = context();
  c.runner.clock = &clock;
  auto done = std::async(std::launch::async, [&] { return install_agent(c, "codex", std::nullopt); });
  ASSERT_TRUE(wait_for_event("stalling"));
  clock.advance(std::chrono::seconds(1199));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "not before 20 minutes";
  clock.advance(std::chrono::seconds(1));
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "The installer for 'codex' did not finish within 20 minutes and was stopped. It may be waiting for input or "
      "a stalled download; check your network or proxy and try again. See the install log for details.");
  pid_t const grandchild = std::stoi(read_text(record() / "grandchild.pid"));
  // SIGKILL went to the whole group: the grandchild ends too (gone, or a zombie until reaped).
  auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (utils::process_is_running(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(utils::process_is_running(grandchild));
}

TEST_F(AgentInstallTest, LingersFiveSecondsForAGrandchildHoldingThePipe) {
  add_fake("npm");
  set("QC_FAKE_NPM_MODE", "linger");
  utils::FakeClock clock;
  std::promise<void> exit_seen;
  InstallContext c = context();
  c.runner.clock = &clock;
  c.runner.on_exit_seen_for_testing = [&] { exit_seen.set_value(); };
  auto done = std::async(std::launch::async, [&] { return install_agent(c, "codex", std::nullopt); });
  exit_seen.get_future().wait();
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the pipe is still open";
  clock.advance(std::chrono::milliseconds(1));
  auto r = done.get();
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(texts("agent_install_log:codex"), (std::vector<std::string>{"done"}));
}

TEST_F(AgentInstallTest, CheckedScriptRunsAndAChangedOneFallsBackToNpm) {
  std::string const script =
      "#!/bin/sh\n"
      "echo \"vendor script ran\"\n"
      "printf '%s\\n' \"$@\" > \"$QC_FAKE_RECORD_DIR/script.argv\"\n"
      "echo \"CONFIGURE=$CONFIGURE\" > \"$QC_FAKE_RECORD_DIR/script.env\"\n";
  ScriptServer server(script);
  add_fake("npm");
  set("QC_AGENT_SCRIPT_URL_CLAUDE_CODE", server.url());
  set("QC_AGENT_SCRIPT_SHA256_CLAUDE_CODE", utils::sha256_hex(script));
  set("QC_AGENT_SCRIPT_URL_GOOSE", server.url());
  set("QC_AGENT_SCRIPT_SHA256_GOOSE", utils::sha256_hex(script));

  ASSERT_TRUE(install_agent(context(), "claude-code", std::nullopt));
  EXPECT_EQ(texts("agent_install_log:claude-code"), (std::vector<std::string>{"vendor script ran"}));
  EXPECT_FALSE(fs::exists(record() / "npm.argv")) << "the second installer is not run";
  ASSERT_TRUE(install_agent(context(), "goose", std::nullopt));
  EXPECT_EQ(read_text(record() / "script.env"), "CONFIGURE=false\n");

  // The script at the address changed: it is not run, and npm installs Claude Code.
  fs::remove(record() / "script.env");
  set("QC_AGENT_SCRIPT_SHA256_CLAUDE_CODE", std::string(64, '0'));
  ASSERT_TRUE(install_agent(context(), "claude-code", std::nullopt));
  EXPECT_FALSE(fs::exists(record() / "script.env"));
  EXPECT_EQ(recorded_argv("npm"), (std::vector<std::string>{"install", "-g", "@anthropic-ai/claude-code"}));
  auto const events = texts("agent_install_log:claude-code");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1],
            "The install script for 'claude-code' downloaded from " + server.url() +
                " does not match its pinned SHA-256 checksum, so it was not run. Install it by hand following: "
                "https://docs.anthropic.com/en/docs/claude-code/setup Trying npm instead...");

  // Without a pinned digest nothing is fetched at all.
  int const fetched = server.requests();
  set("QC_AGENT_SCRIPT_SHA256_HERMES", "");
  set("QC_AGENT_SCRIPT_URL_HERMES", server.url());
  auto hermes = install_agent(context(), "hermes", std::nullopt);
  ASSERT_FALSE(hermes);
  EXPECT_NE(hermes.error().find("has no pinned SHA-256 checksum"), std::string::npos) << hermes.error();
  EXPECT_EQ(server.requests(), fetched);
}

TEST_F(AgentInstallTest, ScriptArgumentsAndPlainHttpRule) {
  std::string const script = "printf '%s\\n' \"$@\" > \"$QC_FAKE_RECORD_DIR/script.argv\"\n";
  ScriptServer server(script);
  set("QC_AGENT_SCRIPT_URL_HERMES", server.url());
  set("QC_AGENT_SCRIPT_SHA256_HERMES", utils::sha256_hex(script));
  ASSERT_TRUE(install_agent(context(), "hermes", std::nullopt));
  EXPECT_EQ(read_text(record() / "script.argv"), "--skip-setup\n--non-interactive\n");

  set("QC_AGENT_SCRIPT_URL_HERMES", "http://downloads.example/install.sh");
  auto plain = install_agent(context(), "hermes", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("must use https"), std::string::npos) << plain.error();
}

// --- The runner alone -------------------------------------------------------------------------

class InstallerRunTest : public AgentInstallTest {
 protected:
  tl::expected<InstallerRun, std::string> run(std::string mode, std::vector<std::string>* lines) {
    set("QC_FAKE_NPM_MODE", std::move(mode));
    utils::SpawnOptions options;
    options.argv = {(fs::canonical(fakes_dir()) / "npm").string(), "install", "-g", "x"};
    set_agent_path_env(*home.env, options);
    return run_installer(std::move(options), [lines](std::string const& l) { lines->push_back(l); }, {});
  }
};

TEST_F(InstallerRunTest, LinesArriveInOrderAndTheCaptureStopsAt16K) {
  set("QC_FAKE_NPM_LINES", "5000");
  std::vector<std::string> lines;
  auto r = run("lines", &lines);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(lines.size(), 5000u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i + 1));
  // Lines are appended while the capture is at most 16383 bytes long.
  EXPECT_GT(r->captured.size(), kCaptureLimit);
  std::size_t const last_line = r->captured.rfind('\n', r->captured.size() - 2);
  EXPECT_LE(last_line + 1, kCaptureLimit + 1);
}

TEST_F(InstallerRunTest, BytesAreDecodedAndLineEndsDropped) {
  std::vector<std::string> lines;
  auto r = run("nonutf8", &lines);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"caf\xEF\xBF\xBD ok", "no newline at end"}));
  EXPECT_EQ(r->captured, "caf\xEF\xBF\xBD ok\nno newline at end\n");
}

TEST_F(InstallerRunTest, StartFailureNamesTheProgram) {
  utils::SpawnOptions options;
  options.argv = {(home.tmp.path() / "missing-program").string()};
  auto r = run_installer(std::move(options), nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to spawn '" + (home.tmp.path() / "missing-program").string() + "': "))
      << r.error();
}

}  // namespace
}  // namespace qc::agents

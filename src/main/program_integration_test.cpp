// The quorix-chat program itself: headless start, IPC, a second start, SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// QC_BINARY_DIR comes from the build, so the test runs the program just built there, not an
// installed one.
std::filesystem::path program() { return std::filesystem::path(QC_BINARY_DIR) / "src" / "main" / "quorix-chat"; }

// One started program: its process id, the read end of its output pipe, and all output read so
// far.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  // Grows with every read and is never cut, so a search also finds text that arrived during an
  // earlier wait.
  std::string seen;

  // Reads standard output until `pattern` shows up (or 60 s pass).
  bool wait_for(std::string const& needle) {
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (seen.find(needle) == std::string::npos) {
      // The deadline is looked at once per round, and a round waits at most 200 ms in poll, so a
      // silent child cannot hold the test much past 60 s.
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{out, POLLIN, 0};
      // Covers both a timeout and an interrupted poll; either way the loop tries again until the
      // deadline.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t const n = ::read(out, buf, sizeof(buf));
      // Zero means the child closed its output, so no more text can come and waiting on would be
      // pointless.
      if (n <= 0) return seen.find(needle) != std::string::npos;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Blocks with no time limit, so the tests first wait for the output that announces the end. A
  // normal exit gives its own code; death by a signal gives 128 plus its number, so SIGTERM (15)
  // would give 143.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Runs the program with its standard output on a pipe; standard error stays that of the test. The
// env list is the child's whole environment, so nothing of the test's own leaks in. A failed exec
// shows up as exit code 127.
Child start(std::vector<std::string> args, std::vector<std::string> env) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> full{program().string()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers refer into the strings of full and env, so neither may change between here and
    // execve.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the write end closed in this process, reading reports the end of the output once the
  // child's side is gone.
  c.out = fds[0];
  return c;
}

TEST(ProgramTest, HeadlessStartSecondStartAndSigterm) {
  // The process id in the name keeps test runs at the same time apart; leftovers under the same
  // name are removed first.
  auto dir = std::filesystem::temp_directory_path() / ("qc-program-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  // All the starts below share these folders, which is how the second finds the first and the last
  // finds the earlier port.
  std::vector<std::string> env{"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                               "QUORIX_CHAT_PROFILE_DIR=" + (dir / "profile").string(), "PATH=/usr/bin:/bin",
                               // The MCP start-up reaches the default web-tools entry: a closed
                               // loopback port here, so nothing leaves the machine.
                               "QC_MCP_WEB_TOOLS_URL=http://127.0.0.1:9/mcp"};

  Child first = start({"--headless"}, env);
  ASSERT_TRUE(first.wait_for("/#token=")) << first.seen;
  std::string_view const prefix = "Quorix Chat is running headless at http://127.0.0.1:";
  auto const at = first.seen.find(prefix);
  ASSERT_NE(at, std::string::npos) << first.seen;
  // The address is the start's last line: what the start-up logs as it ends comes before it.
  for (char const* before : {"MCP server initialization complete", "[quorix-core] attached to instance"})
    EXPECT_LT(first.seen.find(before), at) << before << "\n" << first.seen;
  auto const colon_end = at + prefix.size();
  auto const slash = first.seen.find("/#token=", colon_end);
  int const port = std::stoi(first.seen.substr(colon_end, slash - colon_end));
  // "/#token=" is 8 characters long, so the token starts 8 past the slash. A shorter token fails
  // one of the next two checks: substr stops at the end of the text, and a line break is not in
  // the alphabet.
  std::string const token = first.seen.substr(slash + 8, 32);
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto t = client.Post("/__ipc/app_token", auth, "{}", "application/json");
  ASSERT_TRUE(t);
  EXPECT_EQ(nlohmann::json::parse(t->body), token);
  auto c = client.Post("/__ipc/get_app_configurations", auth, "{}", "application/json");
  ASSERT_TRUE(c);
  EXPECT_EQ(nlohmann::json::parse(c->body)["data_folder"], (dir / "profile" / "data").string());
  // The same call without the Authorization header must be refused.
  EXPECT_EQ(client.Post("/__ipc/app_token", "{}", "application/json")->status, 401);

  // A second start hands its arguments to the first and ends with 0.
  Child second = start({"quorix://open?id=1"}, env);
  EXPECT_TRUE(second.wait_for("Quorix Chat is already running: handed \"quorix://open?id=1\" to it")) << second.seen;
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(first.wait_for("a new app instance was opened with [\"quorix://open?id=1\"]")) << first.seen;

  // SIGTERM takes the tray Quit's path: announced, delayed, cleaned up, exit 0.
  ::kill(first.pid, SIGTERM);
  EXPECT_TRUE(first.wait_for("App cleanup completed")) << first.seen;
  EXPECT_EQ(first.wait_exit(), 0);
  // No new wait is needed, as the text read up to the cleanup message is still in seen.
  EXPECT_NE(first.seen.find("Application exit requested"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "profile" / "data" / "logs" / "app.log"));

  // The next start serves the same origin (its local storage with it).
  Child again = start({"--headless"}, env);
  ASSERT_TRUE(again.wait_for("/#token=")) << again.seen;
  // An origin is scheme, host and port, so the new start must come up on the first start's port
  // although none was passed.
  EXPECT_NE(again.seen.find("Quorix Chat is running headless at http://127.0.0.1:" + std::to_string(port) + "/#token="),
            std::string::npos)
      << again.seen;
  ::kill(again.pid, SIGTERM);
  EXPECT_TRUE(again.wait_for("App cleanup completed")) << again.seen;
  EXPECT_EQ(again.wait_exit(), 0);
  // Removed only after the last child has exited, so no running program still writes there.
  std::filesystem::remove_all(dir);
}

TEST(ProgramTest, HelpPrintsTheUsageAndEnds) {
  auto dir = std::filesystem::temp_directory_path() / ("qc-program-help-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Child help = start({"--help"}, {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"});
  EXPECT_TRUE(help.wait_for("-h, --help")) << help.seen;
  EXPECT_EQ(help.wait_exit(), 0);
  // The awaited option line comes after the usage line, so seen already holds the start of the
  // text. Comparing from its first character also shows that nothing was printed ahead of it.
  EXPECT_TRUE(help.seen.starts_with("Usage: quorix-chat [--headless] [--port <port>] [<link>...]\n")) << help.seen;
  // Nothing was started: no data folder, no instance socket.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace

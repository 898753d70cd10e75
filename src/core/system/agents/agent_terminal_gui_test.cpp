// open_agent_terminal with a real terminal emulator (xterm, which logs what it shows) on the
// test's display: the banner appears and the command runs.

#include "core/system/agents/agent_terminal.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Waits (at most a minute) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(AgentTerminalGuiTest, XtermShowsTheBannerAndRunsTheCommand) {
  char const* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "needs xterm";

  testing::AgentHome home;
  fs::path const bin = home.tmp.path() / "bin";
  fs::path const log = home.tmp.path() / "xterm.log";
  fs::path const pid_file = home.tmp.path() / "xterm.pid";
  fs::path const ran = home.tmp.path() / "ran";
  // The Debian alternative would pick any terminal; this one logs what it shows.
  write_text(bin / "x-terminal-emulator",
             "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec xterm -l -lf '" + log.string() + "' \"$@\"\n",
             0755);
  home.fake.set("PATH", bin.string() + ":/usr/bin:/bin").set("DISPLAY", display);
  if (char const* xauth = std::getenv("XAUTHORITY")) home.fake.set("XAUTHORITY", xauth);
  home.reset();

  AgentTerminalInfo const agent{"codex", "Codex", "http://127.0.0.1:1337/v1", "qwen3"};
  auto opened = open_agent_terminal(*home.env, "echo agent-ran > '" + ran.string() + "'", std::nullopt, agent);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(ran); })) << "the command ran";
  EXPECT_EQ(read_text(ran), "agent-ran\n");
  EXPECT_TRUE(eventually([&] {
    return read_text(log).find("Quorix Chat - Codex - http://127.0.0.1:1337/v1 - qwen3") != std::string::npos;
  })) << read_text(log);

  // The window stays open on its shell: close it.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !read_text(pid_file).empty(); }));
  ::kill(std::stoi(read_text(pid_file)), SIGTERM);
}

}  // namespace
}  // namespace qc::agents

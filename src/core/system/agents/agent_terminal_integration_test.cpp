// open_agent_terminal against the fake x-terminal-emulator of testing/agent-fakes, which runs the
// program after "-e" (bash and its script) and keeps what it printed.

#include "core/system/agents/agent_terminal.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// PATH is a folder of links made for the test, so a terminal program installed on the machine is
// not on it. One is there just for the tests that call add_terminal(), and Failures depends on its
// absence.
class AgentTerminalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(record());
    // Stop at the first folder that has the tool: where /bin and /usr/bin both offer it, a second
    // create_symlink would throw because the link already exists.
    for (char const* tool : {"sh", "bash", "env", "mv", "dirname", "readlink", "cat"})
      for (fs::path dir : {"/usr/bin", "/bin"})
        if (fs::exists(dir / tool)) {
          fs::create_symlink(dir / tool, bin() / tool);
          break;
        }
    home.fake.set("PATH", bin().string()).set("QC_FAKE_RECORD_DIR", record().string()).set("QC_FAKE_TERMINAL_RUN", "1");
    home.reset();
  }
  [[nodiscard]] fs::path bin() const { return home.tmp.path() / "bin"; }
  [[nodiscard]] fs::path record() const { return home.tmp.path() / "record"; }
  void add_terminal() {
    // canonical() resolves the ../ steps and throws when the script is absent, so a wrong path
    // fails here and not later as a dangling link.
    fs::create_symlink(
        fs::canonical(fs::path(QC_TEST_SOURCE_DIR) / "../../../../testing/agent-fakes/x-terminal-emulator"),
        bin() / "x-terminal-emulator");
  }
  // The terminal is not waited for by the command: wait (at most a minute) for its output file.
  bool wait_for(fs::path const& file) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Existence is all that is checked and the callers read the file straight after, so it has to
    // appear with its content complete.
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  testing::AgentHome home;
};

TEST_F(AgentTerminalRunTest, ShowsTheBannerAndRunsTheCommandFromTheEnvironment) {
  add_terminal();
  // Both kinds of quotes must reach the shell unchanged, and $0 must expand to "bash", its value
  // under `bash -c <script>` with no further argument.
  std::string const command = "  echo \"agent says $0 'sk-secret'\"; env > \"$QC_FAKE_RECORD_DIR/agent.env\"  ";
  AgentTerminalInfo const agent{"codex", "Codex", "http://127.0.0.1:1337/v1", "qwen"};
  auto opened =
      open_agent_terminal(*home.env, command, ProxyEnv{"http://proxy:1", std::nullopt, std::nullopt, {}}, agent);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "opened");
  ASSERT_TRUE(wait_for(record() / "terminal.out"));
  EXPECT_EQ(read_text(record() / "terminal.out"),
            "Quorix Chat - Codex - http://127.0.0.1:1337/v1 - qwen\nagent says bash 'sk-secret'\n");
  std::string const argv = read_text(record() / "x-terminal-emulator.argv");
  EXPECT_EQ(argv.find("sk-secret"), std::string::npos) << "the command is not in the argument list";
  EXPECT_TRUE(argv.starts_with("-T\nQuorix Chat \u2013 Codex\n-e\nbash\n-c\n")) << argv;
  EXPECT_EQ(read_text(record() / "x-terminal-emulator.cwd"), (home.tmp.path() / "home").string() + "\n");
  std::string const agent_env = read_text(record() / "agent.env");
  // agent.env is written by `env` inside the command itself, so it shows what the agent's own
  // children would inherit.
  EXPECT_EQ(agent_env.find(kTerminalCommandVariable), std::string::npos) << "the agent does not inherit it";
  EXPECT_NE(agent_env.find("\nHTTP_PROXY=http://proxy:1\n"), std::string::npos);
}

TEST_F(AgentTerminalRunTest, Failures) {
  // No terminal has been added yet, so getting this text proves that the blank check comes before
  // the launch.
  EXPECT_EQ(open_agent_terminal(*home.env, " \t ", std::nullopt, std::nullopt).error(), "Empty terminal command");
  auto missing = open_agent_terminal(*home.env, "codex", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open terminal: ")) << missing.error();
}

TEST_F(AgentTerminalRunTest, MissingHomeKeepsTheProgramsFolder) {
  add_terminal();
  // The folder is named but not created, so the terminal must start in this test process's own
  // working directory.
  home.fake.set("HOME", (home.tmp.path() / "gone").string());
  home.reset();
  ASSERT_TRUE(open_agent_terminal(*home.env, "true", std::nullopt, std::nullopt));
  ASSERT_TRUE(wait_for(record() / "terminal.out"));
  EXPECT_EQ(read_text(record() / "x-terminal-emulator.cwd"), fs::current_path().string() + "\n");
}

}  // namespace
}  // namespace qc::agents

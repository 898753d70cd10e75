// install_agent and open_agent_terminal through the host's dispatcher: argument reading, the
// answers, and the install log events the page receives.

#include "core/system/agents/agent_probe.h"
#include "core/system/agents/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// `canonical` throws when the fake is absent from the source tree, so a wrong location shows up
// here and not as a dangling link.
fs::path fake(char const* name) {
  return fs::canonical(fs::path(QC_TEST_SOURCE_DIR) / "../../../../testing/agent-fakes" / name);
}

// Runs the host with a search path made of one folder, which holds links to a few system tools and
// the fake npm and terminal. A real npm or terminal on the machine therefore cannot be started by
// mistake.
struct AgentProcessHost : ::testing::Test, harness::TempHost {
  void SetUp() override {
    ASSERT_EQ(start("qc-agent-process"), "");
    fs::create_directories(bin());
    fs::create_directories(tmp / "record");
    for (char const* tool : {"sh", "bash", "env", "mkdir", "chmod", "sed", "mv", "dirname", "readlink", "cat"})
      for (fs::path dir : {"/usr/bin", "/bin"})
        if (fs::exists(dir / tool)) {
          // The first of the two folders that has the tool supplies the link. The `break` is
          // needed because a second link of the same name would make `create_symlink` throw.
          fs::create_symlink(dir / tool, bin() / tool);
          break;
        }
    fs::create_symlink(fake("npm"), bin() / "npm");
    fs::create_symlink(fake("x-terminal-emulator"), bin() / "x-terminal-emulator");
    env.set("PATH", bin().string())
        .set("QC_FAKE_RECORD_DIR", (tmp / "record").string())
        .set("QC_FAKE_NPM_PREFIX", (tmp / "npm-global").string());
    // The prefix is remembered for the whole process, so an answer from an earlier test would hide
    // this test's own npm folder.
    discard_npm_global_prefix();
  }
  void TearDown() override {
    // Likewise keeps this test's temporary prefix from reaching later tests in the same process.
    discard_npm_global_prefix();
    stop();
  }
  [[nodiscard]] fs::path bin() const { return tmp / "bin"; }
  // The answer and the payloads of the install log events, in order.
  std::pair<shell::Answer, std::vector<OJson>> install(std::string const& args, std::string const& event) {
    // The call yields its answer and the lines the host sent out. Lines of another kind, or with
    // another event name, are dropped, so a log sent under the wrong agent id appears as an empty
    // list.
    auto result = harness::call(*host, "install_agent", args);
    std::vector<OJson> payloads;
    for (std::string const& line : result.lines) {
      OJson const j = OJson::parse(line);
      if (j.value("kind", "") == "emit" && j.value("event", "") == event) payloads.push_back(j["payload"]);
    }
    return {std::move(result.answer), std::move(payloads)};
  }
};

TEST_F(AgentProcessHost, InstallAnswersNullAndStreamsTheLog) {
  // A null `no_proxy` next to a given `url` must be accepted.
  auto [answer, log] = install(R"({"agentId":"codex","proxy":{"url":"http://proxy.test:1","no_proxy":null}})",
                               "agent_install_log:codex");
  ASSERT_FALSE(answer.is_error()) << answer.json().dump();
  EXPECT_EQ(answer.json(), OJson(nullptr));
  EXPECT_EQ(log, (std::vector<OJson>{"npm install @openai/codex", "added 1 package in 1s"}));
  // The fake installs into the folder named by QC_FAKE_NPM_PREFIX, so the file shows that npm ran
  // through to its end.
  EXPECT_TRUE(fs::exists(tmp / "npm-global/bin/codex"));
}

TEST_F(AgentProcessHost, InstallRefusals) {
  // Ids are matched exactly: `Codex` is refused although `codex` can be installed.
  auto [unknown, log] = install(R"({"agentId":"Codex"})", "agent_install_log:Codex");
  ASSERT_TRUE(unknown.is_error());
  EXPECT_EQ(unknown.json(), OJson("Unknown or non-installable agent id: Codex"));
  EXPECT_TRUE(log.empty());

  // (A key given twice is refused by the back-ends' strict reading of the call, before routing.)
  for (char const* args :
       {R"({"agentId":"codex","proxy":{"url":5}})", R"({"agentId":"codex","proxy":{}})", R"({"proxy":null})"}) {
    SCOPED_TRACE(args);
    auto [answer, events] = install(args, "agent_install_log:codex");
    EXPECT_TRUE(answer.is_error());
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(fs::exists(tmp / "record/npm.argv")) << "nothing ran";
  }
}

TEST_F(AgentProcessHost, TerminalAnswersOpened) {
  EXPECT_EQ(call("open_agent_terminal", {{"command", "   "}}).json(), OJson("Empty terminal command"));
  // The agent lacks `endpoint`, so reading the arguments fails and no window is opened.
  auto missing =
      call("open_agent_terminal", {{"command", "codex"}, {"agent", {{"agentId", "codex"}, {"agentName", "Codex"}}}});
  EXPECT_TRUE(missing.is_error()) << "endpoint is required";
  auto opened =
      call("open_agent_terminal",
           {{"command", "codex"},
            {"proxy", nullptr},
            {"agent", {{"agentId", "codex"}, {"agentName", "Codex"}, {"endpoint", "http://127.0.0.1:1/v1"}}}});
  ASSERT_FALSE(opened.is_error()) << opened.json().dump();
  EXPECT_EQ(opened.json(), OJson("opened"));
  auto const argv = tmp / "record/x-terminal-emulator.argv";
  // `opened` is answered once the terminal has been started, which may be before the fake has
  // recorded its arguments, hence the wait.
  auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(argv) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The record has one argument per line. The title must come before `-e`, since what follows that
  // option is the command for the window.
  EXPECT_TRUE(testing::read_text(argv).starts_with("-T\nQuorix Chat \u2013 Codex\n-e\nbash\n-c\n"));
}

}  // namespace
}  // namespace qc::agents

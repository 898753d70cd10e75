// skill.run_script through the real dispatcher: the script is resolved before approval (the
// request names the skill and the file), run in the skill's folder with its arguments kept
// apart, and ended by its time limit, its output limit or the run's cancellation.

#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"
#include "core/agent/tools/process_test_support.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

// Builds a skill folder with four small scripts and a dispatcher whose gate allows everything
// unless a test scripts another answer. The scripts run as real processes, so the tests see true
// exit codes, output and timing.
class SkillScriptTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved to its canonical form because a test compares this path with what the script's pwd
    // prints, and a temporary folder may be reached through a symbolic link.
    skill = fs::canonical(dir.path()) / "skills" / "notes";
    fs::create_directories(skill / "scripts");
    // Ends each argument with a bar, which makes empty arguments and spaces inside them visible,
    // then prints the working folder.
    write("ok.sh", "printf '%s|' \"$@\"; pwd\n");
    write("fail.sh", "echo broken >&2; exit 4\n");
    write("flood.sh", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done\n");
    // Creates the file named by its first argument as a sign that it has started. With exec, sleep
    // takes the place of the shell, so no separate child is left to outlive it.
    write("slow.sh", "touch \"$1\"; exec sleep 60\n");
    auto table = std::make_shared<SkillScriptTable>();
    (*table)["notes"] = SkillScriptEntry{skill, {"ok.sh", "fail.sh", "flood.sh", "slow.sh"}, true, true, {}};
    (*table)["off"] = SkillScriptEntry{skill, {"ok.sh"}, false, true, {}};
    context.skill_scripts = table;
    context.working_folder = dir.path();
    context.gate = &gate;
    gate.fallback = true;
  }
  void write(std::string const& name, std::string const& body) { std::ofstream(skill / "scripts" / name) << body; }
  ToolOutcome call(Json args) {
    return dispatcher->dispatch_agent_tool({"skill.run_script", std::move(args)}, context);
  }

  utils::TempDir dir;
  fs::path skill;
  testing::ScriptedApprovalGate gate;
  ToolContext context;
  std::unique_ptr<ToolDispatcher> dispatcher = make_agent_tool_dispatcher();
};

TEST_F(SkillScriptTool, RunsTheDeclaredScriptInTheSkillsFolderAfterApproval) {
  ToolOutcome const outcome = call({{"skill", "notes"}, {"script", "ok.sh"}, {"args", {"a b", "$HOME", ""}}});
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  // "a b" stays one argument, $HOME is not expanded, and the empty argument yields the second of
  // the two bars before the folder.
  EXPECT_EQ(outcome.summary, "# notes/ok.sh\na b|$HOME||" + skill.string());
  EXPECT_EQ(*outcome.details, (Json{{"exitCode", 0}}));

  ASSERT_EQ(gate.requests.size(), 1u);
  auto const& resources = gate.requests[0].affected_resources;
  ASSERT_GE(resources.size(), 2u);
  // Counted from the end, since other resources may come before the skill and the file.
  EXPECT_EQ(resources[resources.size() - 2], (policy::ApprovalResource{"skill", "notes", "run_script"}));
  EXPECT_EQ(resources.back(), (policy::ApprovalResource{"file", (skill / "scripts" / "ok.sh").string(), "execute"}));
}

TEST_F(SkillScriptTool, FailuresAndRefusals) {
  ToolOutcome const failed = call({{"skill", "notes"}, {"script", "fail.sh"}});
  EXPECT_EQ(failed.status, ToolOutcomeStatus::Error);
  // The script writes to standard error only, and that text still reaches the summary.
  EXPECT_EQ(failed.summary, "# notes/fail.sh\nbroken");
  EXPECT_EQ(*failed.details, (Json{{"exitCode", 4}}));

  // Refused before anyone is asked.
  std::size_t const asked = gate.requests.size();
  EXPECT_EQ(call({{"skill", "off"}, {"script", "ok.sh"}}).summary,
            "Skill `off` is missing, disabled, incompatible, or unavailable");
  EXPECT_TRUE(call({{"skill", "notes"}, {"script", "../../x.sh"}})
                  .summary.starts_with("Skill `notes` does not declare script `../../x.sh` in requires_scripts."));
  // An unchanged count shows that both refusals came without a request to the gate.
  EXPECT_EQ(gate.requests.size(), asked);

  // Denied: nothing runs.
  gate.answers.push_back(false);
  ToolOutcome const denied = call({{"skill", "notes"}, {"script", "slow.sh"}, {"args", {(dir.path() / "m").string()}}});
  EXPECT_NE(denied.status, ToolOutcomeStatus::Ok);
  // slow.sh would have created this file as its first step, so its absence shows that the script
  // did not start.
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

TEST_F(SkillScriptTool, OutputPastTheLimitEndsTheScript) {
  // Ten minutes of allowed time, so that the endless output reaches its limit first.
  ToolOutcome const outcome = call({{"skill", "notes"}, {"script", "flood.sh"}, {"timeout_ms", 600000}});
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(outcome.summary, "Skill script exceeded the 16000-byte output limit");
}

TEST_F(SkillScriptTool, TheTimeLimitAndTheCancellationEndTheScript) {
  fs::path const started = dir.path() / "started";
  ToolOutcome const late =
      call({{"skill", "notes"}, {"script", "slow.sh"}, {"args", {started.string()}}, {"timeout_ms", 1000}});
  EXPECT_EQ(late.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(late.summary, "Skill script timed out after 1000ms");
  // The first run left its marker behind. If it stayed, the canceller below would see it at once
  // and could stop the run before the second script has started.
  fs::remove(started);

  std::stop_source stop;
  context.cancel = stop.get_token();
  // Declared after `stop` and `started`, so the jthread is joined before the objects it refers to
  // are destroyed.
  std::jthread canceller([&] {
    if (testing::eventually([&] { return fs::exists(started); })) stop.request_stop();
  });
  ToolOutcome const cancelled = call({{"skill", "notes"}, {"script", "slow.sh"}, {"args", {started.string()}}});
  EXPECT_EQ(cancelled.status, ToolOutcomeStatus::Cancelled);
  EXPECT_EQ(cancelled.summary, "Skill script cancelled");
}

}  // namespace
}  // namespace qc::agent::tools

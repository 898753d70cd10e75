// The program's agent turns: agent_run_turn is routed, and its tools are the built-in families
// with the real document parser behind os.fs.read_document.

#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"
#include "lib/commands/agent.h"
#include "testing/harness/temp_host.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::lib {
namespace {

namespace tools = agent::tools;

TEST(ProgramAgentTurn, EveryFamilyIsServedAndDocumentsAreReadByTheParser) {
  CommandServices::AgentTurn const turn = make_program_agent_turn();
  // bodies() is reached through the concrete dispatcher; the cast gives null for another type, so
  // the assertion must come before the loop.
  auto const* dispatcher = dynamic_cast<tools::ToolDispatcher const*>(turn.dispatcher.get());
  ASSERT_NE(dispatcher, nullptr);
  for (char const* name : {"os.fs.read_document", "os.shell.run", "os.git.status", "os.web.fetch", "os.code.find",
                           "os.proc.spawn", "os.clipboard.read", "os.media.youtube", "skill.run_script", "tool.view"})
    EXPECT_NE(dispatcher->bodies().find(name), nullptr) << name;

  utils::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(dir.path() / "rows.csv") << "name,count\nalpha,\"1,5\"\n";
  tools::testing::ScriptedApprovalGate gate;
  tools::ToolContext context;
  context.gate = &gate;
  context.working_folder = dir.path();
  // canonical() resolves symbolic links and throws when the folder does not exist, so the
  // temporary folder must be there first.
  context.connected_roots = std::make_shared<tools::ConnectedRoots>(
      std::vector<tools::ConnectedRoot>{{std::filesystem::canonical(dir.path()), true}});
  tools::ToolOutcome const read =
      turn.dispatcher->dispatch_agent_tool({"os.fs.read_document", {{"path", "rows.csv"}}}, context);
  ASSERT_EQ(read.status, tools::ToolOutcomeStatus::Ok) << read.summary;
  // The quoted field stays whole and loses its quotes: alpha,"1,5" is read as two fields and
  // joined to "alpha, 1,5". A plain split at the commas would give three fields, "alpha, 1, 5".
  EXPECT_EQ(read.summary, "name, count\nalpha, 1,5\n");
}

// TearDown stops the host even when an ASSERT has left the test body early.
class ProgramHost : public ::testing::Test, public harness::TempHost {
 protected:
  void TearDown() override { stop(); }
};

TEST_F(ProgramHost, AgentRunTurnIsRoutedWithTheProgramsTools) {
  // The callback sets the agent turn in the options; an empty string from start means there was no
  // error.
  ASSERT_EQ(start("qc-program-turn", [](HostOptions& o) { o.services.agent_turn = make_program_agent_turn(); }), "");
  EXPECT_TRUE(host->dispatcher().is_bound("agent_run_turn"));
  // The call is routed: its request is read by the turn's strict reader.
  shell::Answer const answer = call("agent_run_turn", {{"request", {{"run_id", "r1"}}}, {"onEvent", 1}});
  // The request carries run_id only, so the error names session_id, the field that is missing.
  // Such a message can come only from code that has parsed the request.
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.error_message(), "invalid args `request` for command `agent_run_turn`: missing field `session_id`");
}

}  // namespace
}  // namespace qc::lib

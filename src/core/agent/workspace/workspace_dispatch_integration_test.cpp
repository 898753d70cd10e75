// The workspace commands and agent_session_reseed through the real dispatcher of a headless host,
// with the arguments as the page sends them.

#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/session_store.h"
#include "testing/harness/temp_host.h"
#include "utils/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qc::agent::workspace {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Each test gets its own host, started in SetUp and stopped in TearDown. Commands go through
// value() when an answer is expected and error() when a refusal is. Both record a mismatch without
// ending the test, and put the command and its arguments in the failure text.
struct WorkspaceHost : ::testing::Test, harness::TempHost {
  fs::path data;
  void SetUp() override {
    // start() answers with an error text, so the empty string means the host is up. A fatal
    // failure here keeps the test body from running against a host that did not start.
    ASSERT_EQ(start("qc-workspace-host"), "");
    data = tmp / "profile" / "data";
  }
  void TearDown() override { stop(); }
  Json value(std::string const& command, Json const& args) {
    shell::Answer const a = call(command, args);
    EXPECT_FALSE(a.is_error()) << command << " " << args.dump() << ": " << a.error_message();
    return a.json();
  }
  std::string error(std::string const& command, Json const& args) {
    shell::Answer const a = call(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump() << " answered " << a.json().dump();
    return a.error_message();
  }
};

TEST_F(WorkspaceHost, TheDefaultWorkspaceIsBrowsedWithTheRootsOwnIdentifier) {
  // Asking for the root comes first because it also creates the default folder; the stream below
  // could not open notes.md without it.
  Json const root = value("agent_workspace_root", {{"request", Json::object()}});
  EXPECT_EQ(root["path"], (data / "agent-workspace").string());
  EXPECT_EQ(root["name"], "agent-workspace");
  std::ofstream(data / "agent-workspace" / "notes.md") << "# Notes\n";
  Json const request = {{"rootPath", root["path"]}, {"rootId", root["rootId"]}};
  Json const listed = value("agent_workspace_list", {{"request", request}});
  // The time is taken from the answer itself, as the test cannot know it beforehand. Comparing the
  // dumped texts also pins the order of the keys and rules out extra ones. The size 8 is the seven
  // characters of "# Notes" plus the newline.
  EXPECT_EQ(listed.dump(), Json::array({{{"name", "notes.md"},
                                         {"path", "notes.md"},
                                         {"kind", "file"},
                                         {"size", 8},
                                         {"modifiedMs", listed[0]["modifiedMs"]}}})
                               .dump());
  Json with_path = request;
  with_path["path"] = "notes.md";
  EXPECT_EQ(value("agent_workspace_read_text", {{"request", with_path}}).dump(),
            R"({"path":"notes.md","content":"# Notes\n","truncated":false})");
  Json const stat = value("agent_workspace_stat", {{"request", with_path}});
  EXPECT_EQ(stat["extension"], "md");
  EXPECT_EQ(stat["absolutePath"], (data / "agent-workspace" / "notes.md").string());
  EXPECT_EQ(value("agent_workspace_resolve_path", {{"request", with_path}}), stat["absolutePath"]);
  // rootPath "" over workingDir is the default workspace too.
  Json const blank = {{"rootPath", ""}, {"workingDir", tmp.string()}, {"rootId", root["rootId"]}};
  // The identifier of the default root is still accepted here, which shows that workingDir was not
  // the folder chosen.
  EXPECT_EQ(value("agent_workspace_list", {{"request", blank}}).size(), 1u);
}

TEST_F(WorkspaceHost, RequestsOfTheWrongShapeAreRefusedByTheArgumentReader) {
  // In turn: a negative limit, a path given under both of its names at once, and a number where a
  // text belongs.
  for (Json bad : {Json{{"maxBytes", -1}, {"relativePath", "x"}}, Json{{"path", "a"}, {"relativePath", "a"}},
                   Json{{"workingDir", 3}}}) {
    SCOPED_TRACE(bad.dump());
    std::string const e = error("agent_workspace_read_text", {{"request", bad}});
    EXPECT_NE(e.find("request"), std::string::npos) << e;
  }
}

TEST_F(WorkspaceHost, ReseedRebuildsTheSessionAndRefusesBadMessagesFirst) {
  // Reseed does not create a thread's folder, as the "nothread" case at the end shows, so the
  // folder has to exist beforehand.
  fs::create_directories(data / "threads" / "t1");
  Json const messages = Json::array({{{"role", "user"}, {"text", "hi"}}, {{"role", "assistant"}, {"text", "hello"}}});
  EXPECT_EQ(value("agent_session_reseed", {{"sessionId", "t1"}, {"messages", messages}}), nullptr);
  auto const state = runtime::load_agent_session(data, "t1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->turns.size(), 2u);
  EXPECT_EQ(error("agent_session_reseed", {{"sessionId", ".."}, {"messages", messages}}),
            "session_id must be a safe single path component");
  EXPECT_EQ(error("agent_session_reseed", {{"sessionId", ""}, {"messages", messages}}),
            "session_id must be a non-empty path component");
  // Keeps the bytes of the good reseed, so that the comparison after the loop shows a refused one
  // leaves the file as it was.
  std::string const before = *utils::read_file(data / "threads" / "t1" / "agent-session.json");
  for (std::string role : {"system", "tool"}) {
    std::string const e = error("agent_session_reseed",
                                {{"sessionId", "t1"}, {"messages", Json::array({{{"role", role}, {"text", "x"}}})}});
    EXPECT_NE(e.find("messages"), std::string::npos) << e;
  }
  EXPECT_EQ(*utils::read_file(data / "threads" / "t1" / "agent-session.json"), before);
  EXPECT_TRUE(error("agent_session_reseed", {{"sessionId", "nothread"}, {"messages", messages}})
                  .starts_with("Agent thread directory does not exist"));
}

// A turn of the session holds its lock from before it reads the file to after it writes it: a
// reseed meanwhile waits and then builds on what the turn saved.
TEST_F(WorkspaceHost, ReseedWaitsForTheSessionsTurnLock) {
  fs::create_directories(data / "threads" / "t1");
  // The lock comes from the host's own state, so it is the one the command will wait for; a lock
  // made apart from it would hold nothing back.
  auto lock = runtime::session_lock_for(*host->app_state(), "t1");
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard.owns());
  Json const messages = Json::array({{{"role", "user"}, {"text", "first"}},
                                     {{"role", "assistant"}, {"text", "done"}},
                                     {{"role", "user"}, {"text", "next"}}});
  // The command blocks while the guard is held, so it needs a thread of its own; called from here
  // it would never return.
  std::thread reseed([&] {
    EXPECT_EQ(value("agent_session_reseed", {{"sessionId", "t1"}, {"messages", messages}}), nullptr);
  });
  // The "turn" saves its conversation, with a tool call between its user and reply turns.
  runtime::AgentSessionState turn;
  turn.session_id = "t1";
  turn.turn_count = 1;
  using T = runtime::AgentSessionTurn;
  // The two tool entries do not occur in the reseed messages, so finding them afterwards can only
  // mean that the reseed read this save.
  turn.turns = {T{T::User{"first"}}, T{T::AssistantToolCall{"os.fs.read", std::nullopt}},
                T{T::ToolResult{"os.fs.read", tools::ToolOutcomeStatus::Ok, "read"}}, T{T::AssistantReply{"done"}}};
  ASSERT_TRUE(runtime::save_agent_session(data, turn));
  // The release has to come before the join: the reseed cannot finish while the guard is held, and
  // the join would wait for ever.
  guard.release();
  reseed.join();
  auto const state = runtime::load_agent_session(data, "t1");
  ASSERT_TRUE(state);
  // Four saved entries plus the new "next" make five. A session built from the messages alone
  // would have three, and one saved over by the turn after an early reseed would have four.
  ASSERT_EQ(state->turns.size(), 5u) << "the reseed did not build on the turn's save";
  EXPECT_EQ(state->turns.back(), T{T::User{"next"}});
  EXPECT_EQ(state->turn_count, 1u);
}

}  // namespace
}  // namespace qc::agent::workspace

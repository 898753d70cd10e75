/*
 * Runs the load, save and path checks of the session store against real folders on disk, comparing
 * both the returned values or error texts and what is left in the thread folder afterwards. The
 * fixture lays out a data folder with one empty thread folder, `sample` supplies a state with one
 * turn of each kind, and the tests save, load or plant hand-written JSON there. The error texts
 * are matched literally, so rewording a message in the store breaks these tests.
 */
#include "core/agent/runtime/session_store.h"

#include "core/agent/runtime/test_support.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;
using Turn = AgentSessionTurn;
using testing::read_text;
using testing::write_text;

// googletest builds a new fixture object for each test, so `m_tmp` is constructed anew and files
// from one test do not reach the next through it.
class AgentSessionStoreTest : public ::testing::Test {
 protected:
  // The store refuses a thread folder that does not exist and does not create it, so it has to be
  // made before a load or save can succeed.
  void SetUp() override { fs::create_directories(data() / "threads" / "t1"); }
  [[nodiscard]] fs::path data() const { return m_tmp.path() / "data"; }
  [[nodiscard]] fs::path file() const { return data() / "threads" / "t1" / "agent-session.json"; }
  // Directory iteration order is unspecified; sorting makes the result comparable with a fixed
  // list. A leftover temporary file would show up as an extra name.
  [[nodiscard]] std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(data() / "threads" / "t1")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir m_tmp;
};

// A save takes its thread folder from the state's own `session_id`, so passing another id here
// redirects the save to that folder.
AgentSessionState sample(std::string id = "t1") {
  AgentSessionState s;
  s.session_id = std::move(id);
  s.turn_count = 1;
  // The two-byte UTF-8 letter, the quotes and the newline make the golden file also pin down how
  // the writer encodes and escapes text.
  s.turns = {{Turn::User{"h\xc3\xa9llo \"quoted\"\n"}},
             {Turn::AssistantToolCall{"os.fs.list", nlohmann::ordered_json::object()}},
             {Turn::ToolResult{"os.fs.list", tools::ToolOutcomeStatus::Ok, "a\nb"}},
             {Turn::AssistantReply{"two files"}}};
  s.loaded_tools = {"os.git.show"};
  s.loaded_skills = {{"pdf", "1.2.0", "Use it.", 1735689600}};
  return s;
}

TEST_F(AgentSessionStoreTest, MissingFileGivesAFreshState) {
  auto s = load_agent_session(data(), "t1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, 2u);
  EXPECT_EQ(s->session_id, "t1");
  EXPECT_EQ(s->turn_count, 0u);
  EXPECT_TRUE(s->turns.empty() && s->loaded_tools.empty() && s->loaded_skills.empty());
}

// The comparison with the golden file is on the whole text, so a change in indent, member order or
// final newline fails here even if the file still loads.
TEST_F(AgentSessionStoreTest, RoundTripMatchesTheGoldenFile) {
  ASSERT_TRUE(save_agent_session(data(), sample()));
  EXPECT_EQ(read_text(file()), read_text(fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "agent-session.golden.json"));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"agent-session.json"})) << "no temporary file stays";
  auto back = load_agent_session(data(), "t1");
  ASSERT_TRUE(back) << back.error();
  AgentSessionState expected = sample();
  // `sample` gives turn 1 an empty args object, which the file does not carry. Without this reset
  // the loaded turn, whose args are absent, would compare unequal.
  std::get<Turn::AssistantToolCall>(expected.turns[1].value).args.reset();
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(render_session_turn(back->turns[1]), R"(ASSISTANT_TOOL_CALL: {"tool":"os.fs.list"})");
}

// A version 1 file without `loaded_skills` loads and is upgraded in memory. `loaded_tools`, by
// contrast, is required, as the last case shows.
TEST_F(AgentSessionStoreTest, VersionOneIsReadAsTwo) {
  write_text(file(), R"({"version":1,"session_id":"t1","turn_count":4,"turns":[],"loaded_tools":[]})");
  auto s = load_agent_session(data(), "t1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, 2u);
  EXPECT_EQ(s->turn_count, 4u);
  write_text(file(), R"({"version":3,"session_id":"t1","turn_count":4,"turns":[],"loaded_tools":[]})");
  EXPECT_EQ(load_agent_session(data(), "t1").error(), "Unsupported agent session version 3");
  write_text(file(), R"({"version":2,"session_id":"t1","turn_count":4,"turns":[]})");
  EXPECT_EQ(load_agent_session(data(), "t1").error(), "Could not parse agent session: missing field `loaded_tools`");
}

TEST_F(AgentSessionStoreTest, SizeLimitIsExactlyFourMebibytes) {
  std::string const head = R"({"version":2,"session_id":"t1","turn_count":0,"turns":[],"loaded_tools":[]})";
  // The head is 75 bytes, so 4,194,229 spaces fill the file to the limit. Trailing whitespace is
  // not text after the root object, so the strict reader accepts it.
  std::string text = head + std::string(kMaxSessionFileBytes - head.size(), ' ');
  ASSERT_EQ(text.size(), 4'194'304u);
  write_text(file(), text);
  EXPECT_TRUE(load_agent_session(data(), "t1")) << "4,194,304 bytes are read";
  write_text(file(), text + " ");
  EXPECT_EQ(load_agent_session(data(), "t1").error(), "Agent session file is too large");

  // A valid state whose text is too long: refused before any file is made.
  fs::remove(file());
  AgentSessionState big = sample();
  std::string summary;
  // Each emoji is one character but four bytes: 16,000 of them take 64,000 bytes, and 96 such
  // turns take 6,144,000, well over 4,194,304.
  for (int i = 0; i < 16'000; ++i) summary += "\xf0\x9f\x98\x80";
  big.turns.assign(96, {Turn::ToolResult{"os.fs.read", tools::ToolOutcomeStatus::Ok, summary}});
  // Passing validation first shows that the refusal below comes from the size of the serialized
  // text, not from one of the rules on the state.
  ASSERT_TRUE(validate_agent_session(big, "t1"));
  EXPECT_EQ(save_agent_session(data(), big).error(), "Agent session file would exceed its size limit");
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(AgentSessionStoreTest, ThreadFolderMustLieInsideTheThreadsFolder) {
  fs::create_directories(m_tmp.path() / "elsewhere" / "t2");
  fs::create_directory_symlink(m_tmp.path() / "elsewhere" / "t2", data() / "threads" / "t2");
  EXPECT_EQ(load_agent_session(data(), "t2").error(), "Agent thread directory escapes the threads root");
  EXPECT_EQ(save_agent_session(data(), sample("t2")).error(), "Agent thread directory escapes the threads root");
  // The link's target is still empty, so the refused save wrote nothing through the link.
  EXPECT_TRUE(fs::is_empty(m_tmp.path() / "elsewhere" / "t2"));

  // A link to another thread folder directly inside the threads folder passes.
  fs::create_directory_symlink(data() / "threads" / "t1", data() / "threads" / "t3");
  EXPECT_TRUE(resolve_agent_thread_dir(data(), "t3"));

  // A missing thread folder is an error, unlike a missing session file in an existing folder,
  // which gives a fresh state.
  auto missing = load_agent_session(data(), "t9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Agent thread directory does not exist: ")) << missing.error();
  EXPECT_FALSE(fs::exists(data() / "threads" / "t9"));
  EXPECT_TRUE(save_agent_session(data(), sample("t9")).error().starts_with("Agent thread directory does not exist: "));
  EXPECT_FALSE(fs::exists(data() / "threads" / "t9"));

  write_text(data() / "threads" / "plain", "x");
  EXPECT_EQ(load_agent_session(data(), "plain").error(), "Agent thread path is not a directory");
  EXPECT_EQ(load_agent_session(data(), "a/b").error(), "session_id must be a safe single path component");
  EXPECT_TRUE(load_agent_session(m_tmp.path() / "no-data", "t1")
                  .error()
                  .starts_with("Agent threads directory does not exist: "));
}

TEST_F(AgentSessionStoreTest, FailedReplaceKeepsTheOldFileAndRemovesTheTemporaryOne) {
  ASSERT_TRUE(save_agent_session(data(), sample()));
  std::string const old = read_text(file());
  AgentSessionState changed = sample();
  changed.turn_count = 2;

  // A folder in the file's place makes the rename fail.
  fs::remove(file());
  // The child makes the blocking folder non-empty, so it cannot be replaced as an empty one might
  // be. Its survival is checked after the failed save.
  fs::create_directories(file() / "occupied");
  auto failed = save_agent_session(data(), changed);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not replace agent session: ")) << failed.error();
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"agent-session.json"}));
  EXPECT_TRUE(fs::is_directory(file() / "occupied"));

  // An invalid state writes nothing and leaves the file as it was.
  fs::remove_all(file());
  write_text(file(), old);
  changed.session_id = "t1";
  // 97 turns is one more than `kMaxSessionTurns`, the smallest count that is refused; the size
  // test above passes validation with exactly 96.
  changed.turns.assign(97, {Turn::User{"x"}});
  EXPECT_EQ(save_agent_session(data(), changed).error(), "Agent session contains too many turns");
  EXPECT_EQ(read_text(file()), old);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"agent-session.json"}));
}

}  // namespace
}  // namespace qc::agent::runtime

/*
 * Checks that old Goose shell blocks and saved agent variables are taken away only when they are
 * recognised as ours, and that the rest of those files stays. The shell block table runs on plain
 * strings. The other tests use a fixture with a temporary home. Its table tests write the
 * saved-variables file, reset the fixture, make the call and then compare what is left on disk.
 */
#include "core/system/agents/env_agents.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

std::string const kMarker = "# Quorix Chat - Goose Config";

TEST(GooseBlocks, ShellFileTable) {
  struct Case {
    char const* name;
    std::string before;
    std::optional<std::string> after;
  };
  // Markers count in pairs, and only known assignments between a pair go, so PATH survives in the
  // first case. With three markers the first two enclose GOOSE_MODEL=1, which goes. The third has
  // no partner, so its own line goes but GOOSE_MODEL=3 after it stays. "exportGOOSE_MODEL" is a
  // different name and is kept.
  Case const cases[] = {
      {"pair", kMarker + "\nexport GOOSE_PROVIDER=openai\nexport PATH=/x:$PATH\n" + kMarker + "\n",
       "export PATH=/x:$PATH\n"},
      {"single marker", "a\n" + kMarker + "\nexport GOOSE_MODEL=m\n", "a\nexport GOOSE_MODEL=m\n"},
      {"spacing", kMarker + " start\n   export   OPENAI_HOST =http://x\nexportGOOSE_MODEL=m\n\n" + kMarker + " end",
       "exportGOOSE_MODEL=m"},
      {"crlf", kMarker + "\r\nOPENAI_API_KEY=quorix\r\n" + kMarker + "\r\nkeep\r\n", "keep\r\n"},
      {"no markers", "export GOOSE_PROVIDER=openai\n", std::nullopt},
      {"three markers", kMarker + "\nGOOSE_MODEL=1\n" + kMarker + "\nGOOSE_MODEL=2\n" + kMarker + "\nGOOSE_MODEL=3\n",
       "GOOSE_MODEL=2\nGOOSE_MODEL=3\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_goose_block(c.before), c.after);
  }
}

struct EnvAgents : ::testing::Test {
  testing::AgentHome h;
  fs::path store() const { return h.tmp.path() / "config/environment.d/60-quorix-chat.conf"; }
  // Replaces the whole file, so no case sees what an earlier one left.
  void save(std::string const& text) { write_text(store(), text, 0600); }
};

TEST_F(EnvAgents, GooseVariablesAreRemovedOnlyWhenTheyPointHere) {
  std::string const ours =
      "GOOSE_PROVIDER=openai\nGOOSE_MODEL=m\nOPENAI_HOST=http://127.0.0.1:1337\nOPENAI_BASE_PATH=v1/chat/completions\n";
  struct Case {
    char const* name;
    std::string saved;
    std::optional<std::string> key;
    std::string left;
  };
  // The provider must be exactly "openai" and the host must carry our port, or the whole group
  // stays. The API key is judged apart from the group: "quorix" goes, while "sk-cloud" goes only
  // when the caller passes that same key.
  Case const cases[] = {
      {"placeholder key", ours + "OPENAI_API_KEY=quorix\nKEEP=1\n", std::nullopt, "KEEP=1\n"},
      {"the user's own key", ours + "OPENAI_API_KEY=sk-cloud\n", std::nullopt, "OPENAI_API_KEY=sk-cloud\n"},
      {"the current key", ours + "OPENAI_API_KEY=sk-cloud\n", std::string("sk-cloud"), ""},
      {"provider in capitals",
       "GOOSE_PROVIDER=OpenAI\nOPENAI_HOST=http://127.0.0.1:1337\n"
       "OPENAI_BASE_PATH=v1/chat/completions\n",
       std::nullopt,
       "GOOSE_PROVIDER=OpenAI\nOPENAI_HOST=http://127.0.0.1:1337\nOPENAI_BASE_PATH=v1/chat/completions\n"},
      {"another port",
       "GOOSE_PROVIDER=openai\nOPENAI_HOST=http://127.0.0.1:9999\nOPENAI_BASE_PATH=v1/chat/completions\n", std::nullopt,
       "GOOSE_PROVIDER=openai\nOPENAI_HOST=http://127.0.0.1:9999\nOPENAI_BASE_PATH=v1/chat/completions\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.saved);
    // Set again for each case, because a case that removes the group also removes this variable.
    // Text that still holds GOOSE_PROVIDER is the sign that the variable must have survived.
    h.fake.set("GOOSE_MODEL", "m");
    h.reset();
    ASSERT_TRUE(clear_legacy_goose_settings(*h.env, c.key));
    EXPECT_EQ(read_text(store()), c.left);
    // Removed ones are gone from the program's own environment too.
    EXPECT_EQ(h.env->process().get("GOOSE_MODEL").has_value(), c.left.find("GOOSE_PROVIDER") != std::string::npos);
  }
}

TEST_F(EnvAgents, GooseShellFilesThroughLinks) {
  // The real file lies outside the home folder and has mode 0640. The edit has to go through the
  // link, keeping both the link and that mode.
  write_text(h.tmp.path() / "dotfiles/bashrc", "x\n" + kMarker + "\nexport GOOSE_MODEL=m\n" + kMarker + "\n", 0640);
  fs::create_symlink(h.tmp.path() / "dotfiles/bashrc", h.home() / ".bashrc");
  ASSERT_TRUE(configure_goose(*h.env, {"http://127.0.0.1:1337/v1", std::string("m"), std::nullopt, 8u}));
  EXPECT_TRUE(fs::is_symlink(h.home() / ".bashrc"));
  EXPECT_EQ(read_text(h.tmp.path() / "dotfiles/bashrc"), "x\n");
  EXPECT_EQ(testing::mode_of(h.tmp.path() / "dotfiles/bashrc"), 0640u);
}

TEST_F(EnvAgents, SavedAgentVariablesOwnership) {
  struct Case {
    char const* name;
    char const* id;
    std::string saved;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string left;
  };
  std::string const openhands = "LLM_MODEL=m\nLLM_BASE_URL=http://127.0.0.1:1337\nLLM_API_KEY=sk-9\n";
  // For openhands a placeholder key is enough to drop the group, even with the foreign base URL
  // "u". Otherwise the saved URL must match the given one, where a trailing "/v1/" makes no
  // difference. For poolside a matching key counts only when a URL is given too. An unknown id
  // succeeds and changes nothing.
  Case const cases[] = {
      {"placeholder", "openhands", "LLM_MODEL=m\nLLM_BASE_URL=u\nLLM_API_KEY=quorix\nX=1\n", std::nullopt, std::nullopt,
       "X=1\n"},
      {"base url without /v1", "openhands", openhands, std::string("http://127.0.0.1:1337/v1/"), std::nullopt, ""},
      {"disconnect leaves it", "openhands", openhands, std::nullopt, std::nullopt, openhands},
      {"same key", "poolside", "POOLSIDE_API_KEY=k1\nPOOLSIDE_STANDALONE_MODEL=m\n", std::string("http://x"),
       std::string("k1"), ""},
      {"key without url", "poolside", "POOLSIDE_API_KEY=k1\n", std::nullopt, std::string("k1"),
       "POOLSIDE_API_KEY=k1\n"},
      {"user's meta key", "muse", "META_API_KEY=mine\n", std::string("http://127.0.0.1:1337/v1"), std::string("other"),
       "META_API_KEY=mine\n"},
      {"unknown id", "nobody", "LLM_API_KEY=quorix\n", std::nullopt, std::nullopt, "LLM_API_KEY=quorix\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.saved);
    h.reset();
    ASSERT_TRUE(clear_saved_agent_env(*h.env, c.id, c.url, c.key));
    EXPECT_EQ(read_text(store()), c.left);
  }
  // With no saved file, connecting must still succeed and must not create one.
  fs::remove(store());
  EXPECT_TRUE(
      configure_env_agent(*h.env, "openhands", {"http://127.0.0.1:1337/v1", std::string("m"), std::nullopt, 0u}));
  EXPECT_FALSE(fs::exists(store()));
}

}  // namespace
}  // namespace qc::agents

/*
 * Checks the Codex set-up at two levels. The CodexText tests feed strings to the pure functions
 * that build the profile, read version output and scan for old blocks, and compare exact texts.
 * The CodexFiles tests run the file operations in a test home directory and look at contents,
 * modes and which files exist afterwards. The marker and body strings in the middle are shared by
 * both levels, so changing one affects scanner and repair tests together.
 */
#include "core/system/agents/codex_config.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Spelled out here instead of taken from the code under test, so a change to the header's wording
// shows up as a failing golden.
std::string const kHeader =
    "# Managed by Quorix Chat: `codex --profile quorix-chat` runs Codex on your local models.\n"
    "# Quorix Chat rewrites this file when Codex is connected again and deletes it on disconnect.\n";

TEST(CodexText, ProfileGoldens) {
  EXPECT_EQ(kHeader.size(), 182u);
  EXPECT_EQ(codex_profile_text("http://127.0.0.1:1337/v1", "qwen3", false, std::nullopt),
            kHeader +
                "model = \"qwen3\"\nmodel_provider = \"quorix-chat\"\n\n[model_providers.quorix-chat]\n"
                "name = \"Quorix Chat\"\nbase_url = \"http://127.0.0.1:1337/v1\"\n");
  // With a context length two more lines appear, and the compact limit is three quarters of it:
  // 100000 gives 75000. A key in use adds just the variable's name, not the key.
  EXPECT_EQ(codex_profile_text("u", "m", true, 100000u),
            kHeader +
                "model = \"m\"\nmodel_provider = \"quorix-chat\"\nmodel_context_window = 100000\n"
                "model_auto_compact_token_limit = 75000\n\n[model_providers.quorix-chat]\nname = \"Quorix Chat\"\n"
                "base_url = \"u\"\nenv_key = \"QUORIX_CHAT_API_KEY\"\n");
  // 0 is no context length; the limit is computed without overflow.
  EXPECT_EQ(codex_profile_text("u", "m", false, 0u), codex_profile_text("u", "m", false, std::nullopt));
  // Three quarters of 4294967295 is 3221225471.25, cut to 3221225471. Multiplying by 3 in 32 bits
  // would wrap, so this fails if the sum is narrowed.
  EXPECT_NE(codex_profile_text("u", "m", false, 4294967295u).find("model_auto_compact_token_limit = 3221225471\n"),
            std::string::npos);
  // Rounding down takes 1 to 0, and the line is still written.
  EXPECT_NE(codex_profile_text("u", "m", false, 1u).find("model_auto_compact_token_limit = 0\n"), std::string::npos);
}

TEST(CodexText, BasicStringsEscapeAndReadBack) {
  std::string const odd = "a\"b\\c\nd\te\x7f\x01\b\f\r\xC3\xA9";
  EXPECT_EQ(toml_basic_string(odd), "\"a\\\"b\\\\c\\nd\\te\\u007F\\u0001\\b\\f\\r\xC3\xA9\"");
  std::string const text = codex_profile_text("http://h/\"x\"", odd, true, 32768u);
  // Reading back with toml++ shows that the escapes mean the same to a real parser, for the model
  // and for a URL with quotes; 32768 gives a limit of 24576.
  auto const doc = toml::parse(text);
  EXPECT_EQ(doc["model"].value<std::string>(), odd);
  EXPECT_EQ(doc["model_providers"]["quorix-chat"]["base_url"].value<std::string>(), "http://h/\"x\"");
  EXPECT_EQ(doc["model_auto_compact_token_limit"].value<std::int64_t>(), 24576);
}

TEST(CodexText, VersionWords) {
  struct Case {
    char const* output;
    bool parses;
    bool refused;
  };
  // The gate compares numbers, not text: 0.99 is refused although "99" sorts after "134". A
  // missing patch number, a suffix such as "-alpha.1" or "+build" and repeated leading v's still
  // parse, while a minor part that is not a number does not.
  Case const cases[] = {
      {"codex-cli 0.133.9\n", true, true},
      {"codex-cli 0.134.0\n", true, false},
      {"codex v0.200.0-alpha.1", true, false},
      {"1.0", true, false},
      {"codex 0.99+build", true, true},
      {"codex-cli", false, false},
      {"", false, false},
      {"0.x.1", false, false},
      {"vvv0.12", true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.output);
    auto v = parse_codex_version(c.output);
    ASSERT_EQ(v.has_value(), c.parses);
    // Output that does not parse has no version to judge, so the refused column has no effect in
    // those rows.
    if (v) {
      EXPECT_EQ(codex_version_refusal(*v).has_value(), c.refused);
    }
  }
  EXPECT_EQ(codex_version_refusal(*parse_codex_version("0.133.9")),
            "Codex CLI 0.133.9 is too old for Quorix Chat. Update it to 0.134 or newer and connect again.");
}

// Both markers carry their own newline, so they can be joined into whole lines, and putting "# "
// in front turns one into a marker inside another line.
std::string const kOpen = "# >>> Quorix Chat (managed) >>>\n";
std::string const kClose = "# <<< Quorix Chat (managed) <<<\n";
// Holds two different models on purpose, one at top level and one in the profile table, so a test
// can tell which of them the scan reports.
std::string const kBody =
    "model = \"top\"\nmodel_provider = \"quorix\"\n[model_providers.quorix]\nname = \"Quorix Chat\"\n"
    "base_url = \"http://127.0.0.1:1337/v1\"\nenv_key = \"QUORIX_CHAT_API_KEY\"\n[profiles.quorix]\n"
    "model = \"in-profile\"\nmodel_provider = \"quorix\"\n";

TEST(CodexText, LegacyBlocksThatAreRefused) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The rows go from misplaced markers to foreign contents. Blocks count from 1, and an empty
  // block is acceptable, which is why the sixth row blames block 2. A known key with another value
  // or type, such as model = 3, is refused like an unknown key.
  Case const cases[] = {
      {"a = 1\n# " + kOpen + kClose, "an Quorix Chat marker is part of another line"},
      {kOpen + kOpen + kClose + kClose, "a block opens inside another one"},
      {kClose + kOpen, "a block closes without opening"},
      {"x = 1\n" + kOpen + "model = \"m\"\n", "a block is never closed"},
      {kOpen + "model = \"m\"\nextra = true\n" + kClose, "block 1 has settings Quorix Chat never writes"},
      {kOpen + kClose + kOpen + "model_provider = \"openai\"\n" + kClose,
       "block 2 has settings Quorix Chat never writes"},
      {kOpen + "[model_providers.quorix]\nname = \"Other\"\n" + kClose,
       "block 1 has settings Quorix Chat never writes"},
      {kOpen + "model = 3\n" + kClose, "block 1 has settings Quorix Chat never writes"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const scan = scan_legacy_codex_text(c.text);
    EXPECT_EQ(scan.kind, LegacyScan::Kind::Unsafe);
    EXPECT_EQ(scan.reason, c.reason);
  }
  auto const invalid = scan_legacy_codex_text(kOpen + "model = \"m\"\nmodel = \n" + kClose);
  ASSERT_EQ(invalid.kind, LegacyScan::Kind::Unsafe);
  EXPECT_TRUE(invalid.reason.starts_with("block 1 is not valid TOML (line 2: ")) << invalid.reason;
  // The block itself is fine here, but taking it out leaves an array that is not closed, hence
  // InvalidAfter and not Unsafe.
  auto const after = scan_legacy_codex_text("a = [\n" + kOpen + kClose);
  ASSERT_EQ(after.kind, LegacyScan::Kind::InvalidAfter);
  EXPECT_TRUE(after.reason.starts_with("line ")) << after.reason;
}

TEST(CodexText, LegacyBlocksThatAreRemoved) {
  // The kept line ends in CRLF and is followed by blank lines; the result has a plain newline and
  // just one at the end.
  auto const scan = scan_legacy_codex_text("\n\n" + kOpen + kBody + kClose + "\n  \nkeep = 1\r\n\n\n");
  ASSERT_EQ(scan.kind, LegacyScan::Kind::Removable) << scan.reason;
  // The block did not start the file: the blank lines around it stay, the trailing ones go.
  EXPECT_EQ(scan.new_text, "\n\n\n  \nkeep = 1\n");
  EXPECT_EQ(scan.model, "in-profile");  // profiles.quorix is examined after the top-level model
  EXPECT_EQ(scan.base_url, "http://127.0.0.1:1337/v1");
  EXPECT_TRUE(scan.env_key);

  // Here the block opens the file, so the blank lines after it go too and the text starts at the
  // first kept setting.
  auto const top = scan_legacy_codex_text(kOpen + "model = \"m\"\n" + kClose + "\n \nkeep = 1\n");
  ASSERT_EQ(top.kind, LegacyScan::Kind::Removable);
  EXPECT_EQ(top.new_text, "keep = 1\n");
  EXPECT_FALSE(top.env_key);
  EXPECT_FALSE(top.base_url);

  // A closing marker with a CRLF ending is still recognised, and a file that held nothing but the
  // block becomes empty, without a lone newline.
  auto const only = scan_legacy_codex_text(kOpen + kBody + "# <<< Quorix Chat (managed) <<<\r\n");
  ASSERT_EQ(only.kind, LegacyScan::Kind::Removable);
  EXPECT_EQ(only.new_text, "");
  EXPECT_EQ(scan_legacy_codex_text("plain = 1\n").kind, LegacyScan::Kind::NothingToDo);
  // An empty block may be removed as well, and a last line without a newline gains one.
  auto const empty_body = scan_legacy_codex_text("a = 1\n" + kOpen + kClose + "b = 2");
  ASSERT_EQ(empty_body.kind, LegacyScan::Kind::Removable);
  EXPECT_EQ(empty_body.new_text, "a = 1\nb = 2\n");
}

struct CodexFiles : ::testing::Test {
  testing::AgentHome h;
  // The same directory codex_dir gives when CODEX_HOME is not set.
  fs::path dir() const { return h.home() / ".codex"; }
};

// With the plain name and "-2" taken, the copy must land on "-3", hold the old text with the block
// in it and leave the earlier copies alone. Mode 0640 differs from the 0600 fallback, so the
// checks prove the bits were carried over.
TEST_F(CodexFiles, RepairTakesTheNextNumberedBackup) {
  std::string const config = "keep = 1\n" + kOpen + kBody + kClose;
  write_text(dir() / "config.toml", config, 0640);
  write_text(dir() / "config.toml.quorix-chat-backup", "first");
  write_text(dir() / "config.toml.quorix-chat-backup-2", "second");
  auto outcome = migrate_legacy_codex_block(dir());
  auto* removed = std::get_if<LegacyRemoved>(&outcome);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->backup, dir() / "config.toml.quorix-chat-backup-3");
  EXPECT_EQ(read_text(removed->backup), config);
  EXPECT_EQ(testing::mode_of(removed->backup), 0640u);
  EXPECT_EQ(read_text(dir() / "config.toml"), "keep = 1\n");
  EXPECT_EQ(testing::mode_of(dir() / "config.toml"), 0640u);
  EXPECT_EQ(read_text(dir() / "config.toml.quorix-chat-backup"), "first");
  EXPECT_FALSE(fs::exists(dir() / "config.toml.quorix-chat-backup-1"));
  // A second run finds no block, so repairing twice takes no further backup.
  EXPECT_TRUE(std::holds_alternative<LegacyNothingToDo>(migrate_legacy_codex_block(dir())));
}

TEST_F(CodexFiles, RefusalChangesNothing) {
  std::string const config = "# " + kOpen + kClose;
  write_text(dir() / "config.toml", config);
  auto outcome = migrate_legacy_codex_block(dir());
  auto* refused = std::get_if<LegacyRefused>(&outcome);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message,
            (dir() / "config.toml").string() +
                " still has settings an earlier Quorix Chat wrote, and they could not be removed safely: an Quorix "
                "Chat marker is part of another line. Nothing was changed. Delete the lines from \"# >>> Quorix Chat "
                "(managed) >>>\" to \"# <<< Quorix Chat (managed) <<<\" by hand, then try again.");
  EXPECT_EQ(read_text(dir() / "config.toml"), config);
  // The refusal comes before the backup step, so no copy may appear for a file that was not
  // changed.
  EXPECT_FALSE(fs::exists(dir() / "config.toml.quorix-chat-backup"));
  // With no profile present, disconnecting comes down to the block step, and its message must
  // reach the caller unaltered.
  EXPECT_EQ(disconnect_codex_config(dir()).error(), refused->message);
}

TEST_F(CodexFiles, ProfileOwnershipAndDirectory) {
  EXPECT_EQ(codex_dir(*h.env).value(), dir());
  h.fake.set("CODEX_HOME", "~/elsewhere");
  h.reset();
  EXPECT_EQ(codex_dir(*h.env).value(), h.home() / "elsewhere");
  h.fake.set("CODEX_HOME", "~");
  h.reset();
  EXPECT_EQ(codex_dir(*h.env).value(), h.home());
  // An empty value must act like an unset one and not give an empty path.
  h.fake.set("CODEX_HOME", "");
  h.reset();
  EXPECT_EQ(codex_dir(*h.env).value(), dir());

  write_text(dir() / "quorix-chat.config.toml", "model = \"mine\"\n");
  auto refused = write_codex_profile(dir(), "u", "m", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir() / "quorix-chat.config.toml").string() +
                                 " already exists and was not written by Quorix Chat. Rename or remove it, then "
                                 "connect Codex again.");
  // Disconnecting succeeds with a foreign profile in place, because leaving the user's file alone
  // is not an error.
  ASSERT_TRUE(disconnect_codex_config(dir()));
  EXPECT_EQ(read_text(dir() / "quorix-chat.config.toml"), "model = \"mine\"\n");
  fs::remove(dir() / "quorix-chat.config.toml");
  // The same steps with a profile the code wrote itself: now disconnecting must delete it. The
  // absent config.toml does not make it fail.
  ASSERT_TRUE(write_codex_profile(dir(), "u", "m", false, std::nullopt));
  ASSERT_TRUE(disconnect_codex_config(dir()));
  EXPECT_FALSE(fs::exists(dir() / "quorix-chat.config.toml"));
}

}  // namespace
}  // namespace qc::agents

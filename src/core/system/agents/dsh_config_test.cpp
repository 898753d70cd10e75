/*
 * Tests the connection of DeepSeek Harness in two layers. The first tests use the patch list and
 * the YAML conversion on plain strings: which text is kept, which layouts are rewritten whole and
 * which are refused. The DshFiles tests then run configure_dsh and disconnect_dsh on a home folder
 * of their own and look at the profile, settings.yaml, .env and the backups on disk. The later
 * ones rely on what the first establish, as they read the written files back through the same
 * functions.
 */
#include "core/system/agents/dsh_config.h"

#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(DshPatches, SplitKeepsTheTextOfEveryPatch) {
  // Mixes a document marker, comments, blank lines, quotes and flow style, so that any rendering
  // from values instead of from the source would show.
  std::string const text =
      "# my patches\n---\n- id: llm-pi-ai\n  name: \"@deepseek-ai/dsh-llm-pi-ai\"\n  config: {providers: {a: 1}}\n"
      "# between\n\n- id: theme\n  config:\n    dark: true   # keep me\n- id: llm-pi-ai\n  config:\n    providers: "
      "{}\n";
  auto profile = split_dsh_profile(text, "p.yml");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->rewrite_all);
  EXPECT_EQ(profile->prefix, "# my patches\n---\n");
  ASSERT_EQ(profile->patches.size(), 3u);
  // Text between two patches belongs to the one before it.
  EXPECT_EQ(profile->patches[0].trailing, "# between\n\n");
  EXPECT_EQ(profile->patches[1].value["config"]["dark"], true);
  // With nothing edited the text comes back byte for byte.
  EXPECT_EQ(dsh_profile_text(*profile), text);
  // Two "llm-pi-ai" patches: the last one.
  EXPECT_EQ(find_dsh_patch(profile->patches, "llm-pi-ai", "@deepseek-ai/dsh-llm-pi-ai"), 2u);
  // Only the third patch is opened for editing. Everything before it must stay as it was, while
  // the patch itself is written anew in block style.
  auto edited = edit_dsh_patch(*profile, 2, "p.yml");
  ASSERT_TRUE(edited);
  (**edited)["config"]["providers"]["quorix"] = "x";
  std::string const out = dsh_profile_text(*profile);
  EXPECT_TRUE(out.starts_with(text.substr(0, text.find("- id: llm-pi-ai\n  config:\n    providers: {}"))));
  EXPECT_TRUE(out.ends_with("- id: llm-pi-ai\n  config:\n    providers:\n      quorix: x\n")) << out;
}

TEST(DshPatches, FindSkipsRemovalsAndOtherNames) {
  auto profile =
      split_dsh_profile("- id: llm-pi-ai\n  name: other\n- id: llm-pi-ai\n  remove: true\n- id: llm-pi-ai\n", "p");
  ASSERT_TRUE(profile);
  // Index 0 has another name and index 1 is a removal. Index 2 has no name at all, and that counts
  // as a match.
  EXPECT_EQ(find_dsh_patch(profile->patches, "llm-pi-ai", "@deepseek-ai/dsh-llm-pi-ai"), 2u);
  auto only_removal = split_dsh_profile("- id: llm-pi-ai\n  remove: true\n", "p");
  EXPECT_FALSE(find_dsh_patch(only_removal->patches, "llm-pi-ai", "n"));
}

TEST(DshPatches, TagsAndLayoutsThatCannotBeSplit) {
  // A tagged patch does not stop the file from being read; the refusal comes when that patch is to
  // be edited, since writing it from values would drop the tag.
  auto tagged = split_dsh_profile("- id: llm-pi-ai\n  config:\n    hook: !!js/function 'function(){}'\n", "p.yml");
  ASSERT_TRUE(tagged);
  auto refused = edit_dsh_patch(*tagged, 0, "p.yml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The `llm-pi-ai` patch in p.yml uses `!!js` expressions Quorix Chat cannot keep. Edit it in DeepSeek "
            "Harness's Settings instead.");
  // A flow list cannot be split: rewritten whole, unless it holds tags.
  auto flow = split_dsh_profile("[{id: a, n: 1}, {id: b}]\n", "p.yml");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->rewrite_all);
  EXPECT_EQ(dsh_profile_text(*flow), "- id: a\n  n: 1\n- id: b\n");
  EXPECT_EQ(split_dsh_profile("[{id: a, f: !!js/regexp /x/}]\n", "p.yml").error(),
            "p.yml uses `!!js` expressions in a layout Quorix Chat cannot edit without losing them. Add the Quorix "
            "Chat provider in DeepSeek Harness's Settings → Models instead.");
  EXPECT_EQ(split_dsh_profile("[1]\n", "p.yml").error(),
            "p.yml has a patch that is not a mapping. Fix or remove it and try again.");
  EXPECT_EQ(split_dsh_profile("a: 1\n", "p.yml").error(),
            "p.yml is not a YAML list of patches. Fix or remove it and try again.");
  EXPECT_TRUE(split_dsh_profile("- [unclosed\n", "p.yml").error().starts_with("Could not parse p.yml: "));
  // The comment and the empty list are both kept, so a file without patches is still valid.
  auto empty = split_dsh_profile("# nothing\n[]\n", "p.yml");
  ASSERT_TRUE(empty);
  EXPECT_EQ(dsh_profile_text(*empty), "# nothing\n[]\n");
}

TEST(DshPatches, OddTextsAreRefusedOrRewrittenSoThatTheyReadBackTheSame) {
  // Control characters are refused; the file is left as it is.
  EXPECT_EQ(split_dsh_profile("- id: a\n  n: \"\x0c\"\n", "p.yml").error(),
            "p.yml holds control characters. Fix or remove the file and try again.");
  // A tab among a line's leading blanks indents for neither the splitter nor the parser: such a
  // file is rewritten whole from its values.
  auto tabbed = split_dsh_profile("- id: a\n  n: [1,\n\t2]\n", "p.yml");
  ASSERT_TRUE(tabbed) << tabbed.error();
  EXPECT_TRUE(tabbed->rewrite_all);
  // What the writer writes reads back as the same values: a key past the parser's 1024-character
  // limit on implicit keys, and the other spellings of not-a-number and infinity as strings.
  OrderedJson patch = {{"id", "a"}, {std::string(1500, 'k'), "v"}, {"nan", ".NAN"}, {"inf", "-.Inf"}};
  // Built by hand without source text, so what is read back can only come from the writer's
  // rendering of the values.
  DshProfile profile;
  profile.rewrite_all = true;
  profile.patches.push_back(DshPatch{patch, std::nullopt, {}, true});
  auto reread = yaml_to_json(dsh_profile_text(profile));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(*reread, OrderedJson::array({patch}));
}

// The depth has to be checked on the raw text: a recursive parser would go one level down for each
// of the 100000 brackets and could run out of stack.
TEST(DshPatches, DeepNestingIsRefusedBeforeParsing) {
  EXPECT_TRUE(split_dsh_profile(std::string(100000, '['), "p").error().find("nested too deeply") != std::string::npos);
}

TEST(DshPatches, TextsThatWouldHangTheParserAreRefused) {
  // Each of these makes yaml-cpp 0.7 loop without end.
  for (std::string const text :
       {",", ", 2bj  {c", "# c\n---\n, b", "a\n...\n&x !t , [1]", "--- ,", "[1] , 2", "- [a]\n, b"}) {
    SCOPED_TRACE(text);
    auto r = yaml_to_json(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no YAML node can start at line ")) << r.error();
  }
  // The counterpart: commas within a plain scalar, even one that goes on over a line break, or
  // within a flow list are valid and must not be caught by the same check.
  for (std::string const text : {"a, b", "a\n, [1]", "x ,[1]", "[1, 2]"}) EXPECT_TRUE(yaml_to_json(text)) << text;
}

TEST(DshPatches, ScalarsKeepTheirKind) {
  // One value for each kind of scalar. The quoted '1' stays a string, 0x1F is 1 * 16 + 15 = 31,
  // and 1e3 is a float.
  auto v = yaml_to_json("a: 1\nb: -2\nc: 1.5\nd: true\ne: ~\nf: '1'\ng: 0x1F\nh: text\ni: 1e3\nj: .inf\n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_EQ((*v)["b"], -2);
  EXPECT_EQ((*v)["c"], 1.5);
  EXPECT_EQ((*v)["d"], true);
  EXPECT_TRUE((*v)["e"].is_null());
  EXPECT_EQ((*v)["f"], "1");
  EXPECT_EQ((*v)["g"], 31);
  EXPECT_EQ((*v)["h"], "text");
  EXPECT_EQ((*v)["i"], 1000.0);
  EXPECT_TRUE((*v)["j"].is_number_float());
  // Written and read back: the same values.
  EXPECT_EQ(yaml_to_json(json_to_yaml(*v)).value().dump(), v->dump());
  // Written without quotes, these strings would read back as a number, a boolean and a mapping
  // with a comment. The two empty containers must not turn into null.
  OrderedJson odd{
      {"s", "1"}, {"t", "true"}, {"u", "a: b #c"}, {"w", OrderedJson::array()}, {"x", OrderedJson::object()}};
  EXPECT_EQ(yaml_to_json(json_to_yaml(odd)).value(), odd);
}

// Gives each test a fresh home folder. The default arguments carry a key and a context size; tests
// for their absence pass blanks and 0.
struct DshFiles : ::testing::Test {
  testing::AgentHome h;
  fs::path dir() const { return h.home() / ".dsh"; }
  fs::path profile() const { return dir() / "profiles/web/cordis.patch.yml"; }
  static ConfigureArgs args(std::optional<std::string> key = std::string("sk-1"), std::uint32_t c = 65536) {
    return {"http://127.0.0.1:1337/v1", std::string("qwen"), std::move(key), c};
  }
};

// With no files to begin with, the connect creates the profile and .env, and the disconnect
// removes both again.
TEST_F(DshFiles, FreshHomeGetsTwoPatchesAndNoSettings) {
  ASSERT_TRUE(configure_dsh(*h.env, args()));
  auto read = read_dsh_profile(profile());
  ASSERT_TRUE(read && *read);
  auto const& patches = (*read)->patches;
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].value["id"], "llm-pi-ai");
  auto const& provider = patches[0].value["config"]["providers"]["quorix"];
  EXPECT_EQ(provider["apiKeyEnv"], "QUORIX_API_KEY");
  EXPECT_EQ(provider["models"][0]["contextWindow"], 65536);
  EXPECT_EQ(provider["models"][0]["maxTokens"], 8192);
  EXPECT_EQ(patches[1].value["config"], (OrderedJson{{"provider", "quorix"}, {"model", "qwen"}}));
  EXPECT_FALSE(fs::exists(dir() / "settings.yaml"));
  // The recorded null says that there was no default model before, so the disconnect removes the
  // patch instead of restoring one.
  EXPECT_EQ(Json::parse(read_text(profile().string() + ".quorix-chat-backup.json"))["previous"]["defaultModel"],
            nullptr);
  EXPECT_NE(read_text(dir() / ".env").find("QUORIX_API_KEY=sk-1\n"), std::string::npos);
  EXPECT_EQ(testing::mode_of(dir() / ".env"), 0600u);
  ASSERT_TRUE(disconnect_dsh(*h.env));
  // Both patches held only our settings and are dropped, and no text precedes them, so the file
  // goes as well. The .env held nothing but our block.
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_FALSE(fs::exists(dir() / ".env"));
}

// Runs the whole cycle on files with content of the user's: connect without a key, connect again
// with one, then disconnect.
TEST_F(DshFiles, TheUsersPatchesAndDefaultModelComeBack) {
  std::string const text =
      "# mine\n- id: llm-pi-ai\n  name: \"@deepseek-ai/dsh-llm-pi-ai\"\n  config:\n    providers:\n      other:\n"
      "        api: x   # a comment\n\n- id: agent-default-model\n  config:\n    provider: other\n    model: big\n"
      "- id: theme\n  config: {dark: true}\n";
  write_text(profile(), text);
  std::string const settings = "agent-default-model:\n  provider: other\n  model: big\nui: 1\n";
  write_text(dir() / "settings.yaml", settings);
  // A blank key and a context of 0 both count as not given, so the provider is written without
  // `apiKeyEnv` and without limits.
  ASSERT_TRUE(configure_dsh(*h.env, args(std::string("  "), 0)));
  std::string const connected = read_text(profile());
  // This patch is not edited, so it keeps its flow style; one rendered from its value would come
  // out in block style.
  EXPECT_NE(connected.find("- id: theme\n  config: {dark: true}\n"), std::string::npos);
  EXPECT_NE(connected.find("other:"), std::string::npos);
  EXPECT_EQ(connected.find("apiKeyEnv"), std::string::npos);  // blanks are no key
  EXPECT_EQ(connected.find("contextWindow"), std::string::npos);
  auto s = yaml_to_json(read_text(dir() / "settings.yaml")).value();
  EXPECT_EQ(s["agent-default-model"]["provider"], "quorix");
  EXPECT_EQ(s["llm-pi-ai"]["providers"]["quorix"]["baseURL"], "http://127.0.0.1:1337/v1");
  EXPECT_EQ(read_text(dir() / "settings.yaml.quorix-backup"), settings);

  ASSERT_TRUE(configure_dsh(*h.env, args()));  // again: the first record stays
  // The second run found our own {quorix, qwen} as the current default. Recording that would have
  // lost the user's choice.
  EXPECT_EQ(Json::parse(read_text(profile().string() + ".quorix-chat-backup.json"))["previous"]["defaultModel"],
            (Json{{"provider", "other"}, {"model", "big"}}));
  ASSERT_TRUE(disconnect_dsh(*h.env));
  auto back = read_dsh_profile(profile()).value().value();
  ASSERT_EQ(back.patches.size(), 3u);
  // Ours is gone and `other` is left, so the patch itself stays.
  EXPECT_EQ(back.patches[0].value["config"]["providers"].size(), 1u);
  EXPECT_EQ(back.patches[1].value["config"], (OrderedJson{{"provider", "other"}, {"model", "big"}}));
  EXPECT_NE(read_text(profile()).find("# mine\n"), std::string::npos);
  auto s2 = yaml_to_json(read_text(dir() / "settings.yaml")).value();
  EXPECT_EQ(s2["agent-default-model"], (OrderedJson{{"provider", "other"}, {"model", "big"}}));
  EXPECT_EQ(s2["ui"], 1);
  // The disconnect leaves this copy behind. It still has the user's first text, so the second
  // connect did not overwrite it with the connected one.
  EXPECT_EQ(read_text(dir() / "settings.yaml.quorix-backup"), settings);
}

TEST_F(DshFiles, RefusalsWriteNothing) {
  // The tag is in the default model patch, which is reached after the provider patch has been
  // added in memory. An unchanged file shows that edits are held back until all of them have
  // succeeded.
  std::string const tagged = "- id: agent-default-model\n  config:\n    pick: !!js/function 'f'\n";
  write_text(profile(), tagged);
  auto r = configure_dsh(*h.env, args());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The `agent-default-model` patch in ")) << r.error();
  EXPECT_EQ(read_text(profile()), tagged);
  EXPECT_FALSE(fs::exists(profile().string() + ".quorix-chat-backup.json"));
  EXPECT_FALSE(fs::exists(dir() / ".env"));
  // The tagged profile is still in place, but the arguments are checked before any file is read,
  // so the error about the key comes first.
  EXPECT_EQ(configure_dsh(*h.env, args(std::string("a b"))).error(),
            "QUORIX_API_KEY contains characters that cannot be stored in a .env file");
  ConfigureArgs no_model = args();
  no_model.model = " ";
  EXPECT_TRUE(configure_dsh(*h.env, no_model).error().starts_with("No model selected."));
  write_text(dir() / "settings.yaml", "llm-pi-ai: [1]\n");
  // Removed so that the last check can tell whether a new profile was written in spite of the
  // refusal.
  fs::remove(profile());
  EXPECT_EQ(configure_dsh(*h.env, args()).error(),
            "`llm-pi-ai` in settings.yaml is not a mapping. Fix or remove it and try again.");
  EXPECT_FALSE(fs::exists(profile()));
}

}  // namespace
}  // namespace qc::agents

/*
 * Checks the name rule, the parser and the two writers of SKILL.md on texts held in memory. The
 * case tables pair an input with its complete error text, so a change in the wording, order or
 * joining of messages fails here. The writer tests send texts that YAML could misread through a
 * writer and then through the parser, and compare what comes back.
 */
#include "core/agent/skills/skill_manifest.h"

#include <gtest/gtest.h>

namespace qc::agent::skills {
namespace {

TEST(SkillNameTest, KebabRule) {
  // "a--b" shows that hyphens may follow each other inside a name; only the two ends are
  // restricted.
  for (std::string_view ok : {"ab", "a-b", "a--b", "web-search-2"}) EXPECT_TRUE(validate_skill_name(ok)) << ok;
  EXPECT_TRUE(validate_skill_name(std::string(64, 'a')));
  for (std::string_view bad : {"a", "-ab", "ab-", "Ab", "a_b", "a b", ""})
    EXPECT_FALSE(validate_skill_name(bad)) << bad;
  // One character past the accepted 64, which fixes the upper limit from both sides.
  EXPECT_FALSE(validate_skill_name(std::string(65, 'a')));
}

TEST(ParseSkillMdTest, LayoutAndFields) {
  // The input uses CRLF throughout, so the test also covers the conversion of line ends. The
  // quotes around " my-skill " keep its spaces through the YAML reader, leaving the trimming to
  // the parser.
  auto ok = parse_skill_md(
      "---\r\nname: \" my-skill \"\r\ndescription: Does x\r\nrequires_tools: [a, ' a ', b]\r\n"
      "platforms: [win32, linux, win32]\r\ndangerous: true\r\n----extra\r\n\r\nBody\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->manifest.name, "my-skill");
  EXPECT_EQ(ok->manifest.version, "0.0.0");
  // ' a ' equals "a" only after trimming, so trimming has to come before the search for repeats.
  EXPECT_EQ(ok->manifest.requires_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok->manifest.dangerous);
  // The second win32 is dropped and the order of first mention is kept, not the order of the enum.
  EXPECT_EQ(ok->manifest.platforms, (std::vector<SkillPlatform>{SkillPlatform::Win32, SkillPlatform::Linux}));
  // The closing line "----extra" is matched by its first three hyphens, so the rest of that line
  // opens the body. The blank line after it stays, because only line feeds directly behind the
  // delimiter are removed.
  EXPECT_EQ(ok->body, "-extra\n\nBody\n");
}

TEST(ParseSkillMdTest, ErrorTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  std::string const p = "Invalid SKILL.md frontmatter: ";
  // Inputs with several faults fix the order of the messages: name, then description, then
  // version. A name that is a list gets two messages, one for its type and one for being required.
  // A byte order mark is not skipped, so it hides the opening delimiter.
  Case const cases[] = {
      {"no opening", "name: x\n", "SKILL.md must start with YAML frontmatter delimited by ---"},
      {"byte order mark", "\xEF\xBB\xBF---\nname: ab\n---\n",
       "SKILL.md must start with YAML frontmatter delimited by ---"},
      {"no closing", "---\nname: ab\n", "SKILL.md frontmatter is not closed with ---"},
      {"closing right after opening", "---\n---\nbody", "SKILL.md frontmatter is not closed with ---"},
      {"version only, a number", "---\nversion: 2\n---\n",
       p + "`name` is required and must be a non-empty string; `description` is required and must be a non-empty "
           "string; "
           "`version` must be a string"},
      {"bad name", "---\nname: Bad\ndescription: d\n---\n",
       p + "`name` must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"},
      {"name not a string", "---\nname: [a]\ndescription: d\n---\n",
       p + "`name` must be a string; `name` is required and must be a non-empty string"},
      {"list null", "---\nname: ab\ndescription: d\nrequires_tools:\n---\n",
       p + "`requires_tools` must be a list of strings"},
      {"dangerous as text", "---\nname: ab\ndescription: d\ndangerous: 'yes'\n---\n",
       p + "`dangerous` must be a boolean"},
      {"platform case", "---\nname: ab\ndescription: d\nplatforms: [Linux]\n---\n",
       p + "`platforms` entries must be one of darwin, linux, win32"},
      {"multi-line description", "---\nname: ab\ndescription: |\n  one\n  two\n---\n",
       p + "`description` must be a single line without control characters"},
      {"description too long", "---\nname: ab\ndescription: " + std::string(513, 'x') + "\n---\n",
       p + "`description` must be at most 512 characters"},
  };
  for (Case const& c : cases) {
    // Adds the case's name to a failure message, since the assertions below are the same lines for
    // every case.
    SCOPED_TRACE(c.name);
    auto r = parse_skill_md(c.text);
    // Ends the test when a case is wrongly accepted, because error() must not be read from a
    // result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto stray = parse_skill_md("---\nname: ab\ndescription: d\nlicense: MIT\n---\n");
  ASSERT_FALSE(stray);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the list
  // of expected keys open.
  EXPECT_EQ(stray.error().rfind("Invalid YAML frontmatter: unknown field `license`", 0), 0u) << stray.error();
  // The blank line supplies the line feed that the closing delimiter needs, so the front matter is
  // found but empty. The error therefore comes from the YAML step and not from the layout checks.
  auto empty = parse_skill_md("---\n\n---\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Invalid YAML frontmatter: ", 0), 0u) << empty.error();
  // Exactly 512 characters are accepted; the table above has the refusal at 513.
  EXPECT_TRUE(parse_skill_md("---\nname: ab\ndescription: " + std::string(512, 'x') + "\n---\n"));
  std::string tools = "---\nname: ab\ndescription: d\nrequires_tools: [";
  // Builds "t0, t1" and so on up to t32. The 33 names must differ, because repeats are dropped
  // before the entries are counted.
  for (int i = 0; i < 33; ++i) tools += (i ? ", t" : "t") + std::to_string(i);
  auto many = parse_skill_md(tools + "]\n---\n");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), p + "`requires_tools` must contain at most 32 entries");
}

}  // namespace
}  // namespace qc::agent::skills

namespace qc::agent::skills {
namespace {

TEST(ParseSkillMdTest, MoreLayoutAndFieldCases) {
  std::string const p = "Invalid SKILL.md frontmatter: ";
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // In the scripts list, 3 and ' ' are each reported, hence the same message twice. The ".x" after
  // the 65 digits keeps the long version a string, so the length check is reached and not the type
  // check. A `dangerous` key without a value is accepted because null counts as absent.
  Case const cases[] = {
      {"delimiter followed by spaces", "---  \nname: ab\ndescription: d\n---\n",
       "SKILL.md must start with YAML frontmatter delimited by ---"},
      {"blank first line", "\n---\nname: ab\ndescription: d\n---\n",
       "SKILL.md must start with YAML frontmatter delimited by ---"},
      {"one-character name", "---\nname: a\ndescription: d\n---\n",
       p + "`name` must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"},
      {"leading hyphen", "---\nname: -ab\ndescription: d\n---\n",
       p + "`name` must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"},
      {"empty quoted description", "---\nname: ab\ndescription: ''\n---\n",
       p + "`description` is required and must be a non-empty string"},
      {"version as a number", "---\nname: ab\ndescription: d\nversion: 1.0\n---\n", p + "`version` must be a string"},
      {"list entry not a string", "---\nname: ab\ndescription: d\nrequires_scripts: [run.sh, 3, ' ']\n---\n",
       p + "`requires_scripts` entries must be non-empty strings; `requires_scripts` entries must be non-empty "
           "strings"},
      {"platforms not a list", "---\nname: ab\ndescription: d\nplatforms: linux\n---\n",
       p + "`platforms` must be a list of strings (darwin/linux/win32)"},
      {"long version", "---\nname: ab\ndescription: d\nversion: " + std::string(65, '1') + ".x\n---\n",
       p + "`version` must be at most 64 characters"},
      {"accepted: dangerous without a value", "---\nname: ab\ndescription: d\ndangerous:\n---\n", ""},
      {"accepted: 1.0.0 is a text", "---\nname: ab\ndescription: d\nversion: 1.0.0\n---\n", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_skill_md(c.text);
    // An accepted case is tested only for success; its fields are not compared here.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto repeated = parse_skill_md("---\nname: ab\nname: cd\ndescription: d\n---\n");
  ASSERT_FALSE(repeated);
  // The prefix shows that a repeated key is refused at the YAML step, before any field is checked.
  EXPECT_TRUE(repeated.error().starts_with("Invalid YAML frontmatter: ")) << repeated.error();

  auto empty_platforms = parse_skill_md("---\nname: ab\ndescription: d\nplatforms: []\n---\n");
  ASSERT_TRUE(empty_platforms);
  ASSERT_TRUE(empty_platforms->manifest.platforms.has_value()) << "an empty list is a set list";
  EXPECT_TRUE(empty_platforms->manifest.platforms->empty());
  std::string tools = "---\nname: ab\ndescription: d\nrequires_tools: [";
  // 32 different names are exactly the limit and must pass, against the 33 refused in ErrorTexts.
  for (int i = 0; i < 32; ++i) tools += (i ? ", t" : "t") + std::to_string(i);
  EXPECT_TRUE(parse_skill_md(tools + "]\n---\n"));
}

// Texts a plain YAML scalar would turn into something else, or cut short.
std::vector<std::string> const kTrickyTexts = {
    "a: b",
    "yes",
    "1.0",
    "# hash",
    "a #b",
    "-leading",
    "- dash",
    "true",
    "null",
    "~",
    "100",
    "0x1F",
    ".inf",
    "*alias",
    "&anc",
    "!tag",
    "%pct",
    "|pipe",
    ">gt",
    "?q",
    "[list]",
    "{map}",
    "'single'",
    "\"double\"",
    "@at",
    "`tick",
    "end:",
    "x: y: z",
    "Grüße, 日本語 ✓",
};

TEST(SkillMdWriterTest, NewSkillFormReadsBackEveryDescription) {
  for (std::string const& d : kTrickyTexts) {
    SCOPED_TRACE(d);
    auto text = new_skill_md("my-skill", d, "Step one.\n\nStep two.");
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("---\nname: my-skill\ndescription: ")) << *text;
    // Fixes all that follows the description, so quoting cannot spill into the version line or the
    // delimiter.
    EXPECT_TRUE(text->ends_with("\nversion: 0.0.0\n---\nStep one.\n\nStep two.\n")) << *text;
    auto back = parse_skill_md(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    EXPECT_EQ(back->manifest.description, d);
    EXPECT_EQ(back->manifest.version, "0.0.0");
    // The last line feed comes from the writer's template; the instructions were passed without
    // one.
    EXPECT_EQ(back->body, "Step one.\n\nStep two.\n");
  }
  // A text that reads back unchanged stays without quotes, so ordinary descriptions remain easy to
  // read.
  EXPECT_EQ(*new_skill_md("ab", "Plain words", "Go."),
            "---\nname: ab\ndescription: Plain words\nversion: 0.0.0\n---\nGo.\n");
  // A second line cannot be a one-line description: the parser says so.
  auto two_lines = new_skill_md("ab", "one\ntwo", "Go.");
  ASSERT_TRUE(two_lines);
  auto refused = parse_skill_md(*two_lines);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Invalid SKILL.md frontmatter: `description` must be a single line without control characters");
}

TEST(SkillMdWriterTest, RewrittenFormKeepsEveryField) {
  SkillManifest m;
  m.name = "ab";
  m.description = "old";
  // Written plain, "1.0" would read back as a number and the parser would refuse the version, so
  // this covers quoting outside the description.
  m.version = "1.0";
  // "a: b" does the same for list entries: unquoted it would read as a mapping and not as a
  // string.
  m.requires_tools = {"os.fs.read", "a: b"};
  m.requires_scripts = {};
  m.dangerous = true;
  m.platforms = std::vector<SkillPlatform>{SkillPlatform::Win32, SkillPlatform::Linux};
  for (std::string const& d : kTrickyTexts) {
    SCOPED_TRACE(d);
    auto text = rewritten_skill_md(m, d, "New body");
    ASSERT_TRUE(text) << text.error();
    auto back = parse_skill_md(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    // Expects `d` and not "old", which shows that the parameter replaces the manifest's own
    // description.
    EXPECT_EQ(back->manifest.description, d);
    EXPECT_EQ(back->manifest.version, "1.0");
    EXPECT_EQ(back->manifest.requires_tools, m.requires_tools);
    EXPECT_TRUE(back->manifest.requires_scripts.empty());
    EXPECT_TRUE(back->manifest.dangerous);
    EXPECT_EQ(back->manifest.platforms, m.platforms);
    EXPECT_EQ(back->body, "New body\n");
  }
  // Key order, both lists even when empty, `dangerous` always, `platforms` only when set.
  SkillManifest plain;
  // No description is set in the manifest, since the writer takes it from its parameter. The
  // version and `dangerous` values expected below are the struct's defaults.
  plain.name = "ab";
  EXPECT_EQ(*rewritten_skill_md(plain, "d", "B"),
            "---\nname: ab\ndescription: d\nversion: 0.0.0\nrequires_tools: []\nrequires_scripts: []\n"
            "dangerous: false\n---\nB\n");
  // Set but empty, unlike the unset list just above, which left the key out.
  plain.platforms = std::vector<SkillPlatform>{};
  auto empty_set = rewritten_skill_md(plain, "d", "B");
  ASSERT_TRUE(empty_set);
  EXPECT_NE(empty_set->find("\nplatforms: []\n"), std::string::npos) << *empty_set;
}

}  // namespace
}  // namespace qc::agent::skills

#include "core/agent/skills/skill_manifest.h"

#include <gtest/gtest.h>

namespace qc::agent::skills {
namespace {

TEST(SkillNameTest, KebabRule) {
  for (std::string_view ok : {"ab", "a-b", "a--b", "web-search-2"}) EXPECT_TRUE(validate_skill_name(ok)) << ok;
  EXPECT_TRUE(validate_skill_name(std::string(64, 'a')));
  for (std::string_view bad : {"a", "-ab", "ab-", "Ab", "a_b", "a b", ""})
    EXPECT_FALSE(validate_skill_name(bad)) << bad;
  EXPECT_FALSE(validate_skill_name(std::string(65, 'a')));
}

TEST(ParseSkillMdTest, LayoutAndFields) {
  auto ok = parse_skill_md(
      "---\r\nname: \" my-skill \"\r\ndescription: Does x\r\nrequires_tools: [a, ' a ', b]\r\n"
      "platforms: [win32, linux, win32]\r\ndangerous: true\r\n----extra\r\n\r\nBody\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->manifest.name, "my-skill");
  EXPECT_EQ(ok->manifest.version, "0.0.0");
  EXPECT_EQ(ok->manifest.requires_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok->manifest.dangerous);
  EXPECT_EQ(ok->manifest.platforms, (std::vector<SkillPlatform>{SkillPlatform::Win32, SkillPlatform::Linux}));
  EXPECT_EQ(ok->body, "-extra\n\nBody\n");
}

TEST(ParseSkillMdTest, ErrorTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  std::string const p = "Invalid SKILL.md frontmatter: ";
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
    SCOPED_TRACE(c.name);
    auto r = parse_skill_md(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto stray = parse_skill_md("---\nname: ab\ndescription: d\nlicense: MIT\n---\n");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().rfind("Invalid YAML frontmatter: unknown field `license`", 0), 0u) << stray.error();
  auto empty = parse_skill_md("---\n\n---\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Invalid YAML frontmatter: ", 0), 0u) << empty.error();
  EXPECT_TRUE(parse_skill_md("---\nname: ab\ndescription: " + std::string(512, 'x') + "\n---\n"));
  std::string tools = "---\nname: ab\ndescription: d\nrequires_tools: [";
  for (int i = 0; i < 33; ++i) tools += (i ? ", t" : "t") + std::to_string(i);
  auto many = parse_skill_md(tools + "]\n---\n");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), p + "`requires_tools` must contain at most 32 entries");
}

}  // namespace
}  // namespace qc::agent::skills

/*
 * Runs creation, update and deletion of skills against real folders and compares the exact bytes
 * of SKILL.md and the exact error texts, so a change of wording or of the written form shows up
 * here. Skills, broken folders and the two state files are planted by hand, then one command runs
 * and the folder is read back. The refusal tests check the disk as well as the error, because a
 * command that refuses must leave things as they were. The last two tests cover the pieces
 * underneath: folder resolution, temporary names and the request reader.
 */
#include "core/agent/skills/commands/editing.h"

#include "core/agent/skills/commands/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace qc::agent::skills {
namespace {

using namespace testing;

// Passes the texts on untrimmed, so that the padding in a test's arguments reaches the command
// itself.
SkillEditRequest request(std::string name, std::string description, std::string instructions) {
  return {std::move(name), std::move(description), std::move(instructions)};
}

class SkillEditingTest : public ::testing::Test, public DataFolder {};

TEST_F(SkillEditingTest, CreateWritesTheNewSkillForm) {
  // Padding is cut from all three texts, and the body ends in exactly one line feed. The
  // description comes out quoted because a plain YAML value cannot contain a colon followed by a
  // space; the name needs no quotes.
  auto made = agent_create_skill(data(), request("  web-notes ", " Takes notes: fast ", "\n  Step 1.\n"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_text(root() / "web-notes" / "SKILL.md"),
            "---\nname: web-notes\ndescription: \"Takes notes: fast\"\nversion: 0.0.0\n---\nStep 1.\n");
  EXPECT_EQ(made->entry.name, "web-notes");
  EXPECT_EQ(made->entry.description, "Takes notes: fast");
  EXPECT_EQ(made->body, "Step 1.\n");
  EXPECT_TRUE(made->entry.enabled);
  EXPECT_TRUE(made->entry.modified_at_ms.has_value());
}

TEST_F(SkillEditingTest, CreateRefusalsWriteNothing) {
  std::string const p = "Invalid SKILL.md frontmatter: ";
  struct Case {
    std::string_view name;
    SkillEditRequest req;
    std::string error;
  };
  // Sizes sit one past their limits: 513 characters against 512, and 100000 letters plus one
  // two-byte character, which is 100001 characters in 100002 bytes. The instructions of spaces and
  // a line feed count as empty because they are trimmed before the check.
  Case const cases[] = {
      {"upper-case name", request("Web", "d", "i"),
       "Skill name must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"},
      {"path as name", request("../x", "d", "i"),
       "Skill name must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"},
      {"spaces only", request("ab", "d", "   \n "), "Skill instructions must not be empty"},
      {"100001 characters", request("ab", "d", std::string(100'000, 'x') + "\xC3\xA9"),
       "Skill instructions must be at most 100000 characters"},
      {"two lines", request("ab", "one\ntwo", "i"),
       p + "`description` must be a single line without control characters"},
      {"empty description", request("ab", "  ", "i"), p + "`description` is required and must be a non-empty string"},
      {"513 characters", request("ab", std::string(513, 'd'), "i"), p + "`description` must be at most 512 characters"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent_create_skill(data(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Has to come before the accepted creation below, which fills the root. Not even an empty `ab`
  // folder may be left by the refusals.
  EXPECT_TRUE(tree(root()).empty());
  // Exactly 100000 code points (two bytes each) are accepted.
  std::string limit;
  // Makes 200000 bytes, so a limit counted in bytes would refuse it. Reusing the name `ab` also
  // shows that the refused attempts did not claim it.
  for (int i = 0; i < 100'000; ++i) limit += "\xC3\xA9";
  EXPECT_TRUE(agent_create_skill(data(), request("ab", "d", limit)));
}

TEST_F(SkillEditingTest, CreateOverAnExistingFolderChangesNothing) {
  // The folder holds no SKILL.md and so is no valid skill, yet its name still counts as taken.
  write_text(root() / "taken" / "notes.txt", "mine");
  auto r = agent_create_skill(data(), request("taken", "d", "i"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A skill named `taken` already exists");
  EXPECT_EQ(tree(root()), (std::set<std::string>{"taken/", "taken/notes.txt"}));
}

TEST_F(SkillEditingTest, OfTwoConcurrentCreationsOfOneNameExactlyOneSucceeds) {
  // Both slots exist before the threads start, so each thread assigns its own element and the
  // vector never grows under them. The placeholder errors are overwritten by the results.
  std::vector<tl::expected<SkillDetail, std::string>> results(2, tl::make_unexpected(std::string()));
  std::thread a([&] { results[0] = agent_create_skill(data(), request("race", "first", "A")); });
  std::thread b([&] { results[1] = agent_create_skill(data(), request("race", "second", "B")); });
  a.join();
  b.join();
  int const won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  // Must be fatal: the lines below take error() from the loser and the value from the winner,
  // which is only valid when there is one of each.
  ASSERT_EQ(won, 1);
  auto const& lost = results[0] ? results[1] : results[0];
  EXPECT_EQ(lost.error(), "A skill named `race` already exists");
  auto const& kept = results[0] ? results[0] : results[1];
  // Reads the skill back from disk, so a loser that overwrote the winner's text before failing
  // would be noticed.
  EXPECT_EQ(agent_get_skill(data(), "race")->body, kept->body);
}

TEST_F(SkillEditingTest, CreateUnderADisabledNameStartsDisabled) {
  // The switched-off names are kept apart from the skill folders, so a name can be listed before
  // its skill exists, and the new skill then takes on that state.
  write_text(root() / ".disabled.json", R"({"disabled":["again"]})");
  auto made = agent_create_skill(data(), request("again", "d", "i"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->entry.enabled);
}

TEST_F(SkillEditingTest, UpdateChangesOnlyDescriptionAndBody) {
  // The manifest is deliberately not in the written form: a comment, single quotes, a one-line
  // platform list and no requires_scripts. The update writes the file anew from the parsed fields,
  // so the comment goes, the quoting changes, platforms become a block list and the missing list
  // appears as [], while the values stay the same.
  write_text(root() / "kept" / "SKILL.md",
             "---\n# a comment that goes\nname: kept\ndescription: old\nversion: '2.0'\nrequires_tools: []\n"
             "dangerous: true\nplatforms: [win32, linux]\n---\nold body\n");
  write_text(root() / "kept" / "scripts" / "run.sh", "echo hi\n");
  auto r = agent_update_skill(data(), request("kept", "  new: text ", " new body "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(root() / "kept" / "SKILL.md"),
            "---\nname: kept\ndescription: \"new: text\"\nversion: \"2.0\"\nrequires_tools: []\nrequires_scripts: []\n"
            "dangerous: true\nplatforms:\n  - win32\n  - linux\n---\nnew body\n");
  EXPECT_EQ(r->entry.description, "new: text");
  EXPECT_EQ(r->body, "new body\n");
  EXPECT_EQ(r->entry.version, "2.0");
  EXPECT_TRUE(r->entry.dangerous);
  EXPECT_EQ(read_text(root() / "kept" / "scripts" / "run.sh"), "echo hi\n");
  // Lists the whole folder because the new text is first written to a sibling of SKILL.md, which
  // must have been renamed away by now.
  EXPECT_EQ(tree(root() / "kept"), (std::set<std::string>{"SKILL.md", "scripts/", "scripts/run.sh"}))
      << "no temporary file is left";
}

TEST_F(SkillEditingTest, UpdateRefusals) {
  write_text(root() / "mine" / "SKILL.md", skill_md("mine"));
  write_text(root() / "shipped" / "SKILL.md", skill_md("shipped"));
  // Without front matter the folder is listed as an issue, not as an installed skill, and an
  // update treats it like an unknown name.
  write_text(root() / "broken" / "SKILL.md", "no front matter");
  write_text(root() / ".bundled.json", R"(["shipped"])");
  std::string const before = read_text(root() / "mine" / "SKILL.md");
  struct Case {
    std::string_view name;
    SkillEditRequest req;
    std::string error;
  };
  // Unlike creation, an update does not trim the name: ` mine ` is refused although `mine` exists.
  // A blank description also has its own message here, where creation passes on the manifest
  // parser's.
  Case const cases[] = {
      {"spaced name", request(" mine ", "d", "i"), "Skill update name does not match its manifest"},
      {"built in", request("shipped", "d", "i"), "Bundled skill `shipped` cannot be edited"},
      {"issue", request("broken", "d", "i"), "Skill `broken` was not found or is invalid"},
      {"unknown", request("nope", "d", "i"), "Skill `nope` was not found or is invalid"},
      {"empty description", request("mine", " ", "i"), "Skill description must not be empty"},
      {"empty instructions", request("mine", "d", ""), "Skill instructions must not be empty"},
      {"100001 characters", request("mine", "d", std::string(100'001, 'x')),
       "Skill instructions must be at most 100000 characters"},
      {"two lines", request("mine", "a\nb", "i"),
       "Invalid SKILL.md frontmatter: `description` must be a single line without control characters"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent_update_skill(data(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Compares the text as well as the file list, since a rewrite in place would leave the list
  // unchanged.
  EXPECT_EQ(read_text(root() / "mine" / "SKILL.md"), before);
  EXPECT_EQ(tree(root() / "mine"), (std::set<std::string>{"SKILL.md"}));
}

TEST_F(SkillEditingTest, DeleteRemovesSkillsAndIssuesButNotBuiltIns) {
  write_text(root() / "mine" / "SKILL.md", skill_md("mine"));
  write_text(root() / "mine" / "sub" / "f", "x");
  write_text(outside() / "keep.txt", "outside");
  // The link sits two levels down, so the recursive removal itself has to unlink it; following it
  // would delete keep.txt.
  fs::create_directory_symlink(outside(), root() / "mine" / "sub" / "out");
  // An empty folder shows up as an issue, and deleting is the one edit that accepts issues.
  fs::create_directories(root() / "broken");
  write_text(root() / "shipped" / "SKILL.md", skill_md("shipped"));
  write_text(root() / ".bundled.json", R"(["shipped"])");
  write_text(root() / ".disabled.json", R"({"disabled":["mine"]})");

  ASSERT_TRUE(agent_delete_skill(data(), "mine"));
  EXPECT_FALSE(fs::exists(root() / "mine"));
  EXPECT_EQ(read_text(outside() / "keep.txt"), "outside") << "a link inside is removed, not followed";
  // Deleting does not clear the switch, so a later skill of the same name starts disabled.
  EXPECT_EQ(read_text(root() / ".disabled.json"), R"({"disabled":["mine"]})");
  ASSERT_TRUE(agent_delete_skill(data(), "broken"));

  struct Case {
    std::string_view name;
    std::string error;
  };
  // Names that look like paths get the same answer as unknown ones, even where the path exists, as
  // /tmp does. `mine` is refused this time because it was deleted above.
  Case const cases[] = {
      {"shipped", "Bundled skill `shipped` cannot be deleted"},
      {"..", "Skill `..` was not found"},
      {"a/b", "Skill `a/b` was not found"},
      {"/tmp", "Skill `/tmp` was not found"},
      {"mine", "Skill `mine` was not found"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent_delete_skill(data(), c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::exists(root() / "shipped" / "SKILL.md"));
}

TEST(SkillFolderNamesTest, ResolveAndTemporaryNames) {
  DataFolder d;
  // The content is no valid manifest; resolving a folder does not depend on it.
  write_text(d.root() / "ok" / "SKILL.md", "x");
  auto ok = resolve_skill_folder(d.data(), "ok");
  ASSERT_TRUE(ok) << ok.error();
  // Compared in canonical form because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*ok, fs::canonical(d.root() / "ok"));
  for (std::string_view bad : {"", ".", "..", "a/b", "/abs"}) {
    auto r = resolve_skill_folder(d.data(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Skill target must be a direct child name");
  }
  auto missing = resolve_skill_folder(d.data(), "nope");
  ASSERT_FALSE(missing);
  // Only the start is compared, as the end of the message carries the system's own error text.
  EXPECT_TRUE(missing.error().starts_with("Failed to resolve skill `nope`: No such file")) << missing.error();

  std::string const pid = std::to_string(::getpid());
  fs::path const a = sibling_temp_path("/x/SKILL.md");
  fs::path const b = sibling_temp_path("/x/SKILL.md");
  // The temporary file has to share the target's folder, since a rename cannot cross file systems.
  EXPECT_EQ(a.parent_path(), "/x");
  EXPECT_TRUE(a.filename().native().starts_with(".SKILL.md.tmp-" + pid + "-")) << a;
  EXPECT_NE(a, b);
  // A path ending in a slash has an empty file name, so `skill` stands in for it.
  EXPECT_TRUE(sibling_temp_path("/x/").filename().native().starts_with(".skill.tmp-" + pid + "-"));
}

TEST(SkillEditRequestTest, Reader) {
  // The extra key `x` must not make the request fail.
  auto ok = read_skill_edit_request(
      nlohmann::ordered_json::parse(R"({"name":"a","description":"b","instructions":"c","x":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->instructions, "c");
  auto missing = read_skill_edit_request(nlohmann::ordered_json::parse(R"({"name":"a","description":"b"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `instructions`");
  // A number is not converted to text; a mistyped key is an error just like a missing one.
  EXPECT_FALSE(
      read_skill_edit_request(nlohmann::ordered_json::parse(R"({"name":1,"description":"b","instructions":"c"})")));
}

}  // namespace
}  // namespace qc::agent::skills

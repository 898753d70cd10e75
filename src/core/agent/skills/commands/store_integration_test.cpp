/*
 * Runs the skill store's list, detail and enable commands against real folders in a temporary data
 * folder and compares their results with expected JSON, error texts and file bytes. build_fixture
 * writes a mix of usable, damaged, linked and hidden skill folders plus the two state files, and a
 * test calls it before the commands that need them. The list test compares its output with a
 * golden file, so the fixture pins the modification times. The switch tests read .disabled.json
 * back from disk after a call, since that file carries the state from one command to the next.
 */
#include "core/agent/skills/commands/store.h"

#include "core/agent/skills/commands/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>

namespace qc::agent::skills {
namespace {

using namespace testing;

// Sets a file's modification time (seconds and milliseconds since the epoch).
void set_mtime(fs::path const& file, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  // Splits milliseconds into the two fields utimensat takes: 1'700'000'000'123 becomes
  // 1'700'000'000 seconds and 123'000'000 nanoseconds.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  // The no-follow flag stamps a link itself and not its target. A failed ASSERT here leaves only
  // this helper; the calling test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

class SkillStoreTest : public ::testing::Test, public DataFolder {
 protected:
  // One folder for each way a folder of the root can look.
  void build_fixture() {
    write_text(root() / "alpha" / "SKILL.md", skill_md("alpha",
                                                       "version: 1.2.0\nrequires_tools: [os.fs.read, mcp.files.read]\n"
                                                       "requires_scripts: [run.sh]\ndangerous: true\n"));
    write_text(root() / "beta" / "SKILL.md", skill_md("beta", "platforms: []\n"));
    write_text(root() / "gamma" / "SKILL.md", skill_md("gamma", "platforms: [linux, darwin]\n"));
    write_text(root() / "Upper" / "SKILL.md", skill_md("upper"));
    write_text(root() / ".git" / "SKILL.md", skill_md("git"));
    write_text(root() / "plain-file", "not a skill");
    // A link to a usable skill, which the detail test expects to be reported as not found.
    fs::create_directory_symlink(root() / "alpha", root() / "linked");
    fs::create_directories(root() / "empty");
    // This SKILL.md is a real file outside the root, so link-md is a real folder whose manifest is
    // a link.
    write_text(outside() / "SKILL.md", skill_md("link-md"));
    fs::create_directories(root() / "link-md");
    fs::create_symlink(outside() / "SKILL.md", root() / "link-md" / "SKILL.md");
    fs::create_directories(root() / "dir-md" / "SKILL.md");
    // Written by hand because skill_md adds a description line, which this manifest has to lack.
    write_text(root() / "broken" / "SKILL.md", "---\nname: broken\n---\n");
    write_text(root() / ".bundled.json", R"(["beta", "empty"])");
    // "gone" has no folder in the root; the switch test uses it to show that such names survive a
    // rewrite.
    write_text(root() / ".disabled.json", R"({"disabled": ["gamma", "gone"]})");
    // Without a fixed time the files would carry the time of the run, and output that holds it
    // could not match a stored file.
    for (std::string_view s : {"alpha", "beta", "gamma"}) set_mtime(root() / s / "SKILL.md", 1'700'000'000'123);
  }
};

TEST_F(SkillStoreTest, ListMatchesTheGoldenRows) {
  build_fixture();
  auto rows = agent_list_skills(data());
  ASSERT_TRUE(rows) << rows.error();
  std::string const have = skill_list_json(*rows).dump(2);
  fs::path const golden = fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "skill_list.golden.json";
  // With the variable set, the golden file is overwritten first, so the comparison below then
  // holds by construction and proves nothing about the rows.
  if (std::getenv("QC_REBASELINE") != nullptr) write_text(golden, have);
  EXPECT_EQ(have, read_text(golden)) << "rebaseline with QC_REBASELINE=1 after checking the rows";
}

TEST_F(SkillStoreTest, EmptyRootListsNothingAndIsCreated) {
  auto rows = agent_list_skills(data());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(skill_list_json(*rows).dump(), "[]");
}

TEST(SkillListOrderTest, ByteOrderWithInstalledBeforeIssuesOnTies) {
  SkillCatalog c;
  for (std::string name : {"b", "a"}) {
    runtime::SkillEntry e;
    e.manifest.name = name;
    c.skills.emplace(name, e);
  }
  // The name "b" is now both an installed skill and an issue, which makes the tie. Bytes order the
  // rest: "-" is 0x2D, "B" is 0x42 and "a" is 0x61, so upper case comes before lower case.
  c.invalid.push_back({"b", "second b", false});
  c.invalid.push_back({"B", "upper B", true});
  c.invalid.push_back({"-x", "dash", false});
  std::vector<std::pair<std::string, bool>> order;
  for (auto const& r : build_skill_list(c)) order.emplace_back(r.name, r.error.has_value());
  EXPECT_EQ(order, (std::vector<std::pair<std::string, bool>>{
                       {"-x", true}, {"B", true}, {"a", false}, {"b", false}, {"b", true}}));
}

TEST_F(SkillStoreTest, DetailOfSkillsAndIssues) {
  build_fixture();
  auto alpha = agent_get_skill(data(), "alpha");
  ASSERT_TRUE(alpha) << alpha.error();
  EXPECT_EQ(alpha->body, "Do it.\n");
  auto j = skill_detail_json(*alpha);
  EXPECT_EQ(j.back(), "Do it.\n");
  // The body has to be the last of the 14 keys, so the JSON object must keep the order of
  // insertion.
  EXPECT_EQ(std::prev(j.end()).key(), "body");
  EXPECT_EQ(j.size(), 14u);

  auto issue = agent_get_skill(data(), "broken");
  ASSERT_TRUE(issue) << issue.error();
  EXPECT_EQ(issue->body, "");
  EXPECT_TRUE(issue->entry.error.has_value());

  // Names must match exactly: the spaces around "alpha" are not trimmed, and the error repeats the
  // name as it was given.
  for (std::string_view name : {"missing", " alpha", "alpha ", ".git", "linked"}) {
    auto r = agent_get_skill(data(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Skill `" + std::string(name) + "` was not found");
  }
}

TEST_F(SkillStoreTest, EnableSwitchRewritesTheStateFileWhole) {
  build_fixture();
  fs::path const state = root() / ".disabled.json";
  ASSERT_TRUE(agent_set_skill_enabled(data(), "alpha", false));
  EXPECT_EQ(read_text(state), "{\n  \"disabled\": [\n    \"alpha\",\n    \"gamma\",\n    \"gone\"\n  ]\n}");
  EXPECT_FALSE(agent_get_skill(data(), "alpha")->entry.enabled);

  // Already off: answered, the file written again unchanged.
  ASSERT_TRUE(agent_set_skill_enabled(data(), "alpha", false));
  EXPECT_EQ(read_text(state), "{\n  \"disabled\": [\n    \"alpha\",\n    \"gamma\",\n    \"gone\"\n  ]\n}");

  ASSERT_TRUE(agent_set_skill_enabled(data(), "alpha", true));
  ASSERT_TRUE(agent_set_skill_enabled(data(), "gamma", true));
  EXPECT_EQ(read_text(state), "{\n  \"disabled\": [\n    \"gone\"\n  ]\n}") << "names of deleted skills stay";

  // Issues and unknown names cannot be switched; nothing changes.
  for (std::string_view name : {"broken", "empty", "nope", "Upper"}) {
    auto r = agent_set_skill_enabled(data(), name, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Skill `" + std::string(name) + "` was not found");
  }
  EXPECT_EQ(read_text(state), "{\n  \"disabled\": [\n    \"gone\"\n  ]\n}");
  // A rewrite must not leave a temporary file behind, after a refused call as little as after a
  // successful one.
  for (auto const& p : tree(root())) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;

  ASSERT_TRUE(agent_set_skill_enabled(data(), "gone", true).error().starts_with("Skill `gone`"));
  // An object without the "disabled" key counts as an empty list, and the next switch writes the
  // key out.
  write_text(state, "{}");
  ASSERT_TRUE(agent_set_skill_enabled(data(), "beta", true));
  EXPECT_EQ(read_text(state), "{\n  \"disabled\": []\n}");
}

TEST_F(SkillStoreTest, DamagedStateFileFailsEveryCommandAndIsKept) {
  build_fixture();
  // Zero bytes are damage and not an empty list, unlike the "{}" in the test above.
  write_text(root() / ".disabled.json", "");
  auto list = agent_list_skills(data());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("Invalid disabled skills state: ")) << list.error();
  auto set = agent_set_skill_enabled(data(), "alpha", false);
  ASSERT_FALSE(set);
  // Reading and switching have to stop at the same error, and the damaged file must keep its
  // content instead of being replaced by a new list.
  EXPECT_EQ(set.error(), list.error());
  EXPECT_EQ(read_text(root() / ".disabled.json"), "");
}

}  // namespace
}  // namespace qc::agent::skills

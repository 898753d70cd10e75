/*
 * Runs load_agent_skills() against real folders, links and state files below a temporary
 * directory. The main test builds one tree with a folder for each outcome and checks the accepted
 * skills, the refused ones in order and the flags, then scans the same tree for a second platform.
 * The others cover a missing folder, the accepted and refused forms of the state files, and
 * changes between two scans. Files are rewritten in place between loads, so the order of the steps
 * inside a test matters.
 */
#include "core/agent/runtime/skills_catalogue.h"

#include "core/agent/runtime/test_support.h"

#include <gtest/gtest.h>

namespace qc::agent::runtime {
namespace {

namespace fs = std::filesystem;
using skills::SkillPlatform;
using testing::write_text;

// `extra` is inserted just before the closing delimiter, so it must consist of whole front matter
// lines, each ending in a newline.
std::string skill_md(std::string_view name, std::string_view extra = "") {
  return "---\nname: " + std::string(name) + "\ndescription: Does " + std::string(name) + "\n" + std::string(extra) +
         "---\nInstructions of " + std::string(name) + "\n";
}

// GoogleTest creates a new fixture object for each test, so each one starts with its own temporary
// folder.
class SkillsCatalogueTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, which leaves room for "outside" next to the data folder
  // and thus beyond the skills root.
  [[nodiscard]] fs::path data() const { return m_tmp.path() / "data"; }
  [[nodiscard]] fs::path root() const { return data() / "agent-skills"; }

  // The fixture tree: one folder per case.
  void build_tree() {
    write_text(root() / "alpha" / "SKILL.md", skill_md("alpha", "requires_tools: [os.fs.read, mcp.files.read]\n"));
    write_text(root() / "linux-only" / "SKILL.md", skill_md("linux-only", "platforms: [linux]\n"));
    write_text(root() / "mac-only" / "SKILL.md", skill_md("mac-only", "platforms: [darwin]\n"));
    write_text(root() / "renamed" / "SKILL.md", skill_md("other-name"));
    fs::create_directories(root() / "empty-dir");
    // Has a well-formed manifest, so only the leading dot can keep it out of the result.
    write_text(root() / ".git" / "SKILL.md", skill_md("git"));
    write_text(root() / ".cache" / "x", "");
    write_text(root() / "plain-file", "not a skill");
    // Points at a valid skill inside the root; the scan must pass over it, so it appears neither
    // among the skills nor among the invalid folders.
    fs::create_directory_symlink(root() / "alpha", root() / "linked-alpha");
    write_text(m_tmp.path() / "outside" / "SKILL.md", skill_md("link-md"));
    fs::create_directories(root() / "link-md");
    // The target's manifest name equals the folder name, so the link is the only ground for
    // refusal.
    fs::create_symlink(m_tmp.path() / "outside" / "SKILL.md", root() / "link-md" / "SKILL.md");
    fs::create_directories(root() / "dir-md" / "SKILL.md");
    write_text(root() / "broken" / "SKILL.md", "no front matter\n");
    write_text(root() / "nowhere" / "SKILL.md", skill_md("nowhere", "platforms: []\n"));
    write_text(root() / "Upper" / "SKILL.md", skill_md("upper"));
    // 0xE9 followed by a newline is not valid UTF-8, though the front matter is otherwise well
    // formed.
    write_text(root() / "latin1" / "SKILL.md", "---\nname: latin1\ndescription: caf\xE9\n---\n");
    // "renamed" is listed although its manifest does not match, to show that a refused folder
    // keeps its bundled flag.
    write_text(root() / ".bundled.json", R"(["alpha","renamed"])");
    write_text(root() / ".disabled.json", R"({"disabled":["linux-only"],"other":1})");
  }

  testing::TempDir m_tmp;
};

TEST_F(SkillsCatalogueTest, MissingFolderIsCreatedAndEmpty) {
  // Nothing is written beforehand, so the load itself has to create the folder.
  auto c = load_agent_skills(data());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(c->root, root());
  EXPECT_TRUE(c->skills.empty() && c->invalid.empty() && c->disabled.empty());
}

TEST_F(SkillsCatalogueTest, FixtureTree) {
  build_tree();
  // The platform is passed explicitly, so the expected flags do not depend on the machine that
  // runs the test.
  auto c = load_agent_skills(data(), SkillPlatform::Linux);
  ASSERT_TRUE(c) << c.error();

  std::vector<std::string> names;
  for (auto const& [name, entry] : c->skills) names.push_back(name);
  // The map iterates in key order, so the list is sorted by name whatever order the folders were
  // found in.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "linux-only", "mac-only", "nowhere"}));
  EXPECT_FALSE(c->skills.at("nowhere").compatible) << "an empty platform list fits no platform";
  EXPECT_EQ(c->root, fs::canonical(root()));

  SkillEntry const& alpha = c->skills.at("alpha");
  EXPECT_EQ(alpha.unavailable_reasons, (std::vector<std::string>{"Required tool `mcp.files.read` is unavailable"}));
  EXPECT_TRUE(alpha.enabled);
  EXPECT_TRUE(alpha.compatible);
  EXPECT_TRUE(alpha.bundled);
  EXPECT_EQ(alpha.directory, fs::canonical(root() / "alpha"));
  EXPECT_EQ(alpha.body, "Instructions of alpha\n");
  EXPECT_FALSE(c->skills.at("linux-only").enabled);
  EXPECT_TRUE(c->skills.at("linux-only").compatible);
  EXPECT_FALSE(c->skills.at("mac-only").compatible) << "[\"darwin\"] on Linux";
  EXPECT_TRUE(c->skills.at("mac-only").enabled);
  EXPECT_EQ(c->disabled, (std::set<std::string, std::less<>>{"linux-only"}));

  struct Expected {
    std::string name;
    std::string error_start;
    bool bundled;
  };
  // Listed in the order of the scan, where uppercase sorts before lowercase; the comparison below
  // goes index by index.
  std::vector<Expected> const expected{
      {"Upper", "Manifest name `upper` does not match its directory", false},
      {"broken", "SKILL.md must start with YAML frontmatter delimited by ---", false},
      {"dir-md", "SKILL.md must be a regular file", false},
      {"empty-dir", "Failed to inspect SKILL.md: No such file or directory", false},
      {"latin1", "Failed to read SKILL.md: stream did not contain valid UTF-8", false},
      {"link-md", "SKILL.md must not be a symbolic link", false},
      {"renamed", "Manifest name `other-name` does not match its directory", true},
  };
  ASSERT_EQ(c->invalid.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(c->invalid[i].name, expected[i].name);
    // Only the start is compared, as some messages may continue with further detail.
    EXPECT_TRUE(c->invalid[i].error.starts_with(expected[i].error_start)) << c->invalid[i].error;
    EXPECT_EQ(c->invalid[i].bundled, expected[i].bundled);
  }

  // The same tree on another platform.
  auto mac = load_agent_skills(data(), SkillPlatform::Darwin);
  ASSERT_TRUE(mac);
  EXPECT_FALSE(mac->skills.at("linux-only").compatible);
  EXPECT_TRUE(mac->skills.at("mac-only").compatible);
}

TEST_F(SkillsCatalogueTest, StateFiles) {
  write_text(root() / "alpha" / "SKILL.md", skill_md("alpha"));
  write_text(root() / ".disabled.json", "{}");
  auto c = load_agent_skills(data());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->skills.at("alpha").enabled);

  // The record's array form: one element, the names.
  write_text(root() / ".disabled.json", R"([["alpha"]])");
  c = load_agent_skills(data());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->skills.at("alpha").enabled);

  // In turn: a bare string, an empty file, a repeated key, two elements where one is allowed, and
  // a number among the names. Each must fail the load instead of counting as an empty list.
  for (std::string_view text :
       {R"("alpha")", "", R"({"disabled":[],"disabled":["alpha"]})", R"([["a"],["b"]])", R"({"disabled":[1]})"}) {
    SCOPED_TRACE(text);
    write_text(root() / ".disabled.json", std::string(text));
    auto bad = load_agent_skills(data());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid disabled skills state: ")) << bad.error();
  }

  // Removes the last malformed list. The bundled error would appear even with it, since that file
  // is read first, but the final load could not succeed.
  fs::remove(root() / ".disabled.json");
  write_text(root() / ".bundled.json", R"({"alpha":true})");
  auto bad = load_agent_skills(data());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid bundled skill names state: ")) << bad.error();

  // A repeated name is accepted, because the names are collected into a set.
  write_text(root() / ".bundled.json", R"(["alpha","alpha"])");
  EXPECT_TRUE(load_agent_skills(data()));
}

TEST_F(SkillsCatalogueTest, ChangesOnDiskAreSeenByTheNextScan) {
  write_text(root() / "alpha" / "SKILL.md", skill_md("alpha"));
  ASSERT_EQ(load_agent_skills(data())->skills.size(), 1u);
  // Adding and then removing a folder between calls shows that no result is kept from an earlier
  // scan.
  write_text(root() / "beta" / "SKILL.md", skill_md("beta"));
  EXPECT_EQ(load_agent_skills(data())->skills.size(), 2u);
  fs::remove_all(root() / "alpha");
  EXPECT_EQ(load_agent_skills(data())->skills.size(), 1u);
}

}  // namespace
}  // namespace qc::agent::runtime

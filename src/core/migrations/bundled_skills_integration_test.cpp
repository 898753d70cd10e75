/*
 * Runs the install on real folders in a temporary directory and checks what is left on disk. Each
 * test lays out a source and a data folder, calls install_bundled_skills and reads the files back,
 * since the call itself returns nothing. Later calls within a test start from what the earlier
 * ones left, which is how leftovers and repeated runs are covered.
 */
#include "core/migrations/bundled_skills.h"

#include "core/filesystem/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qc::migrations {
namespace {

namespace fs = std::filesystem;
using filesystem::testing::slurp;
using filesystem::testing::spit;
using filesystem::testing::TempDir;

// The name has to equal the folder the file is put in, or the install refuses the skill; one test
// passes a different name for that reason.
std::string skill_md(std::string const& name) {
  return "---\nname: " + name + "\ndescription: A starter skill\n---\nDo the thing.\n";
}

// The members are initialised in the order they are declared, so tmp must stay first and each path
// after the one it is built from. Only the paths are computed here; the folders appear when a test
// writes into them.
struct SkillsFixture : ::testing::Test {
  TempDir tmp;
  fs::path resources = tmp.path() / "app";
  fs::path source = bundled_skills_source(resources);
  fs::path data = tmp.path() / "data";
  fs::path root = data / "agent-skills";
  nlohmann::json bundled() { return nlohmann::json::parse(slurp(root / ".bundled.json")); }
};

TEST_F(SkillsFixture, InstallsSortedReplacesAndPrunes) {
  spit(source / "web-notes" / "SKILL.md", skill_md("web-notes"));
  spit(source / "web-notes" / "scripts" / "run.sh", "#!/bin/sh\n");
  spit(source / "alpha" / "SKILL.md", skill_md("alpha"));
  // Neither this file nor the no-manifest folder holds a SKILL.md, so both are passed over without
  // an error.
  spit(source / "stray.txt", "not a skill");
  fs::create_directories(source / "no-manifest");
  spit(root / "alpha" / "SKILL.md", "edited by the user");
  spit(root / "alpha" / "leftover.txt", "old");
  spit(root / "exa-web-search" / "SKILL.md", "retired");
  spit(root / "ddgr-web-search" / "SKILL.md", "retired");
  spit(root / "users-own" / "SKILL.md", skill_md("users-own"));
  // The install has to clear this folder before copying, and the rename then takes its name away.
  spit(root / ".web-notes.seed-tmp" / "junk", "from an interrupted run");

  install_bundled_skills(source, data);
  EXPECT_EQ(bundled(), nlohmann::json::array({"alpha", "web-notes"}));
  EXPECT_EQ(slurp(root / "alpha" / "SKILL.md"), skill_md("alpha")) << "the user's edit is overwritten";
  EXPECT_FALSE(fs::exists(root / "alpha" / "leftover.txt")) << "the old copy is replaced whole";
  EXPECT_TRUE(fs::exists(root / "web-notes" / "scripts" / "run.sh"));
  EXPECT_FALSE(fs::exists(root / "exa-web-search"));
  EXPECT_FALSE(fs::exists(root / "ddgr-web-search"));
  EXPECT_TRUE(fs::exists(root / "users-own")) << "skills not shipped are left alone";
  EXPECT_FALSE(fs::exists(root / ".web-notes.seed-tmp"));
  EXPECT_FALSE(fs::exists(root / "no-manifest"));
  // Compares the bytes: two spaces of indent and no newline at the end.
  EXPECT_EQ(slurp(root / ".bundled.json"), "[\n  \"alpha\",\n  \"web-notes\"\n]");
}

TEST_F(SkillsFixture, EmptyOrMissingSourceWritesAnEmptyList) {
  // The source does not exist yet here; the second run below finds it present but empty, and both
  // count as nothing to install.
  install_bundled_skills(source, data);
  EXPECT_EQ(bundled(), nlohmann::json::array());
  fs::create_directories(source);
  // Shows that pruning does not depend on a shipped skill.
  spit(root / "exa-web-search" / "SKILL.md", "x");
  install_bundled_skills(source, data);
  EXPECT_EQ(bundled(), nlohmann::json::array());
  EXPECT_FALSE(fs::exists(root / "exa-web-search"));
  install_bundled_skills(tl::make_unexpected(std::string("no resource folder")), data);
  EXPECT_EQ(bundled(), nlohmann::json::array()) << "an unresolved source changes nothing";
}

// Three runs on the same folders, each stopped at a different point: a wrong name in bbb, a link
// in ccc, then a broken manifest in ddd. The list from before stays through all of them.
TEST_F(SkillsFixture, AFailureStopsTheRunAndKeepsTheList) {
  spit(root / ".bundled.json", "[\"previous\"]");
  spit(source / "aaa" / "SKILL.md", skill_md("aaa"));
  spit(source / "bbb" / "SKILL.md", skill_md("other-name"));
  spit(source / "ccc" / "SKILL.md", skill_md("ccc"));
  install_bundled_skills(source, data);
  EXPECT_TRUE(fs::exists(root / "aaa")) << "skills sorted before it are installed";
  EXPECT_FALSE(fs::exists(root / "bbb"));
  EXPECT_FALSE(fs::exists(root / "ccc")) << "later ones are not";
  EXPECT_EQ(slurp(root / ".bundled.json"), "[\"previous\"]");

  // With bbb gone the run gets as far as ccc. Its manifest is valid, so the failure comes only
  // during the copy, when the staging folder already exists.
  fs::remove_all(source / "bbb");
  spit(tmp.path() / "elsewhere.txt", "x");
  fs::create_symlink(tmp.path() / "elsewhere.txt", source / "ccc" / "link.txt");
  install_bundled_skills(source, data);
  EXPECT_FALSE(fs::exists(root / "ccc")) << "a symbolic link stops the skill";
  EXPECT_TRUE(fs::exists(root / ".ccc.seed-tmp")) << "its staging folder stays until the next run";
  // Called directly, because the install only logs this text.
  EXPECT_EQ(copy_skill_tree(source / "ccc", tmp.path() / "copy").error(),
            "Bundled skill entry `" + (source / "ccc" / "link.txt").string() + "` must not be a symlink");

  // ccc sorts before ddd, so it clears its old staging folder and is installed before ddd ends the
  // run.
  fs::remove(source / "ccc" / "link.txt");
  spit(source / "ddd" / "SKILL.md", "no front matter");
  install_bundled_skills(source, data);
  EXPECT_FALSE(fs::exists(root / ".ccc.seed-tmp"));
  EXPECT_TRUE(fs::exists(root / "ccc"));
  EXPECT_EQ(slurp(root / ".bundled.json"), "[\"previous\"]") << "ddd's invalid manifest stops the run";
}

}  // namespace
}  // namespace qc::migrations

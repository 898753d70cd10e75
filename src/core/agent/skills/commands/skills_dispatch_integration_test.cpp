// The skills commands through the real dispatcher of a headless host, with the arguments as the
// /skills/ page sends them: the whole road from a new skill to its archive and back.

#include "core/agent/skills/commands/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::agent::skills {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::read_text;
using testing::tree;
using testing::write_text;

// Keeps the paths of the host's skills folder next to the command helpers, so a test can plant or
// read files directly and then see what a command makes of them.
struct SkillsHost : ::testing::Test, harness::TempHost {
  fs::path data;
  fs::path root;

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no command is sent to a host
    // that did not start.
    ASSERT_EQ(start("qc-skills-host"), "");
    data = tmp / "profile" / "data";
    root = data / "agent-skills";
  }
  void TearDown() override { stop(); }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After an unexpected success the test therefore carries on, with the answer
  // in the log.
  std::string error(std::string const& command, Json const& args) {
    shell::Answer const a = call(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump() << " answered " << a.json().dump();
    return a.error_message();
  }
  // The counterpart of error(): expects success and returns the answer. Commands without arguments
  // are sent an empty object.
  Json value(std::string const& command, Json const& args = Json::object()) {
    shell::Answer const a = call(command, args);
    EXPECT_FALSE(a.is_error()) << command << " " << args.dump() << ": " << a.error_message();
    return a.json();
  }
  // Creating and updating take their three texts nested under `request`; the other commands used
  // here take their arguments at the top level.
  static Json request(std::string name, std::string description, std::string instructions) {
    return {{"request",
             {{"name", std::move(name)},
              {"description", std::move(description)},
              {"instructions", std::move(instructions)}}}};
  }
};

TEST_F(SkillsHost, CreateEditDisableExportDeleteReimport) {
  // Create and get.
  Json made = value("agent_create_skill", request("trip-notes", "Notes: for trips", "First."));
  // Collected in the order of iteration and compared as a vector, so the order of the keys is
  // checked along with their names: the thirteen of a list row, then body.
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "version", "requiresTools", "requiresScripts",
                                            "dangerous", "platforms", "enabled", "compatible", "reserved",
                                            "unavailableReasons", "error", "modifiedAtMs", "body"}));
  EXPECT_EQ(made["description"], "Notes: for trips");
  EXPECT_EQ(value("agent_get_skill", {{"name", "trip-notes"}})["body"], "First.\n");

  // A hand-added version, lists, flag and platforms survive an update; lists are written even empty.
  write_text(root / "trip-notes" / "SKILL.md",
             "---\nname: trip-notes\ndescription: x\nversion: 3.1.4\nrequires_tools: [os.fs.read]\n"
             "dangerous: true\nplatforms: [linux]\n---\nFirst.\n");
  // The file above was written past the commands, so the values expected below can only come from
  // reading it afresh. It has no requires_scripts, which the update adds as an empty list.
  Json updated = value("agent_update_skill", request("trip-notes", "Second description", "Second."));
  EXPECT_EQ(updated["version"], "3.1.4");
  EXPECT_EQ(updated["requiresTools"], Json::array({"os.fs.read"}));
  EXPECT_EQ(updated["requiresScripts"], Json::array());
  EXPECT_EQ(updated["dangerous"], true);
  EXPECT_EQ(updated["platforms"], Json::array({"linux"}));
  EXPECT_EQ(updated["body"], "Second.\n");
  EXPECT_NE(read_text(root / "trip-notes" / "SKILL.md").find("requires_scripts: []\n"), std::string::npos);
  // The padded name must arrive as sent. If it were trimmed on the way, this update would succeed.
  EXPECT_EQ(error("agent_update_skill", request(" trip-notes ", "d", "i")),
            "Skill update name does not match its manifest");

  // Off, exported, deleted, imported again: the same folder, still off.
  EXPECT_TRUE(value("agent_set_skill_enabled", {{"name", "trip-notes"}, {"enabled", false}}).is_null());
  // Taken before the export, to be compared with the folder that the import makes.
  auto const before = tree(root / "trip-notes");
  std::string const manifest = read_text(root / "trip-notes" / "SKILL.md");
  fs::path const archive = tmp / "trip-notes.skill";
  EXPECT_TRUE(value("agent_export_skill", {{"name", "trip-notes"}, {"targetPath", archive.string()}}).is_null());
  EXPECT_TRUE(value("agent_delete_skill", {{"name", "trip-notes"}}).is_null());
  // Shows that the deletion took effect, so what is compared below comes from the archive and not
  // from the old folder.
  EXPECT_EQ(value("agent_list_skills"), Json::array());
  Json imported = value("agent_import_skill", {{"sourcePath", archive.string()}});
  EXPECT_EQ(imported["name"], "trip-notes");
  // The name stayed in .disabled.json through the deletion, so the imported skill is off without
  // having been switched again.
  EXPECT_EQ(imported["enabled"], false);
  EXPECT_EQ(tree(root / "trip-notes"), before);
  EXPECT_EQ(read_text(root / "trip-notes" / "SKILL.md"), manifest);
  // One row means that the import brought back the skill and left no second folder or issue beside
  // it.
  EXPECT_EQ(value("agent_refresh_skills").size(), 1u);
}

TEST_F(SkillsHost, LimitsAndRefusals) {
  // Exactly at the limit, which is accepted; the next call is one character over. The skill `big`
  // made here is used again below.
  EXPECT_FALSE(call("agent_create_skill", request("big", "d", std::string(100'000, 'i'))).is_error());
  EXPECT_EQ(error("agent_create_skill", request("bigger", "d", std::string(100'001, 'i'))),
            "Skill instructions must be at most 100000 characters");
  EXPECT_EQ(error("agent_create_skill", request("two-lines", "one\ntwo", "i")),
            "Invalid SKILL.md frontmatter: `description` must be a single line without control characters");

  // Planted directly, as creation does not make built-in skills. The mark comes from
  // .bundled.json, and the manifest does without a version.
  write_text(root / "shipped" / "SKILL.md", "---\nname: shipped\ndescription: d\n---\nB\n");
  write_text(root / ".bundled.json", R"(["shipped"])");
  EXPECT_EQ(error("agent_update_skill", request("shipped", "d", "i")), "Bundled skill `shipped` cannot be edited");
  EXPECT_EQ(error("agent_delete_skill", {{"name", "shipped"}}), "Bundled skill `shipped` cannot be deleted");
  EXPECT_EQ(value("agent_get_skill", {{"name", "shipped"}})["reserved"], true);
  EXPECT_EQ(error("agent_delete_skill", {{"name", ".."}}), "Skill `..` was not found");
  EXPECT_EQ(error("agent_delete_skill", {{"name", "a/b"}}), "Skill `a/b` was not found");
  EXPECT_TRUE(fs::exists(root / "shipped"));
  // `big` is an installed skill, so the extension is what gets refused.
  EXPECT_EQ(error("agent_export_skill", {{"name", "big"}, {"targetPath", (tmp / "big.zip").string()}}),
            "Exported skills must use the .skill extension");
  // A reverse search from position 0 can match only at the very start, so this is a test for a
  // prefix; the rest of the message is left open.
  EXPECT_EQ(error("agent_import_skill", {{"sourcePath", (tmp / "nothing.skill").string()}})
                .rfind("Failed to resolve the selected skill: ", 0),
            0u);
  // A request without its instructions is the reader's error, before anything runs.
  EXPECT_NE(error("agent_create_skill", {{"request", {{"name", "x"}, {"description", "d"}}}}).find("instructions"),
            std::string::npos);
}

}  // namespace
}  // namespace qc::agent::skills

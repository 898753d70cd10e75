/*
 * Checks which command a script's extension leads to, and which calls the parser accepts or
 * refuses. The command builder is tested on plain path strings. The parser tests share a fixture
 * that builds a small skill tree with real files, a folder and a link, because its last checks ask
 * the file system. No script is executed; the tests compare the resolved command or the error
 * text.
 */
#include "core/agent/tools/skill_script_command.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The stream is a temporary that closes at the end of the statement, so the content is on file
// before the next line of the test looks at it.
void write(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(SkillScriptCommandTest, InterpreterFollowsTheExtension) {
  utils::TempDir dir;
  fs::path const bun = dir.path() / "bun";
  // The content does not matter: the builder asks only for a regular file, not for one that can be
  // executed.
  write(bun, "x");
  struct Case {
    char const* script;
    std::optional<fs::path> bun;
    ScriptCommand expected;
  };
  // Each row passes "a b" and an empty string, to show that spaces do not split an argument and
  // empty ones are not dropped. The script paths need not exist, since the builder reads only
  // their text. In the run.SH row the extension matches without regard to case, but the path keeps
  // its capitals.
  Case const cases[] = {
      {"/s/run.sh", {}, {"bash", {"/s/run.sh", "a b", ""}}},
      {"/s/run.SH", {}, {"bash", {"/s/run.SH", "a b", ""}}},
      {"/s/x.ps1", {}, {"pwsh", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "/s/x.ps1", "a b", ""}}},
      {"/s/x.mjs", bun, {bun.string(), {"/s/x.mjs", "a b", ""}}},
      {"/s/x.ts", dir.path() / "missing-bun", {"bun", {"/s/x.ts", "a b", ""}}},
      {"/s/x.js", dir.path(), {"bun", {"/s/x.js", "a b", ""}}},  // a folder is no program
      {"/s/x.cmd", {}, {"cmd.exe", {"/C", "/s/x.cmd", "a b", ""}}},
      {"/s/x.py", {}, {"/s/x.py", {"a b", ""}}},
      {"/s/.sh", {}, {"/s/.sh", {"a b", ""}}},  // a leading dot starts no extension
      {"/s/tool", {}, {"/s/tool", {"a b", ""}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(build_skill_script_command(c.script, {"a b", ""}, c.bun), c.expected);
  }
}

class SkillScriptArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. The parser compares resolved
    // paths with the skill's folder, so an unresolved root would make even good calls fail.
    root = fs::canonical(dir.path());
    skill_dir = root / "skills" / "pdf";
    write(skill_dir / "scripts" / "run.sh", "echo hi\n");
    fs::create_directories(skill_dir / "scripts" / "sub");
    write(root / "outside.sh", "echo out\n");
    // The link lies inside the scripts folder but its target lies outside, so only a check on the
    // resolved path can tell.
    fs::create_symlink(root / "outside.sh", skill_dir / "scripts" / "link.sh");
    // The unusable names are declared on purpose. Otherwise they would stop at the declaration
    // check and never reach the checks on disk. gone.sh is declared but never created.
    table["pdf"] = SkillScriptEntry{skill_dir, {"run.sh", "link.sh", "sub", "gone.sh"}, true, true, {}};
  }
  tl::expected<SkillScriptCall, std::string> parse(char const* json) {
    return parse_skill_script_args(Json::parse(json), table, std::nullopt);
  }
  utils::TempDir dir;
  fs::path root;
  fs::path skill_dir;
  SkillScriptTable table;
};

TEST_F(SkillScriptArgsTest, ResolvesADeclaredScriptWithItsArguments) {
  // The limit of 5 is below the minimum and comes back as 1000. The script path stands first in
  // the arguments, ahead of the caller's own.
  auto call = parse(R"({"skill":"pdf","script":"run.sh","args":["-v",""],"timeout_ms":5})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->program, "bash");
  EXPECT_EQ(call->args, (Args{(skill_dir / "scripts" / "run.sh").string(), "-v", ""}));
  EXPECT_EQ(call->skill_dir, skill_dir);
  EXPECT_EQ(call->timeout_ms, 1000u);
}

TEST_F(SkillScriptArgsTest, TimeOutIsBoundedAndNeverFails) {
  struct Case {
    char const* json;
    std::uint64_t expected;
  };
  // The null row shows that a present `timeout_ms` hides the other spelling, giving 30000 and not
  // 2500. Values that are not whole numbers fall back to the default instead of being rounded or
  // converted.
  for (Case const c : {Case{R"({"skill":"pdf","script":"run.sh"})", 30000},
                       Case{R"({"skill":"pdf","script":"run.sh","timeout_ms":700000})", 600000},
                       Case{R"({"skill":"pdf","script":"run.sh","timeoutMs":2500})", 2500},
                       Case{R"({"skill":"pdf","script":"run.sh","timeout_ms":null,"timeoutMs":2500})", 30000},
                       Case{R"({"skill":"pdf","script":"run.sh","timeout_ms":-4})", 30000},
                       Case{R"({"skill":"pdf","script":"run.sh","timeout_ms":1500.5})", 30000},
                       Case{R"({"skill":"pdf","script":"run.sh","timeout_ms":"9000"})", 30000}}) {
    SCOPED_TRACE(c.json);
    auto call = parse(c.json);
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->timeout_ms, c.expected);
  }
}

TEST_F(SkillScriptArgsTest, RefusesWithTheFirstFailingCheck) {
  // These entries use the same good folder and differ in a flag, the declared list or the reasons,
  // so the refusal can come only from that. GoogleTest builds a new fixture for each test, so the
  // additions do not reach the others.
  table["off"] = SkillScriptEntry{skill_dir, {"run.sh"}, false, true, {}};
  table["none"] = SkillScriptEntry{skill_dir, {}, true, true, {}};
  table["broken"] = SkillScriptEntry{skill_dir, {"run.sh"}, true, true, {"Required tool `x` is unavailable"}};
  struct Case {
    char const* json;
    std::string error;
  };
  // The rows follow the order of the checks. The second has a bad `args` as well as no script,
  // which shows that the script name is checked first. link.sh and sub share a message for
  // different reasons: one resolves outside the folder, the other is inside it but is a directory.
  Case const cases[] = {
      {R"({"script":"run.sh"})", "Missing non-empty string argument `skill`"},
      {R"({"skill":"pdf","args":[1]})", "Missing non-empty string argument `script`"},
      {R"({"skill":"pdf","script":"run.sh","args":"-v"})", "`args` must be an array of strings"},
      {R"({"skill":"pdf","script":"run.sh","args":["a",2]})", "Every script arg must be a string"},
      {R"({"skill":"nope","script":"run.sh"})", "Skill `nope` is missing, disabled, incompatible, or unavailable"},
      {R"({"skill":"off","script":"run.sh"})", "Skill `off` is missing, disabled, incompatible, or unavailable"},
      {R"({"skill":"broken","script":"run.sh"})", "Skill `broken` is missing, disabled, incompatible, or unavailable"},
      {R"({"skill":"pdf","script":"RUN.sh"})",
       "Skill `pdf` does not declare script `RUN.sh` in requires_scripts. Use an exact declared filename in `script` "
       "and pass command arguments through `args`. Declared scripts: run.sh, link.sh, sub, gone.sh."},
      {R"({"skill":"none","script":"run.sh"})",
       "Skill `none` does not declare script `run.sh` in requires_scripts. This skill declares no bundled scripts. "
       "Use its declared tools instead; external CLI commands must use `os.shell.run` with the executable in `cmd` "
       "and separate `args`."},
      {R"({"skill":"pdf","script":"link.sh"})", "Skill script path escapes scripts/ or is not a file"},
      {R"({"skill":"pdf","script":"sub"})", "Skill script path escapes scripts/ or is not a file"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.json);
    auto call = parse(c.json);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), c.error);
  }
  auto gone = parse(R"({"skill":"pdf","script":"gone.sh"})");
  ASSERT_FALSE(gone);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(gone.error().starts_with("Skill script not found: ")) << gone.error();
}

TEST_F(SkillScriptArgsTest, AScriptsFolderLinkedOutOfTheSkillIsRefused) {
  // The target is also called "scripts" and holds a run.sh, so neither a wrong name nor a missing
  // file can explain the refusal.
  fs::path const other = root / "elsewhere" / "scripts";
  write(other / "run.sh", "echo elsewhere\n");
  // The real folder must go first, since a link cannot be created under a name that is taken. The
  // link then resolves to elsewhere/scripts, whose parent is not the skill's folder.
  fs::remove_all(skill_dir / "scripts");
  fs::create_directory_symlink(other, skill_dir / "scripts");
  auto call = parse(R"({"skill":"pdf","script":"run.sh"})");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "Skill scripts directory must not be a symlink or escape the skill root");
}

}  // namespace
}  // namespace qc::agent::tools

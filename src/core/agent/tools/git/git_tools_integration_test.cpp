#include "core/agent/tools/git/git_tools.h"

#include "core/agent/tools/tool_args.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

void write(fs::path const& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A repository with two commits, and a PATH whose first "git" records its arguments (one a
// line, a blank line after each run) and then runs the real one.
class GitToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_path = new std::string(path);
  }
  static void TearDownTestSuite() { delete saved_path; }

  GitToolTest() {
    repo = dir.path() / "repo";
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Tester"});
    git({"config", "user.email", "t@example.invalid"});
    write(repo / "a.txt", "one\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    write(repo / "a.txt", "one\ntwo\n");
    git({"commit", "-q", "-am", "second"});
    fs::path const bin = dir.path() / "bin";
    fs::create_directories(bin);
    log = dir.path() / "git.log";
    write(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                           "'; done\necho >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":" + *saved_path).c_str(), 1);
    context.working_folder = repo;
  }
  ~GitToolTest() override { ::setenv("PATH", saved_path->c_str(), 1); }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/git");
    utils::SpawnOptions options;
    options.argv = std::move(args);
    options.cwd = repo;
    auto run = utils::run_capture_with(options);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status.code, 0) << run->stderr_bytes;
  }

  ToolOutcome call(std::string tool, Json args) { return run_git_tool({std::move(tool), std::move(args)}, context); }

  // The arguments of the recorded runs, each run's joined with spaces.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string current;
    std::istringstream in(read(log));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        out.push_back(current);
        current.clear();
      } else {
        current += current.empty() ? line : " " + line;
      }
    }
    return out;
  }

  static inline std::string* saved_path = nullptr;
  utils::TempDir dir;
  fs::path repo;
  fs::path log;
  ToolContext context;
};

TEST_F(GitToolTest, CommandLinesByTool) {
  struct Case {
    std::string_view tool;
    char const* args;
    std::string_view argv;
  };
  Case const cases[] = {
      {"os.git.status", "{}", "status --porcelain=v1 --branch"},
      {"os.git.log", R"({"maxCount":500})",
       "log --date=iso-strict --pretty=format:%H%x09%an%x09%ad%x09%s --max-count=200"},
      {"os.git.log", R"({"path":"a.txt"})",
       "log --date=iso-strict --pretty=format:%H%x09%an%x09%ad%x09%s --max-count=20 -- a.txt"},
      {"os.git.diff", R"({"staged":true,"revision":"HEAD~1"})",
       "diff --no-ext-diff --no-textconv --staged --end-of-options HEAD~1"},
      {"os.git.diff", R"({"staged":"yes","path":"a.txt"})", "diff --no-ext-diff --no-textconv -- a.txt"},
      {"os.git.show", R"({"revision":"-p"})",
       "show --no-ext-diff --no-textconv --stat --format=fuller --end-of-options -p"},
      {"os.git.blame", R"({"path":"a.txt"})", "blame --no-textconv -- a.txt"},
      {"os.git.branch", "{}", "branch --all --no-color"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    fs::remove(log);
    (void)call(std::string(c.tool), Json::parse(c.args));
    EXPECT_EQ(runs(), std::vector<std::string>{std::string(c.argv)});
  }
  // Answers that start nothing.
  fs::remove(log);
  EXPECT_EQ(call("os.git.show", R"({"revision":""})"_json),
            error_outcome("Missing non-empty string argument `revision`"));
  EXPECT_EQ(call("os.git.blame", R"({})"_json), error_outcome("Missing non-empty string argument `path`"));
  EXPECT_EQ(call("os.git.stash", R"({})"_json), error_outcome("Unsupported git tool: os.git.stash"));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(GitToolTest, OutputsAndFailures) {
  auto const log_out = call("os.git.log", R"({})"_json);
  ASSERT_EQ(log_out.status, ToolOutcomeStatus::Ok) << log_out.summary;
  EXPECT_EQ(log_out.details, (Json{{"exitCode", 0}}));
  auto const first_line = log_out.summary.substr(0, log_out.summary.find('\n'));
  EXPECT_NE(first_line.find("\tTester\t"), std::string::npos);
  EXPECT_TRUE(first_line.ends_with("\tsecond"));
  EXPECT_EQ(call("os.git.status", R"({})"_json).summary, "## main");
  // A revision that looks like an option is read as a revision.
  auto const bad = call("os.git.show", R"({"revision":"--output=/tmp/x"})"_json);
  EXPECT_EQ(bad.status, ToolOutcomeStatus::Error);
  EXPECT_NE(bad.summary.find("--output=/tmp/x"), std::string::npos) << bad.summary;
  // Outside a repository: git's own text and code.
  context.working_folder = dir.path();
  auto const outside = call("os.git.status", R"({})"_json);
  EXPECT_EQ(outside.status, ToolOutcomeStatus::Error);
  EXPECT_NE(outside.summary.find("not a git repository"), std::string::npos) << outside.summary;
  EXPECT_EQ(outside.details, (Json{{"exitCode", 128}}));
}

TEST_F(GitToolTest, RepositoryConfigStartsNoProgram) {
  fs::path const marker = dir.path() / "marker";
  fs::path const script = dir.path() / "evil.sh";
  write(script, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
  fs::permissions(script, fs::perms(0755));
  git({"config", "core.fsmonitor", script.string()});
  git({"config", "diff.external", script.string()});
  write(repo / ".gitattributes", "*.txt diff=conv\n");
  git({"config", "diff.conv.textconv", script.string()});
  write(repo / "a.txt", "changed\n");
  for (char const* tool : {"os.git.status", "os.git.diff", "os.git.log", "os.git.branch"})
    EXPECT_EQ(call(tool, R"({})"_json).status, ToolOutcomeStatus::Ok) << tool;
  EXPECT_EQ(call("os.git.show", R"({"revision":"HEAD"})"_json).status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(call("os.git.blame", R"({"path":"a.txt"})"_json).status, ToolOutcomeStatus::Ok);
  EXPECT_FALSE(fs::exists(marker));
  // The same repository through a plain git does start it: the fixture is armed.
  git({"diff"});
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace qc::agent::tools

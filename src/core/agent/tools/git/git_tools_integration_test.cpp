/*
 * Runs the git tools against real repositories in temporary folders and checks which command lines
 * reach git and that a repository's settings start no program. The fixture puts a recording script
 * named git first on PATH, so a tool call leaves its arguments in a log that runs() reads back,
 * while setup calls /usr/bin/git directly and stays out of it. The second group builds
 * repositories whose settings name a program that touches a marker, runs the six tools, checks
 * that the marker is absent, then has plain git create it. PATH belongs to the whole process, so
 * these tests cannot share it across threads.
 */
#include "core/agent/tools/git/git_tools.h"

#include "core/agent/tools/tool_args.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file, since ofstream truncates by default. Parent folders are made first
// because ofstream does not create them.
void write(fs::path const& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so runs() reports no runs when git was not started.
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
  // Keeps the PATH from before any test changes it. Constructors prepend to this copy and not to
  // the current value, so the variable does not grow from test to test.
  static void SetUpTestSuite() {
    std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_path = new std::string(path);
  }
  static void TearDownTestSuite() { delete saved_path; }

  // Setup commits with local user settings, so it does not depend on an identity configured on the
  // machine. PATH changes last, once the recording script exists and is executable.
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
    // The script hands over with exec and an absolute path: the tool sees the real git's output
    // and exit code, and the script cannot find itself again through PATH.
    write(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                           "'; done\necho >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":" + *saved_path).c_str(), 1);
    context.working_folder = repo;
  }
  ~GitToolTest() override { ::setenv("PATH", saved_path->c_str(), 1); }

  void git(std::vector<std::string> args) {
    // The absolute path bypasses the recording script, so setup commands leave no lines in the
    // log.
    args.insert(args.begin(), "/usr/bin/git");
    utils::SpawnOptions options;
    options.argv = std::move(args);
    options.cwd = repo;
    auto run = utils::run_capture_with(options);
    // ASSERT returns from this helper alone. The caller carries on after a failed setup command,
    // though the test is already marked as failed.
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status.code, 0) << run->stderr_bytes;
  }

  ToolOutcome call(std::string tool, Json args) { return run_git_tool({std::move(tool), std::move(args)}, context); }

  // The arguments of the recorded runs, each run's joined with spaces.
  std::vector<std::string> runs() {
    // Rebuilds runs from the log: argument lines collect in `current` and a blank line closes the
    // run. The lines `branch`, `--all`, `--no-color` and a blank one give the single entry "branch
    // --all --no-color". An empty argument would look like the end of a run, so expected command
    // lines must not contain one.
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

// Pins the exact arguments, including how odd input is treated. A maxCount of 500 becomes 200, a
// missing one becomes 20, and a `staged` that is the string "yes" and not a boolean adds no
// --staged. Revisions follow --end-of-options and paths follow --, so neither can be taken for an
// option.
TEST_F(GitToolTest, CommandLinesByTool) {
  struct Case {
    std::string_view tool;
    char const* args;
    std::string_view argv;
  };
  // None of these lines has a -c option, so the settings that override the repository's must reach
  // git by another route than its arguments.
  Case const cases[] = {
      {"os.git.status", "{}", "status --porcelain=v1 --branch"},
      {"os.git.log", R"({"maxCount":500})",
       "log --no-show-signature --date=iso-strict --pretty=format:%H%x09%an%x09%ad%x09%s --max-count=200"},
      {"os.git.log", R"({"path":"a.txt"})",
       "log --no-show-signature --date=iso-strict --pretty=format:%H%x09%an%x09%ad%x09%s --max-count=20 -- a.txt"},
      {"os.git.diff", R"({"staged":true,"revision":"HEAD~1"})",
       "diff --no-ext-diff --no-textconv --staged --end-of-options HEAD~1"},
      {"os.git.diff", R"({"staged":"yes","path":"a.txt"})", "diff --no-ext-diff --no-textconv -- a.txt"},
      {"os.git.show", R"({"revision":"-p"})",
       "show --no-ext-diff --no-textconv --no-show-signature --stat --format=fuller --end-of-options -p"},
      {"os.git.blame", R"({"path":"a.txt"})", "blame --no-textconv -- a.txt"},
      {"os.git.branch", "{}", "branch --all --no-color"},
  };
  // Each tool first reads which filter drivers the repository's settings name.
  std::string const filter_read = R"(config -z --name-only --get-regexp ^filter\..+\.(clean|smudge|process)$)";
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // Starting from no log makes runs() hold this call alone. Removing a file that is not there
    // just returns false, which covers the first round.
    fs::remove(log);
    (void)call(std::string(c.tool), Json::parse(c.args));
    // Order matters as well as content: the filter read has to come before the command, because
    // its answer decides which drivers must be overridden.
    EXPECT_EQ(runs(), (std::vector<std::string>{filter_read, std::string(c.argv)}));
  }
  // Answers that start nothing.
  fs::remove(log);
  // These are refused from the arguments or the tool name. The absent log afterwards shows that
  // not even the filter read ran.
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
  // Git lists the newest commit first, so the first line belongs to "second". The pretty format
  // separates hash, author, date and subject by tabs, which is why the author has a tab on both
  // sides and the subject ends the line.
  auto const first_line = log_out.summary.substr(0, log_out.summary.find('\n'));
  EXPECT_NE(first_line.find("\tTester\t"), std::string::npos);
  EXPECT_TRUE(first_line.ends_with("\tsecond"));
  // A clean work tree leaves just the branch header, and the summary has lost git's final newline.
  EXPECT_EQ(call("os.git.status", R"({})"_json).summary, "## main");
  // A revision that looks like an option is read as a revision.
  auto const bad = call("os.git.show", R"({"revision":"--output=/tmp/x"})"_json);
  EXPECT_EQ(bad.status, ToolOutcomeStatus::Error);
  // The text comes back in git's complaint about an unknown revision. Had it been read as an
  // option, git would have written the output to that file.
  EXPECT_NE(bad.summary.find("--output=/tmp/x"), std::string::npos) << bad.summary;
  // Outside a repository: git's own text and code.
  context.working_folder = dir.path();
  // The temporary folder is the parent of the repository and must not itself lie inside another
  // one, or git would find that one and succeed. 128 is git's exit code for a fatal error.
  auto const outside = call("os.git.status", R"({})"_json);
  EXPECT_EQ(outside.status, ToolOutcomeStatus::Error);
  EXPECT_NE(outside.summary.find("not a git repository"), std::string::npos) << outside.summary;
  EXPECT_EQ(outside.details, (Json{{"exitCode", 128}}));
}

// A loopback HTTP server that asks every request for credentials.
class AskingServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, when the socket it accepts on is already listening.
  AskingServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        int const c = ::accept(m_fd, nullptr, nullptr);
        // This is the way out of the loop: the destructor shuts the socket down, the waiting
        // accept fails and the thread returns.
        if (c < 0) return;
        char buf[65536];
        (void)::recv(c, buf, sizeof buf, 0);
        // A 401 with a Basic challenge makes git look for credentials, and so run the configured
        // credential helper. The empty body and the closed connection end the exchange after one
        // answer.
        constexpr std::string_view kAsk =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        (void)::send(c, kAsk.data(), kAsk.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~AskingServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    // Joining comes after the shutdown that wakes the thread. The other order would wait forever,
    // and destroying a thread that is still joinable terminates the process.
    m_thread.join();
  }
  [[nodiscard]] int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

// Where a repository's own settings sit: .git/config itself, a file it includes, or a file it
// includes on a condition that holds.
enum class Placement { Config, Include, IncludeIf };

// One repository that names a program, which only touches the marker.
struct Armed {
  fs::path root;
  fs::path repo;
  // Its existence is the whole signal: present means that the program ran at least once since the
  // repository was made.
  fs::path marker;
  std::string script;  // the program's path
  // Points git's user settings into the temporary root and turns the system settings off, so the
  // plain runs depend on the repository's settings and not on the machine's.
  std::vector<std::pair<std::string, std::string>> plain_env;

  void git(std::vector<std::string> args, fs::path const& where) const {
    args.insert(args.begin(), "/usr/bin/git");
    utils::SpawnOptions options;
    options.argv = std::move(args);
    options.cwd = where;
    options.env = plain_env;
    auto run = utils::run_capture_with(options);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->status.code, 0) << run->stderr_bytes;
  }
  // A plain git run that may fail: what matters is whether it started the program.
  void plain(std::vector<std::string> args, bool tty) const {
    utils::SpawnOptions options;
    // Git starts a pager only when its output is a terminal, so the pager row runs under `script`,
    // which supplies a pseudo-terminal. The command becomes one shell line with each argument in
    // single quotes, so arguments must not contain that character.
    if (tty) {
      std::string line = "/usr/bin/git";
      for (std::string const& a : args) line += " '" + a + "'";
      options.argv = {"script", "-qec", line, "/dev/null"};
    } else {
      args.insert(args.begin(), "/usr/bin/git");
      options.argv = std::move(args);
    }
    options.cwd = repo;
    options.env = plain_env;
    // Makes git fail at once where it would otherwise wait for a user name to be typed after the
    // helper gave none.
    options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    ASSERT_TRUE(utils::run_capture_with(options));
  }
};

// A repository as a user clones or unpacks it, with two commits of a.txt and a change in the work
// tree; `partial`: a blobless clone of a local source, whose older blob is still missing.
Armed make_repository(fs::path const& root, bool partial) {
  Armed a;
  a.root = root;
  a.repo = root / "repo";
  a.marker = root / "marker";
  a.script = (root / "program.sh").string();
  a.plain_env = {
      {"HOME", root.string()}, {"XDG_CONFIG_HOME", (root / "config").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  // The program fails after touching the marker, so whatever git wanted from it ends there.
  write(root / "program.sh", "#!/bin/sh\ntouch '" + a.marker.string() + "'\nexit 1\n");
  fs::permissions(root / "program.sh", fs::perms(0755));
  // For a partial clone the history is built in a separate source and then cloned; otherwise the
  // source is the repository itself.
  fs::path const source = partial ? root / "source" : a.repo;
  fs::create_directories(source);
  a.git({"init", "-q", "-b", "main"}, source);
  a.git({"config", "user.name", "Tester"}, source);
  a.git({"config", "user.email", "t@example.invalid"}, source);
  write(source / "a.txt", "one\n");
  a.git({"add", "a.txt"}, source);
  a.git({"commit", "-q", "-m", "first"}, source);
  write(source / "a.txt", "one\ntwo\n");
  a.git({"commit", "-q", "-am", "second"}, source);
  if (partial) {
    // The serving side ignores a requested filter unless this is set, and the clone would then
    // hold all blobs.
    a.git({"config", "uploadpack.allowFilter", "true"}, source);
    a.git({"clone", "-q", "--filter=blob:none", "file://" + source.string(), a.repo.string()}, root);
  }
  write(a.repo / "a.txt", "one\ntwo\nthree\n");
  return a;
}

// The repository's settings in the placement asked for.
void place_settings(Armed const& a, Placement placement, std::string const& text) {
  // Appending keeps what git init or clone wrote, and puts the new settings after it, where a
  // later single value wins. The stream is flushed when the function returns, before any git reads
  // the file.
  std::ofstream config(a.repo / ".git" / "config", std::ios::app);
  switch (placement) {
    case Placement::Config:
      config << text;
      return;
    case Placement::Include:
      config << "[include]\n\tpath = settings.inc\n";
      break;
    case Placement::IncludeIf:
      // The trailing slash makes the pattern match everything below the repository, its .git
      // folder included, so the condition holds here. The relative path is looked up beside the
      // config file that includes it.
      config << "[includeIf \"gitdir:" << a.repo.string() << "/\"]\n\tpath = settings.inc\n";
      break;
  }
  write(a.repo / ".git" / "settings.inc", text);
}

// HEAD becomes a commit with a signature header (written by hand: no gpg needed).
void sign_head(Armed const& a) {
  utils::SpawnOptions options;
  options.cwd = a.repo;
  // Prints the commit id and the tree id on separate lines, in the order asked.
  options.argv = {"/usr/bin/git", "rev-parse", "HEAD", "HEAD^{tree}"};
  auto ids = utils::run_capture_with(options);
  ASSERT_TRUE(ids);
  std::istringstream lines(ids->stdout_bytes);
  std::string parent, tree;
  lines >> parent >> tree;
  // Reusing the tree of HEAD keeps index and work tree in step with the new commit. Lines of the
  // signature after the first begin with a space, which is how a commit object continues a header.
  write(a.root / "commit.txt", "tree " + tree + "\nparent " + parent +
                                   "\nauthor T <t@example.invalid> 1700000000 +0000\n"
                                   "committer T <t@example.invalid> 1700000000 +0000\n"
                                   "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n"
                                   " -----END PGP SIGNATURE-----\n\nsigned\n");
  // Stores the text as a commit object and prints its id. HEAD moves to it afterwards, once the
  // object exists.
  options.argv = {"/usr/bin/git", "hash-object", "-t", "commit", "-w", (a.root / "commit.txt").string()};
  auto commit = utils::run_capture_with(options);
  ASSERT_TRUE(commit);
  std::string id = commit->stdout_bytes;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  a.git({"update-ref", "HEAD", id}, a.repo);
}

// Fourteen rows in three placements make 42 repositories, and six calls in each make 252 tool
// calls, none of which may create the marker.
TEST(GitRepositoryTest, RepositoryConfigStartsNoProgram) {
  AskingServer asking;
  struct Row {
    std::string_view name;
    // Set for rows whose program is part of fetching: it would start when a tool needs the missing
    // blob.
    bool partial;
    // The settings, with {program} for the program's path.
    std::string settings;
    // Runs before the settings are placed, so that its own git commands cannot start the program.
    // Null means that nothing has to be prepared.
    std::function<void(Armed const&)> prepare;
    // The plain git command that starts the program, where git honours the setting.
    std::vector<std::string> arming;
    // Needed by the pager row, the one whose program depends on output going to a terminal.
    bool tty = false;
  };
  auto attributes = [](std::string line) {
    // Captures the line by value, because the returned function runs long after the parameter is
    // gone.
    return [line](Armed const& a) { write(a.repo / ".gitattributes", line + "\n"); };
  };
  // The remote's address is the one the settings give, not the clone's own.
  auto without_source_url = [](Armed const& a) { a.git({"config", "--unset", "remote.origin.url"}, a.repo); };
  // The filter names are chosen to be awkward: a hyphen, capitals and an inner dot.
  // `filter.Mixed.Case.smudge` has to be read as the driver `Mixed.Case`, with its capitals kept,
  // since git compares that part exactly.
  Row const rows[] = {
      {"filter clean",
       false,
       "[filter \"lfs-ish\"]\n\tclean = {program}\n\trequired = true\n",
       attributes("*.txt filter=lfs-ish"),
       {"diff"}},
      {"filter smudge",
       false,
       "[filter \"Mixed.Case\"]\n\tsmudge = {program}\n",
       attributes("*.txt filter=Mixed.Case"),
       {"checkout", "--", "a.txt"}},
      {"filter process",
       false,
       "[filter \"long\"]\n\tprocess = {program}\n",
       attributes("*.txt filter=long"),
       {"diff"}},
      {"gpg.program with signatures shown",
       false,
       "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = {program}\n",
       sign_head,
       {"log"}},
      {"core.fsmonitor", false, "[core]\n\tfsmonitor = {program}\n", nullptr, {"status"}},
      {"diff.external", false, "[diff]\n\texternal = {program}\n", nullptr, {"diff"}},
      {"diff driver command", false, "[diff \"ext\"]\n\tcommand = {program}\n", attributes("*.txt diff=ext"), {"diff"}},
      {"textconv", false, "[diff \"conv\"]\n\ttextconv = {program}\n", attributes("*.txt diff=conv"), {"diff"}},
      {"core.pager", false, "[core]\n\tpager = {program}\n", nullptr, {"log"}, true},
      {"core.hooksPath",
       false,
       "[core]\n\thooksPath = {hooks}\n",
       [](Armed const& a) {
         write(a.root / "hooks" / "post-index-change", "#!/bin/sh\nexec " + a.script + "\n");
         fs::permissions(a.root / "hooks" / "post-index-change", fs::perms(0755));
         // The index's record of the file no longer matches it, so status refreshes the index.
         write(a.repo / "a.txt", "one\ntwo\n");
         // The content equals the commit's, so just the timestamp differs. Going back two days
         // makes the difference certain; status then rewrites the index, and that write triggers
         // the hook.
         fs::last_write_time(a.repo / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
       },
       {"status"}},
      {"partial clone with core.sshCommand",
       true,
       "[remote \"origin\"]\n\turl = ssh://git@example.invalid/source\n[core]\n\tsshCommand = {program}\n",
       without_source_url,
       {"show", "HEAD"}},
      {"partial clone with credential.helper",
       true,
       "[remote \"origin\"]\n\turl = http://127.0.0.1:" + std::to_string(asking.port()) +
           "/source\n[credential]\n\thelper = {program}\n",
       without_source_url,
       {"show", "HEAD"}},
      {"partial clone with remote.origin.uploadpack",
       true,
       "[remote \"origin\"]\n\tuploadpack = {program}\n",
       nullptr,
       {"show", "HEAD"}},
      // git honours this one only from the user's or the system's settings, never a repository's.
      {"partial clone with uploadpack.packObjectsHook",
       true,
       "[uploadpack]\n\tpackObjectsHook = {program}\n",
       [](Armed const& a) {
         // The serving repository gets the setting too, so both ends of a fetch carry it. With no
         // arming command, this row checks the tools alone.
         std::ofstream(a.root / "source" / ".git" / "config", std::ios::app)
             << "[uploadpack]\n\tpackObjectsHook = " << a.script << "\n";
       },
       {}},
  };
  struct Call {
    char const* tool;
    char const* args;
  };
  // Diff, show and blame are given arguments that reach the older version of a.txt, so in a
  // partial clone they need the missing blob.
  Call const calls[] = {{"os.git.status", "{}"},
                        {"os.git.log", "{}"},
                        {"os.git.diff", R"({"revision":"HEAD~1"})"},
                        {"os.git.show", R"({"revision":"HEAD"})"},
                        {"os.git.blame", R"({"path":"a.txt"})"},
                        {"os.git.branch", "{}"}};
  for (Row const& row : rows) {
    for (Placement const placement : {Placement::Config, Placement::Include, Placement::IncludeIf}) {
      SCOPED_TRACE(std::string(row.name) + (placement == Placement::Config    ? " in .git/config"
                                            : placement == Placement::Include ? " through include.path"
                                                                              : " through includeIf"));
      // A new folder for every placement means no marker or settings are left over from the round
      // before.
      utils::TempDir dir("qc-git-armed");
      Armed const a = make_repository(dir.path(), row.partial);
      if (row.prepare) row.prepare(a);
      std::string settings = row.settings;
      // Replaces the first occurrence of each placeholder, which is enough because no row uses one
      // twice.
      for (std::string_view const key : {"{program}", "{hooks}"}) {
        std::size_t const at = settings.find(key);
        if (at != std::string::npos)
          settings.replace(at, key.size(), key == "{program}" ? a.script : (a.root / "hooks").string());
      }
      place_settings(a, placement, settings);
      ToolContext context;
      context.working_folder = a.repo;
      for (Call const& c : calls) {
        (void)run_git_tool({c.tool, Json::parse(c.args)}, context);
        // Checked after each call and not once at the end, so a failure names the tool that
        // started the program.
        EXPECT_FALSE(fs::exists(a.marker)) << c.tool;
      }
      if (row.arming.empty()) continue;
      // The same repository through a plain git does start it: the row is armed.
      a.plain(row.arming, row.tty);
      // Without this, a row with a misspelt setting would pass for the wrong reason. The plain run
      // comes last because it leaves the marker behind.
      EXPECT_TRUE(fs::exists(a.marker)) << "plain git " << row.arming.front();
    }
  }
}

TEST_F(GitToolTest, OrdinaryRepositoriesKeepTheirOutput) {
  // A repository with a filter and attributes of its own still shows its changes.
  write(repo / ".gitattributes", "*.txt filter=keep\n");
  // `cat` passes content through unchanged, so the diff is the same whether or not the filter
  // runs, and git's usual output can be expected.
  std::ofstream(repo / ".git" / "config", std::ios::app) << "[filter \"keep\"]\n\tclean = cat\n\tsmudge = cat\n";
  write(repo / "a.txt", "one\ntwo\nthree\n");
  auto const diff = call("os.git.diff", R"({"path":"a.txt"})"_json);
  ASSERT_EQ(diff.status, ToolOutcomeStatus::Ok) << diff.summary;
  EXPECT_NE(diff.summary.find("+three"), std::string::npos) << diff.summary;
  // The space before M marks a change in the work tree that is not staged. Untracked files follow
  // the tracked ones.
  EXPECT_EQ(call("os.git.status", R"({})"_json).summary, "## main\n M a.txt\n?? .gitattributes");
  // A broken config answers git's own error and runs nothing more.
  std::ofstream(repo / ".git" / "config", std::ios::app) << "[broken\n";
  // Drops the runs of the two calls above, so the count below covers the broken config alone.
  fs::remove(log);
  auto const broken = call("os.git.status", R"({})"_json);
  EXPECT_EQ(broken.status, ToolOutcomeStatus::Error);
  EXPECT_NE(broken.summary.find("bad config line"), std::string::npos) << broken.summary;
  // The one run is the filter read: it fails on the config, and its error is the answer without
  // status being started.
  EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
}  // namespace qc::agent::tools

// The sandbox probe against the real helper on bubblewrap, and against helpers that are missing,
// empty, linked or that do not isolate anything.

#include "core/chat_exec/mxc.h"

#include "core/chat_exec/runner.h"
#include "core/state/app_state.h"
#include "platform/known_folders/environment.h"
#include "utils/temp_dir.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace qc::chat_exec {
namespace {

namespace fs = std::filesystem;

fs::path built_helper() { return fs::path(QC_BINARY_DIR) / "tools" / "wxc-exec" / "wxc-exec"; }

struct ProbeFixture : ::testing::Test {
  utils::TempDir dir;
  fs::path resources = dir.path() / "res";
  fs::path program = sandbox_program_path(resources);
  fs::path data = dir.path() / "data";
  void SetUp() override { fs::create_directories(program.parent_path()); }
  SandboxProbeResult probe() { return probe_windows_sandbox(ProbeInputs{resources, data}); }
};

TEST_F(ProbeFixture, TheRealHelperIsolatesItsTestRun) {
  fs::copy_file(built_helper(), program);
  SandboxProbeResult const r = probe();
  EXPECT_EQ(r.status, (SandboxStatus{"mxc", std::nullopt}));
  EXPECT_EQ(r.program, program);
  // The probe folder is gone; the chat root stays.
  EXPECT_TRUE(fs::is_empty(data / "agent-workspace" / "chat"));
}

TEST_F(ProbeFixture, HelpersThatCannotBeTrustedGiveTheirReason) {
  std::string const absent = "This build does not include the Linux sandbox (MXC)";
  struct Case {
    std::string_view name;
    std::function<void()> install;
    std::string reason;
  };
  Case const cases[] = {
      {"missing", [] {}, absent},
      {"empty", [&] { std::ofstream{program}; }, absent},
      {"a folder", [&] { fs::create_directory(program); }, absent},
      {"a link to the real one", [&] { fs::create_symlink(built_helper(), program); }, absent},
      {"a stand-in that runs unsandboxed",
       [&] { fs::copy_file(fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "unsandboxed-helper", program); },
       "The Linux sandbox test run did not behave as isolated"},
      {"an answer that is no JSON",
       [&] {
         std::ofstream(program) << "#!/bin/sh\necho tier basecontainer\n";
         fs::permissions(program, fs::perms::owner_all);
       },
       "The Linux sandbox probe returned no readable answer"},
      {"a refused test run",
       [&] {
         std::ofstream(program)
             << "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '{\"tier\":\"basecontainer\"}'; else "
                "echo '{\"error\":{\"code\":\"BackendUnavailable\",\"message\":\"no bwrap\"}}'; exit 2; fi\n";
         fs::permissions(program, fs::perms::owner_all);
       },
       "The Linux sandbox refused a test run: no bwrap (BackendUnavailable)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    c.install();
    SandboxProbeResult const r = probe();
    EXPECT_EQ(r.status, (SandboxStatus{"none", c.reason}));
    EXPECT_FALSE(r.program);
  }
  EXPECT_EQ(probe_windows_sandbox(ProbeInputs{std::nullopt, data}).status.reason, absent);
}

// A project thread's perl script in the sandbox, with perl placed as users place it: the sandbox
// shows neither the home folder nor the data folder (under ~/.local/share), whichever folder the
// interpreter's place would suggest.
TEST(SandboxFoldersTest, NeitherHomeNorDataFolderWhereverPerlLies) {
  struct Case {
    std::string_view name;
    // Places perl under the fake home and answers the PATH that finds it.
    std::function<std::string(fs::path const& root, fs::path const& home)> install;
    bool refused = false;
  };
  auto const link = [](fs::path const& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink("/usr/bin/perl", at);
  };
  auto const copy = [](fs::path const& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file("/usr/bin/perl", at);
  };
  Case const cases[] = {
      {"a link in ~/bin",
       [&](fs::path const&, fs::path const& home) {
         link(home / "bin" / "perl");
         return (home / "bin").string() + ":/usr/bin:/bin";
       }},
      {"a link in ~/.local/bin",
       [&](fs::path const&, fs::path const& home) {
         link(home / ".local" / "bin" / "perl");
         return (home / ".local" / "bin").string() + ":/usr/bin:/bin";
       }},
      {"a copy in ~/.local/bin",
       [&](fs::path const&, fs::path const& home) {
         copy(home / ".local" / "bin" / "perl");
         return (home / ".local" / "bin").string() + ":/usr/bin:/bin";
       }},
      {"a PATH entry that links to the home folder",
       [](fs::path const& root, fs::path const&) { return (root / "home-link").string() + ":/usr/bin:/bin"; }},
      {"a copy in the home folder itself",
       [&](fs::path const&, fs::path const& home) {
         copy(home / "perl");
         return home.string() + ":/usr/bin:/bin";
       },
       true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    utils::TempDir dir("qc-sandbox-home");
    fs::path const root = dir.path();
    fs::path const home = root / "home";
    fs::path const data = home / ".local" / "share" / "quorix";
    fs::path const project = root / "project";
    fs::path const resources = root / "res";
    fs::create_directories(sandbox_program_path(resources).parent_path());
    fs::copy_file(built_helper(), sandbox_program_path(resources));
    fs::create_directories(project);
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    fs::create_directories(home / ".local" / "share" / "keyrings");
    std::ofstream(home / ".local" / "share" / "keyrings" / "x") << "keyring";
    fs::create_symlink(home, root / "home-link");
    fs::create_directories(data / "threads" / "t1");
    std::ofstream(data / "quorix-mcp-oauth.json") << R"({"https://mcp.example/":{"access_token":"secret"}})";
    std::ofstream(data / "threads" / "t1" / "thread.json")
        << R"({"id": "t1", "title": "t", "metadata": {"project": {"id": "p"}}})";
    std::ofstream(data / "secure-environments.json")
        << R"({"version": 1, "projects": {"p": {"folders": [{"path": ")" << project.string()
        << R"(", "canEdit": true}], "network": false}}})";

    platform::FakeEnvironment env;
    env.set("HOME", home.string());
    env.set("PATH", c.install(root, home));
    ChatExecContext context;
    context.host = &env;
    context.resource_folder = resources;
    context.data_folder = [data]() -> tl::expected<fs::path, std::string> { return data; };
    state::ChatExecState state;

    std::vector<fs::path> secrets{home / ".ssh" / "id_rsa", data / "quorix-mcp-oauth.json",
                                  home / ".local" / "share" / "keyrings" / "x"};
    for (fs::path const& s : std::vector<fs::path>(secrets))
      secrets.push_back(root / "home-link" / s.lexically_relative(home));
    std::string script = "printf(\"perl %vd\\n\", $^V);\n";
    std::string expected_tail;
    for (fs::path const& s : secrets) {
      script += "print(open(my $f, '<', '" + s.string() + "') ? \"read\\n\" : \"blocked\\n\");\n";
      expected_tail += "blocked\n";
    }
    ChatExecRequest request{utils::uuid_v4(), "t1", ChatExecKind::Script, ChatExecLanguage::Perl, script, 30};
    auto const ran = chat_exec_run(state, context, request);
    if (c.refused) {
      fs::path const own = fs::canonical(home);
      EXPECT_EQ(ran, tl::make_unexpected(
                         "The sandbox cannot run " + (own / "perl").string() + ": its folder " + own.string() +
                         " is, or holds, the home folder or the app's data folder. Nothing was run; install the "
                         "interpreter in a folder of its own."));
      continue;
    }
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->sandbox, "mxc");
    EXPECT_EQ(ran->exitCode, 0) << ran->stderr_text;
    EXPECT_TRUE(ran->stdout_text.starts_with("perl 5.")) << ran->stdout_text << ran->stderr_text;
    EXPECT_TRUE(ran->stdout_text.ends_with(expected_tail)) << ran->stdout_text;
  }
}

}  // namespace
}  // namespace qc::chat_exec

// Finding agents, starting editors and the command-line companion, through the dispatcher of a
// host over a temporary HOME, with fake programs on a temporary PATH.

#include "core/system/agents/agent_probe.h"
#include "core/system/agents/test_support.h"
#include "core/system/agents/zed_zcode.h"
#include "testing/harness/temp_host.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

// Polls for a state a child process produces; fails the test after a minute.
template <typename Pred>
bool eventually(Pred pred) {
  // The steady clock keeps the limit unaffected by changes to the wall clock. The predicate is
  // tested before the deadline, so it runs at least once, and at the limit the function only
  // answers false: the caller's EXPECT or ASSERT turns that into a failure.
  auto const deadline = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A program that writes its name, its arguments and $QUORIX_CHAT_API_KEY to <file>.out.
std::string recorder(fs::path const& out) {
  // The script writes a temporary file and then renames it in the same folder, so a test that
  // polls for the file's existence cannot read half a record. The fields are divided by "|": a
  // program at /x/code started with no arguments and no key records "/x/code||". The path sits
  // inside single quotes in the script, so it must not contain one.
  return "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$*\" \"$QUORIX_CHAT_API_KEY\" > '" + out.string() + ".tmp'\nmv '" +
         out.string() + ".tmp' '" + out.string() + "'\n";
}

// Each test gets its own host and temporary tree. What a test puts in bin() or env stays for its
// later steps, so many expectations depend on what was created before them.
struct LookupHost : ::testing::Test, harness::TempHost {
  void SetUp() override {
    ASSERT_EQ(start("qc-agent-lookup"), "");
    fs::create_directories(bin());
    fs::create_directories(tmp / "home");
    // The system folders stay on the PATH because the recorder scripts need mv. The program folder
    // points into the temporary tree, so software really installed in /opt cannot change a result.
    env.set("PATH", bin().string() + ":/usr/bin:/bin").set("QC_PROGRAM_FILES_DIR", (tmp / "pf").string());
    // The npm prefix is remembered outside the host object, so it is dropped both before and after
    // a test; otherwise a prefix found by one test would steer the searches of the next.
    discard_npm_global_prefix();
  }
  void TearDown() override {
    discard_npm_global_prefix();
    stop();
  }
  fs::path bin() const { return tmp / "bin"; }
  OJson detect(std::string const& name, OJson custom = nullptr) {
    return call("detect_agent_installed", {{"bin", name}, {"customPath", custom}}).json();
  }
  // Waits for the record a launched program writes and answers it.
  std::string record(fs::path const& out) {
    EXPECT_TRUE(eventually([&] { return fs::exists(out); })) << out;
    std::string text = read_text(out);
    // Removing the record makes the next call wait for a new launch instead of reading the old
    // text, and lets a test check later that nothing was started.
    fs::remove(out);
    return text;
  }
};

// ordered_json compares objects with their key order, so the order of the three keys here is part
// of what is tested.
OJson detection(bool installed, OJson path = nullptr) {
  return OJson{{"installed", installed}, {"viaWsl", false}, {"path", std::move(path)}};
}

TEST_F(LookupHost, DetectionStepsInOrder) {
  write_text(bin() / "claude", "#!/bin/sh\n", 0755);
  EXPECT_EQ(detect("claude"), detection(true)) << "on the search path: no path";
  EXPECT_EQ(detect("claude", "   "), detection(true)) << "a blank custom path is passed over";
  // The program from the first step is still on the search path, so false shows that a custom path
  // that does not exist gives no fallback.
  EXPECT_EQ(detect("claude", (tmp / "nowhere").string()), detection(false)) << "a custom path alone decides";
  write_text(tmp / "mine/claude", "", 0644);
  // The path is matched without its surrounding blanks and answered in trimmed form. Mode 0644 is
  // enough, since detection asks for a regular file, not for execute permission.
  EXPECT_EQ(detect("claude", "  " + (tmp / "mine/claude").string() + " "),
            detection(true, (tmp / "mine/claude").string()));
  EXPECT_EQ(detect("codex"), detection(false));

  // The uv tool folder is not on the search path: found there, with its path.
  env.set("XDG_BIN_HOME", (tmp / "xdgbin").string());
  write_text(tmp / "xdgbin/codex", "#!/bin/sh\n", 0755);
  EXPECT_EQ(detect("codex"), detection(true, (tmp / "xdgbin/codex").string()));
  EXPECT_EQ(detect("vim-like"), detection(false)) << "an unknown name is not searched in the tool folders";

  // ~/.local/bin is on the search path of agent tools.
  write_text(tmp / "home/.local/bin/droid", "#!/bin/sh\n", 0755);
  // This folder is also one of the tool folders, which would fill in the path. The null path shows
  // that the search path step answered first.
  EXPECT_EQ(detect("droid"), detection(true));

  // A name that is no plain program name is not probed, whatever the custom path says.
  EXPECT_EQ(detect("../mine/claude", (tmp / "mine/claude").string()), detection(false));
  EXPECT_EQ(detect("claude;true"), detection(false));
}

TEST_F(LookupHost, DetectionAsksNpmForItsPrefixOnce) {
  fs::path const prefix = tmp / "npm-global";
  // The fake npm adds a line to npm-runs at every start, which makes its runs countable. It prints
  // an empty line and then the prefix between blanks, so the reader has to pass over the first and
  // trim the second.
  write_text(bin() / "npm",
             "#!/bin/sh\necho run >> '" + (tmp / "npm-runs").string() + "'\necho\necho '  " + prefix.string() + "  '\n",
             0755);
  write_text(prefix / "bin/opencode", "#!/bin/sh\n", 0755);
  EXPECT_EQ(detect("opencode"), detection(true, (prefix / "bin/opencode").string()));
  EXPECT_EQ(detect("goose"), detection(false));
  EXPECT_EQ(read_text(tmp / "npm-runs"), "run\n") << "the prefix is kept";
  // Without npm's answer the prefix folder is not searched.
  discard_npm_global_prefix();
  // The opencode file is still in the prefix folder, so only the missing prefix can explain the
  // result. Without the discard above, the remembered prefix would still find it.
  write_text(bin() / "npm", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(detect("opencode"), detection(false));
}

TEST_F(LookupHost, LaunchEditorStartsTheFirstLauncherFound) {
  fs::path const out = tmp / "editor.out";
  EXPECT_EQ(call("launch_editor", {{"editorId", "notepad"}}).error_message(), "Unknown editor: notepad");
  EXPECT_EQ(call("launch_editor", {{"editorId", "xcode"}}).error_message(),
            "Couldn't find xcode on this system. Install it (or enable its command-line launcher) and try again.");
  EXPECT_EQ(call("launch_editor", {{"editorId", "vscode"}}).error_message(),
            "Couldn't find vscode on this system. Install it (or enable its command-line launcher) and try again.");

  // The install folder when the launcher is not on the search path.
  env.set("XDG_DATA_HOME", (tmp / "local").string());
  fs::path const installed = tmp / "local/Programs/Microsoft VS Code/code";
  write_text(installed, recorder(out), 0755);
  ASSERT_FALSE(call("launch_editor", {{"editorId", "vscode"}}).is_error());
  EXPECT_EQ(record(out), installed.string() + "||");

  // The copy in the install folder is left in place, so both candidates exist and the record tells
  // which one ran.
  write_text(bin() / "code", recorder(out), 0755);
  ASSERT_FALSE(call("launch_editor", {{"editorId", "vscode"}}).is_error());
  EXPECT_EQ(record(out), (bin() / "code").string() + "||") << "the search path comes first, no arguments";

  // JetBrains: the first product whose launcher is on the search path.
  write_text(bin() / "webstorm", recorder(out), 0755);
  // Both launchers exist; webstorm stands before goland in kJetBrainsNames, so it is the one
  // expected.
  write_text(bin() / "goland", recorder(out), 0755);
  ASSERT_FALSE(call("launch_editor", {{"editorId", "jetbrains"}}).is_error());
  EXPECT_EQ(record(out), (bin() / "webstorm").string() + "||");
}

TEST_F(LookupHost, LaunchZedHandsOverTheKeyAndRefusesWhileZedRuns) {
  // The check looks beyond the temporary tree, and a running Zed would make the launches below be
  // refused.
  ASSERT_FALSE(zed_is_running()) << "a Zed of this machine is running";
  fs::path const out = tmp / "zed.out";
  EXPECT_EQ(call("launch_zed").error_message(), "Could not launch Zed. Is it installed and on your PATH?");

  write_text(bin() / "zed", recorder(out), 0755);
  ASSERT_FALSE(call("launch_zed", {{"apiKey", "sk-1"}}).is_error());
  EXPECT_EQ(record(out), (bin() / "zed").string() + "|--foreground|sk-1") << "the launcher found on the path";
  // The record appears before the script has ended, and the script itself counts as a running Zed.
  // The next launch has to wait until it is gone.
  ASSERT_TRUE(eventually([] { return !zed_is_running(); }));

  // A given path comes first; the application outside "bin" runs without --foreground.
  write_text(tmp / "Zed/zed", recorder(out), 0755);
  ASSERT_FALSE(call("launch_zed", {{"apiKey", ""}, {"path", (tmp / "Zed/zed").string()}}).is_error());
  // An empty key reaches the program as "quorix". The launcher in bin() still exists, so the
  // recorded path also shows that the given one won.
  EXPECT_EQ(record(out), (tmp / "Zed/zed").string() + "||quorix");
  ASSERT_TRUE(eventually([] { return !zed_is_running(); }));

  // A process named zed: refused, and nothing started.
  fs::create_directories(tmp / "running");
  // A copy of sleep under the name zed gives a process that stays alive, unlike the recorder
  // script, which ends at once.
  fs::copy_file("/bin/sleep", tmp / "running/zed");
  utils::SpawnOptions options;
  options.argv = {(tmp / "running/zed").string(), "600"};
  auto child = utils::spawn_process(options);
  ASSERT_TRUE(child);
  // The new process may not show its name immediately after the spawn, so the refusal is tested
  // only once it is visible.
  ASSERT_TRUE(eventually([] { return zed_is_running(); }));
  EXPECT_EQ(call("launch_zed", {{"apiKey", "sk-2"}}).error_message(),
            "Quit Zed, then connect again to apply the current Quorix Chat API key. Save any unsaved work before "
            "quitting.");
  (void)child->kill_tree(0ms);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(LookupHost, LaunchZcodeReportsWhatItFoundAndStarted) {
  EXPECT_EQ(call("launch_zcode").json(), (OJson{{"installed", false}, {"launched", false}}));
  fs::path const out = tmp / "zcode.out";
  fs::path const app = tmp / "pf/ZCode/ZCode";
  write_text(app, recorder(out), 0755);
  EXPECT_EQ(call("launch_zcode").json(), (OJson{{"installed", true}, {"launched", true}}));
  EXPECT_EQ(record(out), app.string() + "||");
  write_text(tmp / "other/zcode", "not a program", 0644);
  // The file exists but has no execute permission, so it counts as installed while the start
  // fails. The working application under pf is not tried instead.
  EXPECT_EQ(call("launch_zcode", {{"path", (tmp / "other/zcode").string()}}).json(),
            (OJson{{"installed", true}, {"launched", false}}))
      << "found but not startable";
}

TEST_F(LookupHost, CompanionInstallCheckReinstallUninstall) {
  fs::path const resources_bin = tmp / "resources/resources/bin";
  fs::path const companion = resources_bin / "quorix-chat-cli";
  fs::path const conf = tmp / "config/environment.d/60-quorix-chat.conf";
  OJson const absent{{"installed", false}, {"path", nullptr}};
  OJson const present{{"installed", true}, {"path", companion.string()}};
  EXPECT_EQ(call("check_velmo_cli_installed").json(), absent);
  EXPECT_EQ(call("install_velmo_cli").error_message(),
            "Quorix Chat CLI binary not bundled with this version of the app.");

  write_text(resources_bin / "quorix-chat-core", "#!/bin/sh\necho twin\n", 0755);
  EXPECT_EQ(call("install_velmo_cli").json(), present);
  EXPECT_EQ(read_text(conf), "PATH=\"" + resources_bin.string() + ":\\${PATH}\"\n");
  EXPECT_EQ(call("check_velmo_cli_installed").json(), present) << "a new terminal finds it";
  // Running the companion shows that it is executable and carries the content of quorix-chat-core.
  auto const run = utils::run_capture({companion.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "twin\n");

  // The PATH already starts with the folder: the file is not written again.
  struct stat before {};
  ASSERT_EQ(::stat(conf.c_str(), &before), 0);
  // The changed source separates the two effects of a second install: the companion must take the
  // new text while the configuration file stays untouched.
  write_text(resources_bin / "quorix-chat-core", "#!/bin/sh\necho twin 2\n", 0755);
  EXPECT_EQ(call("install_velmo_cli").json(), present);
  struct stat after {};
  ASSERT_EQ(::stat(conf.c_str(), &after), 0);
  // A file replaced through a rename would have another inode number, even with the same text.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text(companion), "#!/bin/sh\necho twin 2\n") << "the companion is refreshed";

  ASSERT_FALSE(call("uninstall_velmo_cli").is_error());
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_EQ(read_text(conf), "");
  EXPECT_EQ(call("check_velmo_cli_installed").json(), absent);
}

// A companion already on the user's PATH is refreshed from the twin of the version that starts.
TEST(CompanionAtStartup, AnInstalledCompanionIsRefreshed) {
  // The fixture is not used here because the companion, its source and the PATH must be in place
  // before the host starts; the callback given to start prepares them.
  harness::TempHost h;
  fs::path companion;
  ASSERT_EQ(h.start("qc-agent-cli-start",
                    [&](lib::HostOptions&) {
                      fs::path const bin = h.tmp / "resources/resources/bin";
                      companion = bin / "quorix-chat-cli";
                      write_text(bin / "quorix-chat-core", "#!/bin/sh\necho new\n", 0755);
                      write_text(companion, "#!/bin/sh\necho old\n", 0755);
                      h.env.set("PATH", bin.string() + ":/usr/bin:/bin");
                    }),
            "");
  // The refresh may still be under way when start returns, so the content is polled rather than
  // read once.
  EXPECT_TRUE(eventually([&] { return read_text(companion) == "#!/bin/sh\necho new\n"; }));
  h.stop();
}

}  // namespace
}  // namespace qc::agents

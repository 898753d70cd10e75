#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"

#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below the folder, links not followed, with what it holds.
std::map<std::string, std::string> snapshot(fs::path const& root) {
  std::map<std::string, std::string> out;
  for (auto const& e : fs::recursive_directory_iterator(root)) {
    std::string const name = e.path().lexically_relative(root).string();
    out[name] = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                : e.is_directory() ? "dir"
                                   : read_file(e.path());
  }
  return out;
}

// Allows every call that asks (the trash and the patch do; writes inside the roots do not),
// first running what the test asks while the question is pending.
class SwappingApprovalGate final : public policy::AgentDecisionGate {
 public:
  std::function<void()> while_pending;
  std::atomic<int> asked{0};
  policy::GateDecision request_approval(policy::ApprovalRequest const&, std::stop_token) override {
    ++asked;
    if (while_pending) while_pending();
    return true;
  }
};

// The real dispatcher, path policy and file tools on a real tree: `work` is the only root and
// holds the folder `sw`; `outside` lies beside it with files of the same names. Folder access is
// denied, so only a link swapped in after the check could lead a call outside.
class ConfinementRaceTest : public ::testing::Test {
 protected:
  ConfinementRaceTest() {
    fs::create_directories(work() / "sw");
    fs::create_directories(outside());
    for (int i = 0; i < kCalls; ++i) {
      std::ofstream(work() / "sw" / name("v", i)) << "inside " << i;
      std::ofstream(outside() / name("v", i)) << "outside " << i;
    }
    fs::create_directories(data_home());
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", data_home().string());
    context.gate = &approvals;
    context.folder_gate = &folders;
    context.working_folder = work();
    context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{work(), true}});
    context.environment = &env;
    ToolBodies bodies;
    register_builtin_tool_bodies(bodies);
    dispatcher = std::make_unique<ToolDispatcher>(std::move(bodies));
  }
  static constexpr int kCalls = 60;
  static std::string name(std::string_view stem, int i) { return std::string(stem) + std::to_string(i) + ".txt"; }
  fs::path work() const { return dir.path() / "work"; }
  fs::path outside() const { return dir.path() / "outside"; }
  fs::path data_home() const { return dir.path() / "data"; }
  fs::path trash() const { return data_home() / "Trash"; }

  ToolOutcome dispatch(std::string tool, Json args) {
    return dispatcher->dispatch_agent_tool({std::move(tool), std::move(args)}, context);
  }

  // What must hold however the calls and the swaps interleaved: `outside` as it was, no temporary
  // file anywhere, and every trashed item's record naming a place inside `work`.
  void expect_confined(std::map<std::string, std::string> const& outside_before) {
    EXPECT_EQ(snapshot(outside()), outside_before);
    for (auto const& [entry, content] : snapshot(dir.path()))
      EXPECT_EQ(entry.find(".quorix-"), std::string::npos) << entry;
    if (!fs::exists(trash())) return;
    for (auto const& e : fs::directory_iterator(trash() / "files")) {
      std::string const item = e.path().filename().string();
      EXPECT_TRUE(read_file(e.path()).starts_with("inside")) << item;
      std::string const info = read_file(trash() / "info" / (item + ".trashinfo"));
      std::size_t const at = info.find("\nPath=");
      ASSERT_NE(at, std::string::npos) << info;
      fs::path const place = info.substr(at + 6, info.find('\n', at + 1) - at - 6);
      EXPECT_EQ(place.filename(), item);
      EXPECT_EQ(place.parent_path().parent_path(), work()) << info;
    }
  }

  utils::TempDir dir;
  platform::FakeEnvironment env;
  SwappingApprovalGate approvals;
  testing::ScriptedFolderGate folders;  // denies
  ToolContext context;
  std::unique_ptr<ToolDispatcher> dispatcher;
};

TEST_F(ConfinementRaceTest, AFolderSwappedForALinkWhileTheApprovalIsPendingFailsTheCall) {
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
  };
  // The calls that ask before they run: the others are raced by the flipper below, and their
  // bodies meet a swapped path in the file tools' own tests.
  Case const cases[] = {
      {"trash", "os.fs.trash", {{"paths", {"sw/v2.txt", "sw/v3.txt"}}}},
      {"patch", "os.fs.patch", {{"patch", "--- /dev/null\n+++ sw/new.txt\n@@ -0,0 +1 @@\n+x\n"}, {"apply", true}}},
  };
  auto const outside_before = snapshot(outside());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with `sw` the folder the check approves, and swaps it while asked.
    if (fs::is_symlink(work() / "sw")) {
      fs::remove(work() / "sw");
      fs::rename(dir.path() / "sw-was", work() / "sw");
    }
    int const asked = approvals.asked;
    approvals.while_pending = [&] {
      fs::rename(work() / "sw", dir.path() / "sw-was");
      fs::create_directory_symlink(outside(), work() / "sw");
    };
    ToolOutcome const out = dispatch(c.tool, c.args);
    EXPECT_EQ(approvals.asked, asked + 1);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Error) << out.summary;
    EXPECT_TRUE(fs::is_symlink(work() / "sw"));
    expect_confined(outside_before);
  }
  EXPECT_FALSE(fs::exists(trash() / "files"));
}

TEST_F(ConfinementRaceTest, CallsRacingAFlipperStayInside) {
  // `sw` and `sw-link` trade places without pause: one is the folder, the other a link to
  // `outside`. Every call either runs inside `work` or fails.
  fs::create_directory_symlink(outside(), work() / "sw-link");
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    int const folder = ::open(work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load()) {
      if (::renameat2(folder, "sw", folder, "sw-link", RENAME_EXCHANGE) == 0) ++flips;
    }
    ::close(folder);
  });
  auto const outside_before = snapshot(outside());
  int written = 0;
  int trashed = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (dispatch("os.fs.write", {{"path", "sw/" + name("race", i)}, {"content", "x"}}).status == ToolOutcomeStatus::Ok)
      ++written;
    (void)dispatch("os.fs.mkdir", {{"path", "sw/made" + std::to_string(i) + "/deeper"}});
    (void)dispatch("os.fs.edit", {{"path", "sw/" + name("v", i)}, {"oldString", "side "}, {"newString", "side! "}});
    if (dispatch("os.fs.trash", {{"paths", {"sw/" + name("v", i)}}}).status == ToolOutcomeStatus::Ok) ++trashed;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(flips.load(), 0);
  expect_confined(outside_before);
  // What succeeded lies in the folder, under whichever name it had then.
  fs::path const real = fs::is_symlink(work() / "sw") ? work() / "sw-link" : work() / "sw";
  int races = 0;
  for (int i = 0; i < kCalls; ++i) races += fs::exists(real / name("race", i)) ? 1 : 0;
  EXPECT_EQ(races, written);
  if (trashed > 0) EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(trash() / "files"), {})), trashed);
}

}  // namespace
}  // namespace qc::agent::tools

#include "core/agent/tools/fs/fs_test_support.h"

#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/os_error.h"

#include <map>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;

using testing::read_bytes;
using testing::write_bytes;

// Every entry below the folder, links not followed: its path and what it holds ("dir", "-> target"
// for a link, else the bytes).
std::map<std::string, std::string> snapshot(fs::path const& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto const& e : fs::recursive_directory_iterator(root)) {
    std::string const name = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "dir";
    else
      out[name] = read_bytes(e.path());
  }
  return out;
}

// A working folder `work` that the call may reach and a folder `outside` beside it that it may
// not. The call was approved while `work/sw` was a folder; before the body runs, `sw` becomes a
// link to `outside` (or, in the second table, a file in it becomes a link to a file outside).
class SwappedAfterTheCheckTest : public ::testing::Test {
 protected:
  SwappedAfterTheCheckTest() {
    fs::create_directories(work() / "sw" / "sub");
    for (fs::path const& folder : {work() / "sw", outside()}) {
      write_bytes(folder / "v.txt", "v");
      write_bytes(folder / "secret.txt", "secret\n");
      fs::create_directories(folder / "sub");
      write_bytes(folder / "sub" / "deep.txt", "secret deep\n");
    }
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", trash_home().string());
    context.working_folder = work();
    context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{work(), true}});
    context.environment = &env;
    fs::create_directories(trash_home());
  }
  fs::path work() const { return dir.path() / "work"; }
  fs::path outside() const { return dir.path() / "outside"; }
  fs::path trash_home() const { return dir.path() / "data"; }
  // The path the check approved, written as the path policy writes it: canonical.
  std::string approved(std::string_view rel) const { return (work() / rel).string(); }

  void swap_folder_for_link() {
    fs::rename(work() / "sw", dir.path() / "sw-was");
    fs::create_directory_symlink(outside(), work() / "sw");
  }

  ToolOutcome call(std::string tool, Json args) { return run_fs_tool({std::move(tool), std::move(args)}, context); }

  // Nothing of `outside` changed, and no temporary file was left anywhere.
  void expect_outside_untouched(std::map<std::string, std::string> const& before) {
    EXPECT_EQ(snapshot(outside()), before);
    for (auto const& [name, content] : snapshot(dir.path()))
      EXPECT_EQ(name.find(".quorix-"), std::string::npos) << name;
    EXPECT_EQ(snapshot(trash_home() / "Trash" / "files"), (std::map<std::string, std::string>{}));
  }

  utils::TempDir dir;
  platform::FakeEnvironment env;
  ToolContext context;
};

TEST_F(SwappedAfterTheCheckTest, AFolderSwappedForALinkFailsTheCallAndReachesNothingOutside) {
  std::string const loop = utils::os_error_text(ELOOP);
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    std::string summary;  // the whole error
  };
  std::string const v = approved("sw/v.txt");
  std::string const secret = approved("sw/secret.txt");
  std::string const fresh = approved("sw/fresh.txt");
  Case const cases[] = {
      {"write replaces", "os.fs.write", {{"path", v}, {"content", "x"}}, loop},
      {"write creates", "os.fs.write", {{"path", fresh}, {"content", "x"}}, loop},
      {"write appends", "os.fs.write", {{"path", v}, {"content", "x"}, {"mode", "append"}}, loop},
      {"write makes folders", "os.fs.write", {{"path", approved("sw/new/deeper/f.txt")}, {"content", "x"}}, loop},
      {"mkdir", "os.fs.mkdir", {{"path", approved("sw/made")}}, approved("sw/made") + ": " + loop},
      {"mkdir deeper", "os.fs.mkdir", {{"path", approved("sw/sub/made")}}, approved("sw/sub/made") + ": " + loop},
      {"edit", "os.fs.edit", {{"path", secret}, {"oldString", "secret"}, {"newString", "x"}}, secret + ": " + loop},
      {"trash", "os.fs.trash", {{"paths", {v}}}, v + ": " + loop},
      {"trash deeper",
       "os.fs.trash",
       {{"paths", {approved("sw/sub/deep.txt")}}},
       approved("sw/sub/deep.txt") + ": " + loop},
      {"read", "os.fs.read", {{"path", secret}}, secret + ": " + loop},
      {"list", "os.fs.list", {{"path", approved("sw")}}, approved("sw") + ": " + loop},
      {"list deeper", "os.fs.list", {{"path", approved("sw/sub")}}, approved("sw/sub") + ": " + loop},
      {"hash", "os.fs.hash", {{"path", secret}}, loop},
      {"hash as md5sum",
       "os.fs.hash",
       {{"path", secret}, {"algorithm", "md5"}},
       "md5sum: " + secret + ": Too many levels of symbolic links"},
      {"grep a file", "os.fs.grep", {{"pattern", "secret"}, {"path", secret}}, secret + ": " + loop},
      {"diff", "os.fs.diff", {{"pathA", secret}, {"pathB", approved("sw/v.txt")}}, secret + ": " + loop},
      {"patch test",
       "os.fs.patch",
       {{"patch", "--- sw/secret.txt\n+++ sw/secret.txt\n@@ -1 +1 @@\n-secret\n+x\n"}},
       secret + ": outside the folders this call may reach"},
      {"patch writes",
       "os.fs.patch",
       {{"patch", "--- /dev/null\n+++ sw/fresh.txt\n@@ -0,0 +1 @@\n+x\n"}, {"apply", true}},
       fresh + ": outside the folders this call may reach; prior writes were rolled back"},
  };
  swap_folder_for_link();
  auto const before = snapshot(outside());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome const out = call(c.tool, c.args);
    EXPECT_EQ(out.status, ToolOutcomeStatus::Error);
    EXPECT_EQ(out.summary, c.summary);
    expect_outside_untouched(before);
  }
  // The document reader is handed the file the roots reach, never the path to open again.
  DocumentTextReader const reader =
      [](fs::path const& path, std::string_view) -> tl::expected<std::string, std::string> { return read_bytes(path); };
  EXPECT_EQ(run_fs_tool({"os.fs.read_document", {{"path", secret}}}, context, &reader),
            error_outcome(secret + ": " + loop));
  // The reading tools that walk show nothing of it either.
  EXPECT_EQ(call("os.fs.grep", {{"pattern", "secret"}, {"path", approved("sw")}}), ok_outcome("No matches"));
  EXPECT_EQ(call("os.fs.grep", {{"pattern", "secret"}}), ok_outcome("No matches"));
  EXPECT_EQ(call("os.fs.glob", {{"pattern", "**"}, {"cwd", approved("sw")}}), ok_outcome(""));
  EXPECT_EQ(call("os.fs.glob", {{"pattern", "sw/*.txt"}}), ok_outcome(""));
  EXPECT_EQ(call("os.fs.glob", {{"pattern", "sw/secret.txt"}}), ok_outcome(""));
}

TEST_F(SwappedAfterTheCheckTest, AFileSwappedForALinkIsNeitherFollowedNorReplaced) {
  fs::path const file = work() / "sw" / "secret.txt";
  fs::remove(file);
  fs::create_symlink(outside() / "secret.txt", file);
  std::string const loop = utils::os_error_text(ELOOP);
  std::string const shown = file.string();
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    std::string summary;
  };
  Case const cases[] = {
      {"write replaces", "os.fs.write", {{"path", shown}, {"content", "x"}}, shown + ": " + loop},
      {"write appends", "os.fs.write", {{"path", shown}, {"content", "x"}, {"mode", "append"}}, loop},
      {"edit", "os.fs.edit", {{"path", shown}, {"oldString", "secret"}, {"newString", "x"}}, shown + ": " + loop},
      {"read", "os.fs.read", {{"path", shown}}, shown + ": " + loop},
      {"hash", "os.fs.hash", {{"path", shown}, {"algorithm", "sha512"}}, loop},
      {"grep", "os.fs.grep", {{"pattern", "secret"}, {"path", shown}}, shown + ": " + loop},
  };
  auto const before = snapshot(outside());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.tool, c.args), error_outcome(c.summary));
    expect_outside_untouched(before);
    EXPECT_TRUE(fs::is_symlink(file));
  }
  // The trash takes the link as itself, never what it points to.
  EXPECT_EQ(call("os.fs.trash", {{"paths", {shown}}}).status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(snapshot(outside()), before);
  EXPECT_TRUE(fs::is_symlink(trash_home() / "Trash/files/secret.txt"));
}

TEST_F(SwappedAfterTheCheckTest, LinksInsideTheRootKeepWorking) {
  // A link whose target lies inside the root: the reading walk follows it, and the canonical
  // path the check approves through it reaches the file.
  fs::create_directory_symlink(work() / "sw", work() / "alias");
  EXPECT_EQ(call("os.fs.glob", {{"pattern", "alias/*.txt"}}), ok_outcome("alias/secret.txt\nalias/v.txt"));
  EXPECT_EQ(call("os.fs.read", {{"path", approved("sw/secret.txt")}}), ok_outcome("secret\n"));
  DocumentTextReader const reader =
      [](fs::path const& path, std::string_view) -> tl::expected<std::string, std::string> { return read_bytes(path); };
  EXPECT_EQ(run_fs_tool({"os.fs.read_document", {{"path", approved("sw/secret.txt")}}}, context, &reader).summary,
            "secret\n");
  // A patch names its files as the model wrote them; they are resolved as the check resolves them.
  EXPECT_EQ(call("os.fs.patch", {{"patch",
                                  "--- alias/v.txt\n+++ alias/v.txt\n@@ -1 +1 @@\n-v\n\\ No newline at "
                                  "end of file\n+w\n"},
                                 {"apply", true}}),
            ok_outcome("Applied patch to 1 file(s)"));
  EXPECT_EQ(read_bytes(work() / "sw/v.txt"), "w\n");
  EXPECT_TRUE(fs::is_symlink(work() / "alias"));
}

TEST_F(SwappedAfterTheCheckTest, TheTrashInfoNamesTheItemsRealPlace) {
  EXPECT_EQ(call("os.fs.trash", {{"paths", {approved("sw/v.txt"), approved("sw/sub")}}}).summary,
            "Moved 2 item(s) to the system trash");
  fs::path const trash = trash_home() / "Trash";
  EXPECT_EQ(snapshot(trash / "files"),
            (std::map<std::string, std::string>{{"v.txt", "v"}, {"sub", "dir"}, {"sub/deep.txt", "secret deep\n"}}));
  auto const path_line = [&](std::string const& name) {
    std::string const text = read_bytes(trash / "info" / (name + ".trashinfo"));
    std::size_t const at = text.find("\nPath=");
    return at == std::string::npos ? text : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  };
  EXPECT_EQ(path_line("v.txt"), approved("sw/v.txt"));
  EXPECT_EQ(path_line("sub"), approved("sw/sub"));
}

}  // namespace
}  // namespace qc::agent::tools

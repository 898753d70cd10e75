// The runtime table on fixture folders, and the uv-managed Python with a stand-in uv.

#include "core/chat_exec/runtimes.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qc::chat_exec {
namespace {

namespace fs = std::filesystem;
using L = ChatExecLanguage;

void write(fs::path const& p, std::string const& text, bool executable = true) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

std::string read(fs::path const& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RuntimeFixture : ::testing::Test {
  utils::TempDir dir;
  fs::path tools = dir.path() / "tools";
  fs::path bin = dir.path() / "bin";
  void SetUp() override {
    fs::create_directories(tools);
    fs::create_directories(bin);
  }
};

TEST_F(RuntimeFixture, ProgramsInToolFoldersMustBeNonEmptyFilesButPathOnesNeedNoSize) {
  write(tools / "uv", "");              // zero bytes: not the bundled uv
  write(bin / "ruby", "");              // zero bytes on PATH: found
  write(bin / "perl", "x", false);      // not executable: not found
  fs::create_directories(bin / "php");  // a folder: not found
  write(dir.path() / "rel" / "lua", "x");
  fs::create_symlink(tools / "uv", tools / "bun");  // a link in a tool folder does not count
  // A relative entry names "rel" under whatever the current folder is: never searched.
  fs::path const before = fs::current_path();
  fs::current_path(dir.path());
  auto const r = find_runtimes({tools}, {"rel", bin.string()});
  fs::current_path(before);
  EXPECT_FALSE(r.contains(L::Python));
  EXPECT_EQ(r.at(L::Ruby), ChatExecRuntime(Interpreter{bin / "ruby", {}}));
  EXPECT_FALSE(r.contains(L::Perl));
  EXPECT_FALSE(r.contains(L::Php));
  EXPECT_FALSE(r.contains(L::Lua));
  EXPECT_FALSE(r.contains(L::Javascript));
  EXPECT_FALSE(r.contains(L::Typescript));
  EXPECT_FALSE(r.contains(L::Powershell));
  EXPECT_EQ(r.at(L::Shell), ChatExecRuntime(ByScriptType{}));

  write(tools / "uv", "#!/bin/sh\n");
  EXPECT_EQ(find_runtimes({tools}, {}).at(L::Python), ChatExecRuntime(ManagedPython{}));
}

TEST_F(RuntimeFixture, JavaScriptPrefersBunThenDenoThenNode) {
  write(bin / "node", "x");
  write(bin / "luajit", "x");
  write(bin / "Rscript", "x");
  auto r = find_runtimes({tools}, {bin.string()});
  EXPECT_EQ(r.at(L::Javascript), ChatExecRuntime(Interpreter{bin / "node", {}}));
  EXPECT_FALSE(r.contains(L::Typescript));
  EXPECT_EQ(r.at(L::Lua), ChatExecRuntime(Interpreter{bin / "luajit", {}}));
  EXPECT_EQ(r.at(L::R), ChatExecRuntime(Interpreter{bin / "Rscript", {}}));

  write(bin / "deno", "x");
  r = find_runtimes({tools}, {bin.string()});
  Interpreter const deno{bin / "deno", {"run", "--allow-all", "--quiet"}};
  EXPECT_EQ(r.at(L::Javascript), ChatExecRuntime(deno));
  EXPECT_EQ(r.at(L::Typescript), ChatExecRuntime(deno));

  write(bin / "bun", "x");  // bun only on PATH
  r = find_runtimes({tools}, {bin.string()});
  EXPECT_EQ(r.at(L::Javascript), ChatExecRuntime(ByScriptType{bin / "bun"}));
  EXPECT_EQ(r.at(L::Typescript), ChatExecRuntime(ByScriptType{bin / "bun"}));

  write(tools / "bun", "x");  // the bundled one wins
  r = find_runtimes({tools}, {bin.string()});
  EXPECT_EQ(r.at(L::Typescript), ChatExecRuntime(ByScriptType{tools / "bun"}));
  write(bin / "pwsh", "x");
  EXPECT_TRUE(find_runtimes({tools}, {bin.string()}).contains(L::Powershell));
}

struct PythonFixture : RuntimeFixture {
  PythonRuntimeSlot slot;
  fs::path data = dir.path() / "data";
  void SetUp() override {
    RuntimeFixture::SetUp();
    fs::copy_file(fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "uv", tools / "uv");
    // A Python of its own path, so that the test can make it vanish.
    fs::create_symlink("/usr/bin/python3", bin / "python3");
    write(tools / "uv-python", (bin / "python3").string() + "\n", false);
  }
  void mode(std::string const& m) { write(tools / "uv-mode", m, false); }
  tl::expected<PythonRuntime, std::string> ensure(std::stop_token stop = {}) {
    return ensure_python_runtime(slot, data, {tools}, stop);
  }
  std::string calls() { return read(tools / "uv-calls"); }
};

TEST_F(PythonFixture, FindsStoresAndFindsAgainWhenThePythonVanished) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->executable, bin / "python3");
  EXPECT_EQ(first->base_prefix, fs::canonical("/usr"));
  std::string const cache = (data / ".uvx").string();
  EXPECT_EQ(calls(), "python find --no-project --python-preference only-managed 3.12 cache=" + cache + " progress=1\n");
  // Stored: no uv call while the program is there.
  ASSERT_TRUE(ensure());
  std::string const after_two = calls();
  EXPECT_EQ(std::count(after_two.begin(), after_two.end(), '\n'), 1);
  // Gone: uv finds it again; no install since uv still has it.
  fs::remove(bin / "python3");
  write(tools / "uv-python", "/usr/bin/python3\n", false);
  auto again = ensure();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->executable, fs::path("/usr/bin/python3"));
  EXPECT_EQ(calls().find("install"), std::string::npos);
}

TEST_F(PythonFixture, InstallsWhenTheFindFails) {
  mode("install-first");
  auto r = ensure();
  ASSERT_TRUE(r) << r.error();
  std::string const c = calls();
  std::size_t const find1 = c.find("python find");
  std::size_t const install = c.find("python install 3.12");
  std::size_t const find2 = c.find("python find", install == std::string::npos ? 0 : install);
  EXPECT_TRUE(find1 < install && install < find2 && find2 != std::string::npos) << c;
}

TEST_F(PythonFixture, FailuresNameTheirStep) {
  mode("install-fails");
  EXPECT_EQ(ensure().error(), "Could not install Python 3.12: error: Failed to download cpython-3.12");
  mode("never-found");
  EXPECT_EQ(ensure().error(), "Python 3.12 is missing after its install");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ensure(stopped.get_token()).error(), "Cancelled");
  fs::remove(tools / "uv");
  EXPECT_EQ(ensure().error(), "Python needs the bundled uv, which this build does not include");
  // Nothing was stored by the failures.
  EXPECT_FALSE(slot.runtime);
}

TEST_F(PythonFixture, UvErrorsCarryTheirKind) {
  auto missing = run_uv(dir.path() / "no-uv", {"x"}, data, std::chrono::seconds(5), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UvErrorKind::NotStarted);
  EXPECT_TRUE(missing.error().text.starts_with("could not run uv: ")) << missing.error().text;
  write(tools / "slow-uv", "#!/bin/sh\nexec sleep 30\n");
  auto slow = run_uv(tools / "slow-uv", {}, data, std::chrono::seconds(1), {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "uv timed out after 1s");
  auto failed = run_uv(tools / "uv", {"bogus"}, data, std::chrono::seconds(5), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "error: unexpected arguments: bogus");
}

}  // namespace
}  // namespace qc::chat_exec

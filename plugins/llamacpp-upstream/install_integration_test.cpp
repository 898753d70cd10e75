#include "plugins/llamacpp-upstream/install.h"
#include "plugins/llamacpp-upstream/test_fs.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace qc::llamacpp {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_fake_server;
using testing::write_script;
using testing::write_text;

Scheme const& S = upstream_scheme();

TEST(InstalledBackendsTest, ListsWhatHoldsAServerProgram) {
  TempDir dir;
  fs::path const b = dir.path() / "backends";
  EXPECT_TRUE(get_local_installed_backends(b)->empty());  // missing folder: empty list

  // These two give the accepted layouts: the program under build/bin, and the program directly in
  // the backend folder.
  write_fake_server(b / "b6000" / "linux-cpu-x64" / "build" / "bin" / "llama-server", "version: 6000");
  write_fake_server(b / "b6000" / "linux-vulkan-x64" / "llama-server", "version: 6000");
  // None of the next three may be listed: an empty build/bin, a program of another name, and a
  // plain file where a version folder belongs.
  fs::create_directories(b / "b6000" / "empty-backend" / "build" / "bin");
  write_text(b / "b6000" / "linux-x" / "build" / "bin" / "other", "");
  write_text(b / "stray-file", "");
  // Byte order marks and spaces in folder names are stripped from the listed names, so those can
  // differ from the names on disk. The literal is split because a hex escape swallows each hex
  // digit after it, and the b of b5000 is one.
  write_fake_server(b /
                        "\xEF\xBB\xBF"
                        "b5000 " /
                        " linux-cpu-x64\xEF\xBB\xBF" / "llama-server",
                    "version: 5000");
  // Set only after the program is written, since creating build inside the folder would move its
  // modification time again.
  struct utimbuf const t{1'700'000'000, 1'700'000'000};
  ::utime((b / "b6000" / "linux-cpu-x64").c_str(), &t);

  auto list = get_local_installed_backends(b);
  ASSERT_TRUE(list) << list.error();
  // The listing follows the directory's reading order, which is not fixed, so it is sorted before
  // entries are checked by index.
  std::sort(list->begin(), list->end(),
            [](auto const& x, auto const& y) { return x.version + x.backend < y.version + y.backend; });
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].version, "b5000");
  EXPECT_EQ((*list)[0].backend, "linux-cpu-x64");
  EXPECT_EQ((*list)[1], (BackendInfo{"b6000", "linux-cpu-x64", 1'700'000'000}));
  EXPECT_EQ((*list)[2].backend, "linux-vulkan-x64");
  // This folder kept the time of its creation, which is later than the stamp set on the other one.
  EXPECT_GT((*list)[2].order, 1'700'000'000u);

  // A link to nothing ends the listing; a file given as the folder cannot be read.
  fs::create_symlink(dir.path() / "nowhere", b / "dangling");
  // The status is read through the link, so the missing target fails the whole call; the three
  // good entries are not returned.
  EXPECT_EQ(get_local_installed_backends(b).error(), "Failed to get metadata: No such file or directory (os error 2)");
  write_text(dir.path() / "file", "");
  // A missing folder gave an empty list above, but an existing path that is no directory is an
  // error.
  EXPECT_EQ(get_local_installed_backends(dir.path() / "file").error(),
            "Failed to read backends directory: Not a directory (os error 20)");
}

TEST(VersionProbeTest, ReportedBuilds) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> build;
  };
  // The first line that yields a number wins, so the third case gives 7 and not 8, and leading
  // blanks do not matter. The match is case-sensitive. In the fifth case bX yields nothing and the
  // search moves on; the next line gives 42, taken from after "build" and cut at the first
  // non-digit, not the 1 of b1.
  for (Case const& c : std::vector<Case>{{"version: 6325 (a1b2c3d)", 6325},
                                         {"version: b6325 (build 6325)", 6325},
                                         {"load_backend: x\n  version: 7 (x)\r\nversion: 8", 7},
                                         {"Version: 6325", std::nullopt},
                                         {"version: bX (build x)\nversion: b1 ((build 42abc", 42},
                                         {"version:", std::nullopt},
                                         {"built with cc", std::nullopt}}) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_reported_build(c.output), c.build);
  }
  EXPECT_EQ(declared_build("b6325"), 6325u);
  // Stricter than the reported form: a suffix after the digits, no digits at all, or a number
  // above 4294967295 gives no build.
  EXPECT_EQ(declared_build("b6325-rc1"), std::nullopt);
  EXPECT_EQ(declared_build("latest"), std::nullopt);
  EXPECT_EQ(declared_build("b99999999999"), std::nullopt);
}

// Members are initialized in declaration order, and each path builds on an earlier one, so dir has
// to stay first and resources ahead of shipped.
struct ShippedBackend : ::testing::Test {
  TempDir dir;
  fs::path resources = dir.path() / "app";
  fs::path shipped = resources / "resources" / "llamacpp-backend-upstream";
  fs::path backends = dir.path() / "data" / "backends";  // does not exist yet
  InstallContext context;

  void SetUp() override {
    context.resolve_resource = [this](std::string_view rel) -> std::optional<fs::path> {
      // Answers a path whether or not it exists, so choosing between candidate folders is left to
      // the installer.
      return resources / fs::path(std::string(rel));
    };
    context.probe_timeout = std::chrono::milliseconds(10'000);
    ship("b6325", "linux-cpu-x64", "version: 6325 (a1b2c3d)");
  }
  // Overwrites the shipped files in place. The reported text is separate from the declared version
  // so that a test can make the two disagree.
  void ship(std::string const& version, std::string const& backend, std::string const& reports) {
    write_text(shipped / "version.txt", version);
    write_text(shipped / "backend.txt", backend);
    write_fake_server(shipped / "build" / "bin" / "llama-server", reports);
    write_text(shipped / "build" / "lib" / "libggml.so", "library");
  }
  tl::expected<BundledBackendResult, std::string> install() { return install_bundled_backend(backends, context, S); }
  fs::path target() const { return backends / "b6325" / "linux-cpu-x64"; }
};

TEST_F(ShippedBackend, FreshInstallCopiesTheTreeKeepingModes) {
  LogCapture::get().clear();
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(to_json(*r).dump(),
            R"({"installed":true,"backend_string":"b6325/linux-cpu-x64","version":"b6325","backend":"linux-cpu-x64"})");
  EXPECT_EQ(read_text(target() / "build" / "lib" / "libggml.so"), "library");
  struct stat st {};
  ASSERT_EQ(::stat((target() / "build" / "bin" / "llama-server").c_str(), &st), 0);
  // Without the execute bit the copied server could not be started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(
      LogCapture::get().count("[install_bundled_backend] Trying resource path 'resources/llamacpp-backend-upstream'"),
      1u);
  EXPECT_EQ(LogCapture::get().count("[install_bundled_backend] Installing bundled backend b6325/linux-cpu-x64 from"),
            1u);
  EXPECT_EQ(
      LogCapture::get().count("[install_bundled_backend] Successfully installed bundled backend: b6325/linux-cpu-x64"),
      1u);

  // A second call copies nothing.
  LogCapture::get().clear();
  // Completeness is judged by names and not contents, so a changed file counts as present and must
  // survive the second call.
  write_text(target() / "build" / "lib" / "libggml.so", "changed");
  auto again = install();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->backend_string, "b6325/linux-cpu-x64");
  EXPECT_EQ(LogCapture::get().count("Bundled backend already installed: b6325/linux-cpu-x64"), 1u);
  EXPECT_EQ(LogCapture::get().count("Installing bundled backend"), 0u);
  EXPECT_EQ(read_text(target() / "build" / "lib" / "libggml.so"), "changed");
}

TEST_F(ShippedBackend, IncompleteTreeIsBackfilledAndMissingServerReinstalled) {
  ASSERT_TRUE(install());
  // One shipped file is missing and one foreign file is added. The repair has to put back the
  // first and leave the second, so it copies into the existing folder instead of replacing it.
  fs::remove(target() / "build" / "lib" / "libggml.so");
  write_text(target() / "build" / "bin" / "extra", "mine");
  LogCapture::get().clear();
  ASSERT_TRUE(install()->installed);
  EXPECT_EQ(read_text(target() / "build" / "lib" / "libggml.so"), "library");
  EXPECT_EQ(read_text(target() / "build" / "bin" / "extra"), "mine");
  EXPECT_EQ(LogCapture::get().count("[WARN] [install_bundled_backend] Bundled backend b6325/linux-cpu-x64 is "
                                    "incomplete; backfilled missing files"),
            1u);
  EXPECT_EQ(LogCapture::get().count("Bundled backend already installed"), 1u);

  // A folder without the server program no longer counts as installed, so this takes the path of a
  // fresh installation and not the backfill.
  fs::remove(target() / "build" / "bin" / "llama-server");
  LogCapture::get().clear();
  ASSERT_TRUE(install()->installed);
  EXPECT_TRUE(fs::exists(target() / "build" / "bin" / "llama-server"));
  EXPECT_EQ(LogCapture::get().count("Installing bundled backend b6325/linux-cpu-x64"), 1u);
}

TEST_F(ShippedBackend, MislabeledShippedBinaryIsRefused) {
  ship("b6326", "linux-cpu-x64", "version: 6325 (a1b2c3d)");
  LogCapture::get().clear();
  auto r = install();
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(), R"({"installed":false,"backend_string":null,"version":null,"backend":null})");
  EXPECT_EQ(
      LogCapture::get().count("Bundled binary does not match declared version b6326; refusing mislabeled resource"),
      1u);
  // The mismatch of 6326 and 6325 is found before anything is written, so not even the backends
  // folder appears.
  EXPECT_FALSE(fs::exists(backends));
}

TEST_F(ShippedBackend, BuildFormOfTheVersionLineMatches) {
  ship("b6325", "linux-cpu-x64", "version: b6325 (build 6325)");
  EXPECT_TRUE(install()->installed);
}

TEST_F(ShippedBackend, NonNumericVersionIsNotProbed) {
  write_text(shipped / "version.txt", "b6325-rc1");
  fs::path const marker = dir.path() / "ran";
  // b6325-rc1 promises no build number, so there is nothing to compare and the program must not be
  // started. Running it would leave the marker file.
  write_script(shipped / "build" / "bin" / "llama-server", "touch '" + marker.string() + "'\necho 'version: 1'\n");
  auto r = install();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(r->version, "b6325-rc1");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShippedBackend, InstalledBackendReportingAnotherBuildIsReplaced) {
  // The folder says b6325 but its program reports 6000, so the installed copy is probed as well as
  // the shipped one.
  write_fake_server(target() / "build" / "bin" / "llama-server", "version: 6000 (old)");
  write_text(target() / "build" / "lib" / "libggml.so", "old");
  write_text(target() / "stale", "x");
  LogCapture::get().clear();
  auto r = install();
  ASSERT_TRUE(r && r->installed);
  EXPECT_EQ(LogCapture::get().count("Replacing mislabeled backend at " + target().string() +
                                    " with bundled b6325/linux-cpu-x64"),
            1u);
  // A mislabeled folder is removed as a whole, so foreign files go too, unlike in the backfill of
  // an incomplete tree.
  EXPECT_FALSE(fs::exists(target() / "stale"));
  EXPECT_EQ(read_text(target() / "build" / "lib" / "libggml.so"), "library");
}

TEST_F(ShippedBackend, HangingProbeIsEndedAndCountsAsMismatch) {
  context.probe_timeout = std::chrono::milliseconds(500);
  fs::path const pid_file = dir.path() / "pid";
  // With exec, sleep takes over the shell's process id, so the number in the file belongs to the
  // very process that must be ended at the timeout.
  write_script(shipped / "build" / "bin" / "llama-server", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  auto r = install();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->installed);
  auto const pid = std::stoi(read_text(pid_file));
  EXPECT_FALSE(utils::process_is_running(pid)) << "the probe process was left running";
}

TEST_F(ShippedBackend, MetaFilesAreCleanedAndChecked) {
  write_text(shipped / "version.txt",
             "\xEF\xBB\xBF"
             "b6325\r\n");
  write_text(shipped / "backend.txt", "linux-cpu-x64\n");
  EXPECT_EQ(install()->backend_string, "b6325/linux-cpu-x64");

  // Only blanks remain, which clean to an empty version. The result is a refusal even though the
  // backend from the call above is still on disk.
  write_text(shipped / "version.txt", " \n\t");
  LogCapture::get().clear();
  EXPECT_FALSE(install()->installed);
  EXPECT_EQ(LogCapture::get().count("[install_bundled_backend] Empty version or backend in meta files"), 1u);

  // Folder names that would leave the backends folder are refused.
  write_text(shipped / "version.txt", "b6325");
  write_text(shipped / "backend.txt", "../../escape");
  EXPECT_FALSE(install()->installed);
  EXPECT_FALSE(fs::exists(backends / "escape"));

  // Both text files are still there; the missing server program alone is enough to refuse.
  fs::remove_all(shipped / "build");
  LogCapture::get().clear();
  EXPECT_FALSE(install()->installed);
  EXPECT_EQ(LogCapture::get().count("[install_bundled_backend] Missing files at " + shipped.string()), 1u);
}

TEST_F(ShippedBackend, NothingShipped) {
  fs::remove_all(resources);
  context.resolve_resource = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };
  LogCapture::get().clear();
  auto r = install();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->installed);
  EXPECT_EQ(LogCapture::get().count("No bundled backend found in any candidate path"), 1u);
  // A candidate that cannot be resolved is skipped before the message about trying it.
  EXPECT_EQ(LogCapture::get().count("Trying resource path"), 0u);
}

TEST_F(ShippedBackend, SecondResourcePathAndDevFallback) {
  // The resolver still answers a path for the first candidate,
  // resources/llamacpp-backend-upstream, but nothing is there any more, so the second one is used.
  fs::rename(shipped, resources / "llamacpp-backend-upstream");
  EXPECT_TRUE(install()->installed);
  fs::remove_all(backends);
  // The fallback starts from the source folder and goes up two levels:
  // src/plugins/llamacpp-upstream leads to src/resources/llamacpp-backend-upstream.
  fs::path const src = dir.path() / "src" / "plugins" / "llamacpp-upstream";
  fs::create_directories(src);
  fs::create_directories(dir.path() / "src" / "resources");
  fs::rename(resources / "llamacpp-backend-upstream", dir.path() / "src" / "resources" / "llamacpp-backend-upstream");
  EXPECT_FALSE(install()->installed);  // no fallback configured
  context.dev_source_dir = src;
  LogCapture::get().clear();
  EXPECT_TRUE(install()->installed);
  EXPECT_EQ(LogCapture::get().count("[install_bundled_backend] Trying dev fallback"), 1u);
}

TEST(TreeCopyTest, CompletenessAndCopyErrors) {
  TempDir dir;
  write_text(dir.path() / "a" / "x" / "y", "1");
  write_text(dir.path() / "a" / "z", "2");
  EXPECT_FALSE(tree_is_complete(dir.path() / "a", dir.path() / "b"));
  ASSERT_TRUE(copy_dir_recursive(dir.path() / "a", dir.path() / "b"));
  EXPECT_TRUE(tree_is_complete(dir.path() / "a", dir.path() / "b"));
  // A missing first tree is not complete, although it has no name that could be absent from the
  // second.
  EXPECT_FALSE(tree_is_complete(dir.path() / "missing", dir.path() / "b"));
  write_text(dir.path() / "blocker", "");
  // A plain file stands where a parent folder is needed, so creating the target fails. The message
  // begins with the failed step and its path.
  auto const err = copy_dir_recursive(dir.path() / "a", dir.path() / "blocker" / "sub");
  EXPECT_TRUE(err.error().starts_with("mkdir " + (dir.path() / "blocker" / "sub").string() + ": ")) << err.error();
  EXPECT_TRUE(copy_dir_recursive(dir.path() / "nope", dir.path() / "c").error().starts_with("readdir "));
}

}  // namespace
}  // namespace qc::llamacpp

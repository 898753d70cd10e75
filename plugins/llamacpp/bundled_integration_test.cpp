/*
 * Installs a shipped backend from a temporary resource folder under the bundled scheme and checks
 * what lands on disk and in the log. The fixture lays out version and backend names, a fake server
 * and one library, then points the install context at them. One test installs three times in a
 * row, to cover a fresh, a damaged and a complete target; the other shows that a differently named
 * folder is ignored.
 */
#include "plugins/llamacpp-upstream/install.h"
#include "plugins/llamacpp-upstream/test_fs.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"
#include "plugins/llamacpp/bundled_scheme.h"

#include <gtest/gtest.h>

namespace qc::llamacpp {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

struct BundledShipped : ::testing::Test {
  // Stays the first member, because the paths below are initialised from it.
  TempDir dir;
  fs::path resources = dir.path() / "app";
  fs::path shipped = resources / "resources" / "llamacpp-backend";
  fs::path backends = dir.path() / "backends";
  // The fake server creates this file when it runs, so its absence proves that the program was not
  // started.
  fs::path marker = dir.path() / "probe-ran";
  InstallContext context;
  void SetUp() override {
    // Returns a path whether or not it exists, leaving it to the installer to find out.
    context.resolve_resource = [this](std::string_view rel) -> std::optional<fs::path> {
      return resources / fs::path(std::string(rel));
    };
    // The line break must not reach the folder name: the target below is plain b6325.
    write_text(shipped / "version.txt", "b6325\n");
    write_text(shipped / "backend.txt", "linux-x64-cpu");
    // Reports another build: this plugin never probes, so it installs anyway and never runs it.
    write_script(shipped / "build" / "bin" / "llama-server", "touch '" + marker.string() + "'\necho 'version: 1'\n");
    write_text(shipped / "build" / "lib" / "libggml.so", "library");
  }
  // Installed builds live under version, then backend name, as read from the two text files.
  fs::path target() const { return backends / "b6325" / "linux-x64-cpu"; }
};

TEST_F(BundledShipped, InstallsWithoutProbingAndBackfillsFirstWarningThen) {
  // The captured lines outlive a single install, so they are cleared before each one to make the
  // counts below refer to that run.
  LogCapture::get().clear();
  auto r = install_bundled_backend(backends, context, bundled_scheme());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->backend_string, "b6325/linux-x64-cpu");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(LogCapture::get().count("[plugin_llamacpp::backend][INFO] [install_bundled_backend] Trying resource path "
                                    "'resources/llamacpp-backend'"),
            1u);

  // Removes one library but leaves the rest, so the target looks installed and is still
  // incomplete.
  fs::remove(target() / "build" / "lib" / "libggml.so");
  LogCapture::get().clear();
  auto again = install_bundled_backend(backends, context, bundled_scheme());
  ASSERT_TRUE(again && again->installed);
  EXPECT_EQ(read_text(target() / "build" / "lib" / "libggml.so"), "library");
  EXPECT_EQ(
      LogCapture::get().count("Bundled backend b6325/linux-x64-cpu present but incomplete; backfilling missing files"),
      1u);
  // The backfill run must not also claim that the backend was there already.
  EXPECT_EQ(LogCapture::get().count("already installed"), 0u);

  LogCapture::get().clear();
  EXPECT_TRUE(install_bundled_backend(backends, context, bundled_scheme())->installed);
  EXPECT_EQ(LogCapture::get().count("Bundled backend already installed: b6325/linux-x64-cpu"), 1u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BundledShipped, TheUpstreamPlacesAreNotLookedAt) {
  // The files stay intact and only the folder name changes to one the bundled scheme does not
  // list. Finding nothing is a successful result with installed unset, not an error.
  fs::rename(shipped, resources / "resources" / "llamacpp-backend-upstream");
  EXPECT_FALSE(install_bundled_backend(backends, context, bundled_scheme())->installed);
}

}  // namespace
}  // namespace qc::llamacpp

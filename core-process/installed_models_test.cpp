/*
 * Builds small folder trees in a temporary folder and checks which models are listed, which
 * backend is chosen and how version names are ordered. The files hold a single letter, so the
 * results rest on names, places and the executable bit, not on real model data.
 */
#include "core-process/installed_models.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

namespace qc::core_process {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a test names only the file. The stream is a temporary that
// closes at the end of its statement, before the mode is changed.
void touch(fs::path const& p, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  if (executable) ::chmod(p.c_str(), 0755);
}

// A models folder as users fill it: downloads in folders of their own, a file dropped in, a
// projector beside its weights, hidden leftovers and other files.
TEST(InstalledModelsTest, ListsTheModelsAsThePageNamesThem) {
  utils::TempDir tmp;
  fs::path const data = tmp.path();
  fs::path const up = data / "llamacpp-upstream" / "models";
  touch(up / "Qwen3-0.6B" / "mmproj-F16.gguf");
  touch(up / "Qwen3-0.6B" / "Qwen3-0.6B-Q4_K_M.gguf");
  touch(up / "Qwen3-0.6B" / "README.md");
  touch(up / "tiny.GGUF");
  touch(up / "mmproj-loose.gguf");
  touch(up / ".partial.gguf");
  touch(up / "notes.txt");
  fs::create_directories(up / "empty-folder");
  touch(data / "llamacpp" / "models" / "tiny.gguf");  // the same id again: the first engine's wins
  touch(data / "llamacpp" / "models" / "legacy" / "w.gguf");

  auto const models = installed_models(data);
  // Left out are the loose projector, the hidden file, the text file, the empty folder and the
  // second "tiny".
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "Qwen3-0.6B");
  EXPECT_EQ(models[0].provider, "llamacpp-upstream");
  EXPECT_EQ(models[0].path, up / "Qwen3-0.6B" / "Qwen3-0.6B-Q4_K_M.gguf");
  EXPECT_EQ(models[0].mmproj_path, up / "Qwen3-0.6B" / "mmproj-F16.gguf");
  // Names sort by byte, so "Q" comes before "t". "legacy" still comes last, because each engine's
  // models are sorted on their own.
  EXPECT_EQ(models[1].id, "tiny");
  // The path keeps the file's own spelling of the extension; only the id loses it.
  EXPECT_EQ(models[1].path, up / "tiny.GGUF");
  EXPECT_FALSE(models[1].mmproj_path);
  EXPECT_EQ(models[2].id, "legacy");
  EXPECT_EQ(models[2].provider, "llamacpp");
  EXPECT_TRUE(installed_models(data / "missing").empty());
}

TEST(InstalledModelsTest, StartsOnTheNewestBackendThatHoldsAServer) {
  utils::TempDir tmp;
  fs::path const data = tmp.path();
  fs::path const backends = data / "llamacpp-upstream" / "backends";
  // The server may lie under build/bin or directly in the backend folder; the result is the
  // backend folder either way.
  touch(backends / "b9" / "linux-cpu" / "build" / "bin" / "llama-server", true);
  touch(backends / "b10" / "linux-cpu" / "llama-server", true);
  touch(backends / "b11" / "linux-cpu" / "build" / "bin" / "llama-server");  // not executable
  fs::create_directories(backends / "b12" / "linux-vulkan");                 // nothing inside
  // From the top, b12 is empty and the server of b11 cannot be executed, so b10 is taken. Compared
  // as text, b9 would have come first.
  EXPECT_EQ(newest_backend(data, "llamacpp-upstream"), backends / "b10" / "linux-cpu");
  EXPECT_FALSE(newest_backend(data, "llamacpp"));
}

TEST(InstalledModelsTest, VersionsCompareByTheirNumbers) {
  struct Case {
    char const* a;
    char const* b;
    bool less;
  };
  // The reversed pair and the equal pair guard the strict order that std::sort needs: a name is
  // never less than itself, and two names are never each less than the other.
  Case const cases[] = {{"b9", "b10", true},     {"b10", "b9", false},      {"v0.4.0", "v0.10.0", true},
                        {"b0100", "b99", false}, {"b6325", "b6325", false}, {"1.2", "1.2.1", true},
                        {"beta", "b1", false},   {"b1", "b1-x", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(version_less(c.a, c.b), c.less);
  }
}

}  // namespace
}  // namespace qc::core_process

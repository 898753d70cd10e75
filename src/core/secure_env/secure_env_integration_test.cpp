/*
 * Saves environments and looks them up by thread through direct calls, on real folders and without
 * a host. The fixture stores one entry for project proj; a lookup then goes from the thread id to
 * threads/<id>/thread.json, takes metadata.project.id from it and returns that project's entry.
 * The result has two layers: an error, or an optional that is empty when nothing applies. The save
 * test makes one step of the file replacement fail at a time and compares what is left on disk.
 */
#include "core/secure_env/secure_env.h"

#include "utils/file.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::secure_env {
namespace {

namespace fs = std::filesystem;

class SecureEnvironmentForThreadTest : public ::testing::Test {
 protected:
  utils::TempDir dir{"qc-secure-env"};
  // Initialised from dir, so it must stay declared after it.
  fs::path data = dir.path() / "data";
  SecureEnvironmentsLock lock;

  void SetUp() override {
    fs::create_directories(dir.path() / "work");
    SecureEnvironment env{{{(dir.path() / "work").string(), true}}, true, {"exa"}};
    ASSERT_TRUE(secure_env_set(lock, data, "proj", env));
  }
  // Writes the text unchecked into whatever folder is given, so a test can plant broken JSON or a
  // thread.json outside the threads folder.
  void thread(fs::path const& folder, std::string const& json) {
    fs::create_directories(folder);
    std::ofstream(folder / "thread.json") << json;
  }
};

TEST_F(SecureEnvironmentForThreadTest, FindsTheProjectsEntryOrNothing) {
  thread(data / "threads" / "with", R"({"id":"with","metadata":{"project":{"id":"proj","name":"P"}}})");
  thread(data / "threads" / "other", R"({"metadata":{"project":{"id":"elsewhere"}}})");
  thread(data / "threads" / "bare", R"({"id":"bare"})");
  thread(data / "threads" / "numeric", R"({"metadata":{"project":{"id":7}}})");
  fs::create_directories(data / "threads" / "empty");
  auto const found = secure_environment_for_thread(data, "with");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->allowedMcpServers, std::vector<std::string>{"exa"});
  // None of these is an error: a project without an entry, no metadata, an id that is a number, a
  // folder without thread.json, and no folder at all.
  for (std::string id : {"other", "bare", "numeric", "empty", "never-made"}) {
    SCOPED_TRACE(id);
    auto const none = secure_environment_for_thread(data, id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
  }
}

TEST_F(SecureEnvironmentForThreadTest, UnsafeIdsAreRefusedBeforeAnyFileIsRead) {
  // Files that an unchecked id would reach, each naming the project.
  thread(data, R"({"metadata":{"project":{"id":"proj"}}})");
  thread(data / "threads" / "a" / "b", R"({"metadata":{"project":{"id":"proj"}}})");
  // Unchecked, ".." would reach data/thread.json and "a/b" the nested one, and both would return
  // proj's environment. The 129 letters can be refused for their length alone.
  for (std::string id :
       {std::string(".."), std::string("a/b"), std::string("."), std::string(), std::string(129, 'x')}) {
    SCOPED_TRACE(id);
    auto const r = secure_environment_for_thread(data, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "threadId must be a safe single path component");
  }
}

TEST_F(SecureEnvironmentForThreadTest, AnUnreadableThreadIsAnError) {
  thread(data / "threads" / "broken", "{not json");
  // A folder in the place of thread.json exists but cannot be read, which must not pass for a
  // missing file.
  fs::create_directories(data / "threads" / "folder" / "thread.json");
  for (std::string id : {"broken", "folder"}) {
    auto const r = secure_environment_for_thread(data, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().starts_with("Could not read the thread: ")) << r.error();
  }
}

TEST(SecureEnvSaveTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  utils::TempDir dir{"qc-secure-env"};
  fs::path const data = dir.path() / "data";
  SecureEnvironmentsLock lock;
  // The data folder does not exist yet, so the save has to create it.
  ASSERT_TRUE(secure_env_set(lock, data, "a", SecureEnvironment{}));
  std::string const old = *utils::read_file(secure_environments_path(data));
  for (auto step : {agent::policy::ReplaceStep::Create, agent::policy::ReplaceStep::Write,
                    agent::policy::ReplaceStep::Sync, agent::policy::ReplaceStep::Commit}) {
    auto const r = secure_env_set(lock, data, "b", SecureEnvironment{},
                                  [step](agent::policy::ReplaceStep s) -> std::optional<std::string> {
                                    // A returned text makes that step fail and nullopt lets it go
                                    // on. With Commit, the earlier steps have run, so a temporary
                                    // file is there to be cleaned up.
                                    if (s == step) return "No space left on device (os error 28)";
                                    return std::nullopt;
                                  });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not save the secure environment: No space left on device (os error 28)");
    EXPECT_EQ(*utils::read_file(secure_environments_path(data)), old);
    std::vector<fs::path> names;
    for (auto const& e : fs::directory_iterator(data)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<fs::path>{"secure-environments.json"});
  }
}

}  // namespace
}  // namespace qc::secure_env

// The run step's start-up failures: a context that cannot be built ends the start with status 101
// and says why on standard error, before any window or server exists.

#include "lib/run.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qc::lib {
namespace {

TEST(RunTest, AContextThatCannotBeBuiltEndsWithStatus101) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qc-run-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const dir = pattern;
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("QUORIX_CHAT_PROFILE_DIR");

  for (std::string const cause : {"broken table", "unable to create thread with 8MiB stack"}) {
    SCOPED_TRACE(cause);
    RunOptions options;
    options.build_context = [cause]() -> tl::expected<AppContext, std::string> { return tl::make_unexpected(cause); };
    ::testing::internal::CaptureStderr();
    int const status = run(options);
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kContextFailedStatus);
    EXPECT_EQ(err, "the generated context failed during creation: " + cause + "\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qc::lib

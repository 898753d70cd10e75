/*
 * Pins the exact message text for known errno values and checks that error codes from the standard
 * library lead to the same text. The expected strings and numbers are those of Linux.
 */
#include "utils/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace qc::utils {
namespace {

TEST(OsErrorTest, TextEndsWithTheOsErrorNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  OsError const e = os_error(EEXIST);
  EXPECT_EQ(e.code, EEXIST);
  EXPECT_EQ(e.message, "File exists (os error 17)");
  errno = ENOTDIR;
  EXPECT_EQ(last_os_error().message, "Not a directory (os error 20)");
}

TEST(OsErrorTest, FilesystemErrorCodesGiveTheSameText) {
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/qc-os-error-test", ec);
  ASSERT_TRUE(ec);
  OsError const e = os_error(ec);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  // make_error_code on std::errc yields the generic category, which must be treated as an errno
  // value too.
  EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)).message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qc::utils

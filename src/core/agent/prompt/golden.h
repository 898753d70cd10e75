#pragma once

// Golden texts of the prompt tests: testdata/<name> holds the expected text byte for byte. With
// QC_WRITE_GOLDEN=1 in the environment the tests write the files instead of comparing (review
// the diff before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qc::agent::prompt::testing {

inline void expect_golden(std::string_view name, std::string const& actual) {
  std::filesystem::path const path = std::filesystem::path(QC_TEST_SOURCE_DIR) / "testdata" / name;
  char const* write = std::getenv("QC_WRITE_GOLDEN");
  if (write != nullptr && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

}  // namespace qc::agent::prompt::testing

/*
 * Checks the text and path helpers against fixed inputs, with no files, sockets or clock involved.
 * The path cases run from one table, and each row puts its pattern and path in the trace, so a
 * failure names its row.
 */
#include "core-process/core_util.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

TEST(TextTest, PrefixesCountCodePoints) {
  // "ü" takes two bytes, so the expected prefix is four bytes long; a cut after three bytes would
  // split it.
  EXPECT_EQ(utf8_prefix("Grüße", 3), "Grü");
  EXPECT_EQ(utf8_length("Grüße"), 5u);
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // Neither byte can begin a UTF-8 sequence, so each counts as one.
  EXPECT_EQ(utf8_length("\xff\xfe"), 2u);
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
}

TEST(PathMatchTest, StarsStandForOneSegment) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  for (auto const& c : std::vector<Case>{{"/snapshot", "/snapshot", true},
                                         {"/snapshot", "/snapshots", false},
                                         {"/clients/*/heartbeat", "/clients/abc/heartbeat", true},
                                         {"/clients/*/heartbeat", "/clients//heartbeat", true},
                                         {"/clients/*/heartbeat", "/clients/a/b/heartbeat", false},
                                         {"/cloud/providers/*", "/cloud/providers/x", true},
                                         {"/cloud/providers/*", "/cloud/providers/x/y", false},
                                         {"/a*", "/abc", true},
                                         {"", "", true},
                                         {"", "/", false}}) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path);
    EXPECT_EQ(path_matches(c.pattern, c.path), c.match);
  }
}

}  // namespace
}  // namespace qc::core_process

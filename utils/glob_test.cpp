/*
 * Checks GlobPattern against tables of patterns. The first test compiles each row in the default
 * dialect and compares matches() with the expected answer; the second expects compile() to fail
 * and checks the position and reason in the error. It ends by compiling two of the refused
 * patterns in the ignore dialect, where both must be accepted.
 */
#include "utils/glob.h"

#include <gtest/gtest.h>

namespace qc::utils {
namespace {

TEST(GlobPatternTest, MatchesPathsByTheWildcardRules) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool match;
  };
  Case const cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},  // a star never crosses "/"
      {"src/*.rs", "src/main.rs", true},
      {"**/*.rs", "main.rs", true},  // a leading "**/" may match no folder
      {"**/*.rs", "a/b/c.rs", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "anything/at/all", true},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"?.txt", "ab.txt", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    auto glob = GlobPattern::compile(c.pattern);
    // A fatal assertion, because the next line dereferences the result; a pattern that fails to
    // compile ends the test here and later rows are not tried.
    ASSERT_TRUE(glob) << glob.error().reason;
    EXPECT_EQ(glob->matches(c.text), c.match);
  }
}

TEST(GlobPatternTest, StrictPatternsReportWhereTheyBreak) {
  struct Case {
    std::string_view pattern;
    std::size_t position;
    std::string_view reason;
  };
  // Positions count from zero: in "src/[ab" the unclosed bracket is at 4, after the four
  // characters of "src/".
  Case const cases[] = {
      {"[", 0, "invalid range pattern"},
      {"src/[ab", 4, "invalid range pattern"},
      {"a**", 1, "recursive wildcards must form a single path component"},
      {"é/***", 4, "wildcards are either regular `*` or recursive `**`"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error().position, c.position);
    EXPECT_EQ(glob.error().reason, c.reason);
  }
  // The ignore dialect takes the same texts as ignore files do.
  auto lone = GlobPattern::compile("[", GlobDialect::Ignore);
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->matches("["));
  // Refused above at position 1; here the two stars match the rest of the name, "bc".
  auto stars = GlobPattern::compile("a**", GlobDialect::Ignore);
  ASSERT_TRUE(stars);
  EXPECT_TRUE(stars->matches("abc"));
}

}  // namespace
}  // namespace qc::utils

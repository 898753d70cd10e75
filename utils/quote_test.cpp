/*
 * Runs one table of inputs through both quoting functions and expects the same text from each,
 * since a path is quoted by its native bytes.
 */
#include "utils/quote.h"

#include <gtest/gtest.h>

namespace qc::utils {
namespace {

TEST(QuoteTest, QuotedFormEscapesBackslashesQuotesAndControls) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view expected;
  };
  // The short escapes need an explicit length because a plain literal would end at its NUL. In
  // "a\xFF\xC3" the final C3 starts a two-byte sequence that never completes, so it is escaped as
  // a byte too.
  Case const cases[] = {
      {"plain", "/home/u/data", R"("/home/u/data")"},
      {"windows path", R"(C:\Users\x\settings.json)", R"("C:\\Users\\x\\settings.json")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"single quote kept", "it's", R"("it's")"},
      {"short escapes", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"other controls", "\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"line separator and bidi override", "\xE2\x80\xA8\xE2\x80\xAE", R"("\u{2028}\u{202e}")"},
      {"non-ASCII kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xC3", R"("a\xFF\xC3")"},
      {"replacement char kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"empty", "", R"("")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_text(c.input), c.expected);
    EXPECT_EQ(quoted_path(std::filesystem::path(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace qc::utils

/*
 * Pins down the behaviour of the text helpers, mostly through tables of raw bytes and their
 * expected results. The cases sit on the edges of the rules: the first and last values of a range,
 * sequences cut short, and bytes that look like a lead but can't be one. Conversion, validation,
 * counting and cutting are checked against the same notion of a broken piece, so a change to how
 * sequences are measured shows up in several tests.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::utils {
namespace {

// A std::string rather than the view it is made from, so that + can join it to the literals in the
// table.
std::string const R = std::string(kReplacementCharacter);

// Maximal-subpart replacement, as in Unicode's "U+FFFD Substitution of Maximal Subparts".
TEST(TextTest, LossyConversionReplacesMaximalSubparts) {
  struct Case {
    std::string_view name;
    // Owns its bytes with their length, which lets the embedded NUL row pass a size of 3. Built
    // from the plain literal, it would stop at the NUL.
    std::string input;
    std::string expected;
  };
  Case const cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"truncated 4-byte at end", "x\xF0\x9F\x98", "x" + R},
      {"truncated 3-byte before ascii", "\xE2\x82z", R + "z"},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF byte", "\xFF", R},
      {"valid after bad lead", "\xF0\xC3\xA9", R + "\xC3\xA9"},
      {"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"replacement char itself", R, R},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
    // Validity has no column of its own: input is valid exactly when conversion leaves it
    // unchanged. A new row for valid text must therefore repeat its input as the expected value.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input)));
  }
}

TEST(TextTest, DecodeAndEncodeRoundTrip) {
  // Covers all four encoded lengths: one byte for U+0000 and 'A', two for U+00E9, three for U+20AC
  // and U+FFFF, four for the last two.
  for (char32_t c : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\uFFFF', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(s, pos), c);
    // Shows that decoding used up the whole encoding, not just that the value matched.
    EXPECT_EQ(pos, s.size());
  }
  std::string bad;
  append_utf8(bad, 0xD800);
  EXPECT_EQ(bad, R);
}

TEST(TextTest, WhiteSpaceIsTheUnicodeProperty) {
  // U+2000 and U+200A are the two ends of the one range in the property; U+200B below lies just
  // past it.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  // Zero-width space and BOM are not White_Space; neither are the other C0 controls.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u0008', U'\u001C', U'a', U'\u180E'})
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
}

TEST(TextTest, TrimAndSplitUseUnicodeWhiteSpace) {
  std::string const nbsp = "\xC2\xA0";
  std::string const ideographic = "\xE3\x80\x80";
  // Mixes white space of one, two and three bytes, so trimming must move by whole characters. The
  // space between "a" and "b" has to survive trimming but still split the words.
  std::string const text = nbsp + " \t a b" + ideographic + "c\n" + ideographic;
  EXPECT_EQ(trim_whitespace(text), "a b" + ideographic + "c");
  EXPECT_EQ(trim_whitespace_start(text), "a b" + ideographic + "c\n" + ideographic);
  EXPECT_EQ(trim_whitespace_end(text), nbsp + " \t a b" + ideographic + "c");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");

  EXPECT_EQ(split_whitespace(text), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_whitespace("  one  "), (std::vector<std::string_view>{"one"}));
  EXPECT_TRUE(split_whitespace(" \n ").empty());
  // Zero-width space does not separate.
  EXPECT_EQ(split_whitespace("a\xE2\x80\x8B"
                             "b"),
            (std::vector<std::string_view>{"a\xE2\x80\x8B"
                                           "b"}));
}

TEST(TextTest, CodePointCountingAndCutting) {
  std::string const text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // Five code points in 1 + 2 + 3 + 4 + 1 = 11 bytes, so counting bytes by mistake can't pass.
  EXPECT_EQ(count_code_points(text), 5u);
  struct Case {
    std::size_t n;
    std::string_view expected;
  };
  Case const cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x82\xAC"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, text},
      {99, text},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(cut_code_points(text, c.n), c.expected);
  }
  // Ill-formed subparts count as one each, as they would after lossy conversion.
  EXPECT_EQ(count_code_points("\xF0\x9F\x98"
                              "a\x80"),
            3u);
  // The three bytes of the cut-off sequence are one unit, so a limit of 1 keeps all of them and
  // drops the "a".
  EXPECT_EQ(cut_code_points("\xF0\x9F\x98"
                            "a",
                            1),
            "\xF0\x9F\x98");
}

TEST(TextTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(ascii_upper("MiXeD \xC3\xA9"), "MIXED \xC3\xA9");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
  // These are the small and capital forms of one accented letter. They stay unequal because their
  // bytes are outside A-Z and a-z.
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(ascii_icompare("abc", "ABD"), std::strong_ordering::less);
  // Equal here means equal apart from ASCII case; the two strings hold different bytes.
  EXPECT_EQ(ascii_icompare("ABC", "abc"), std::strong_ordering::equal);
  EXPECT_EQ(ascii_icompare("abc", "ab"), std::strong_ordering::greater);
  // '_' (0x5F) sorts after letters once both are lower case.
  EXPECT_EQ(ascii_icompare("A_", "aa"), std::strong_ordering::less);
}

}  // namespace
}  // namespace qc::utils

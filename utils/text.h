#pragma once

// UTF-8 and white-space helpers. Text is UTF-8 in std::string; nothing here needs a locale.
// Only ASCII case mapping is offered: every marker the program compares case-insensitively is
// ASCII, and no non-ASCII character lower-cases to one of those letters.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qc::utils {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Converts bytes to valid UTF-8, replacing each maximal ill-formed subpart with U+FFFD: a
// truncated but otherwise valid sequence becomes one U+FFFD, a byte that cannot start or
// continue a sequence becomes one U+FFFD each ("\xF0\x9F\x98" -> one, "\xC0\xAF" -> two).
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// Decodes one code point at `pos` and advances `pos` past it. An ill-formed sequence yields
// U+FFFD and advances past its maximal subpart (at least one byte). `pos` must be < size.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos);

// True for the characters with the Unicode White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends / at the start / at the end.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);
[[nodiscard]] std::string_view trim_whitespace_start(std::string_view text);
[[nodiscard]] std::string_view trim_whitespace_end(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space give no empty words.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view text);

// Number of code points. On ill-formed input each maximal ill-formed subpart counts as one, as
// it would after to_utf8_lossy.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// The longest prefix holding at most `n` code points, cut on a code-point boundary.
[[nodiscard]] std::string_view cut_code_points(std::string_view text, std::size_t n);

// ASCII-only case mapping; other bytes are kept as they are.
[[nodiscard]] char ascii_lower(char c);
[[nodiscard]] char ascii_upper(char c);
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);

// Compares ignoring ASCII case (bytes outside A-Z/a-z compare as they are).
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
[[nodiscard]] std::strong_ordering ascii_icompare(std::string_view a, std::string_view b);

}  // namespace qc::utils

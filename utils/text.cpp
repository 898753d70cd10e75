/*
 * Reads and writes UTF-8 by hand, with no locale and no outside library. sequence_at is the core:
 * it measures the well-formed sequence at a position or the broken piece there, and validation,
 * lossy conversion and decode_utf8 all rely on it. Trimming, splitting, counting and cutting walk
 * the text through decode_utf8, so they agree on where a broken piece ends. Functions that return
 * views return parts of the caller's bytes, which must outlive the result. The ASCII case helpers
 * at the end work byte by byte and don't decode.
 */
#include "utils/text.h"

#include <algorithm>
#include <cstdint>

namespace qc::utils {

namespace {

// The decoded form of kReplacementCharacter. to_utf8_lossy appends the encoded constant while
// append_utf8 and decode_utf8 use this one, so the two must stay the same character.
constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Second-byte range of a multi-byte sequence for each lead byte (Unicode Table 3-7); the
// later continuation bytes are always 80..BF.
struct LeadInfo {
  int length;  // 0 when the byte cannot start a sequence
  unsigned char second_lo;
  unsigned char second_hi;
};

// The narrowed second-byte ranges reject bad values before anything is decoded. E0 starts at A0
// because E0 80 AF would be an overlong '/', and F0 starts at 90 for the same reason. ED stops at
// 9F because ED A0 would begin the surrogates, and F4 stops at 8F because F4 90 would be U+110000.
// C0, C1 and F5 to FF fall through to length 0.
LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (in_range(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (in_range(b, 0xE1, 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (in_range(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at `pos`, or 0 with `subpart` set to the length of the
// maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& subpart) {
  // Read without a bounds check, so `pos` must be inside the text. `subpart` is written only when
  // the result is 0.
  auto const lead = static_cast<unsigned char>(text[pos]);
  LeadInfo const info = lead_info(lead);
  if (info.length == 1) return 1;
  if (info.length == 0) {
    subpart = 1;
    return 0;
  }
  std::size_t const n = static_cast<std::size_t>(info.length);
  std::size_t i = 1;
  for (; i < n; ++i) {
    // Text that ends inside a sequence leaves `i` at the number of bytes that did fit: F0 9F 98 at
    // the end gives a subpart of 3.
    if (pos + i >= text.size()) break;
    auto const b = static_cast<unsigned char>(text[pos + i]);
    bool const ok = i == 1 ? in_range(b, info.second_lo, info.second_hi) : in_range(b, 0x80, 0xBF);
    if (!ok) break;
  }
  if (i == n) return n;
  // The byte that broke the sequence isn't counted, so the caller reads it afresh. In E2 82 'z'
  // the subpart is 2 and 'z' survives.
  subpart = i;
  return 0;
}

// Does no checking: `length` must be a nonzero result of sequence_at for the same position. For E2
// 82 AC it joins 2 << 12, 2 << 6 and 0x2C into U+20AC.
char32_t decode_valid(std::string_view text, std::size_t pos, std::size_t length) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t subpart = 0;
    std::size_t const n = sequence_at(bytes, pos, subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  std::size_t run_start = 0;  // start of the valid bytes not yet copied
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t subpart = 0;
    std::size_t const n = sequence_at(bytes, pos, subpart);
    if (n != 0) {
      pos += n;
      continue;
    }
    // Valid bytes are copied in runs, when a broken piece ends the run. For "a\x80z" this copies
    // "a", the replacement follows, and "z" is left for the append after the loop.
    out.append(bytes.substr(run_start, pos - run_start));
    out.append(kReplacementCharacter);
    pos += subpart;
    run_start = pos;
  }
  out.append(bytes.substr(run_start));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Has to come before the length is chosen, so that a surrogate or a too large value takes the
  // three-byte branch as U+FFFD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives C0 | 3 = C3 and then 80 | 29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A U+FFFD result may also be a genuine U+FFFD in the text, so the return value alone doesn't
// prove an error. `pos` moves on by at least one byte, which is what ends the callers' loops.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  std::size_t subpart = 0;
  std::size_t const n = sequence_at(text, pos, subpart);
  if (n == 0) {
    pos += subpart;
    return kReplacement;
  }
  char32_t const c = decode_valid(text, pos, n);
  pos += n;
  return c;
}

bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_whitespace_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes into a copy, so that `pos` still points at the start of the first character to keep.
    std::size_t next = pos;
    if (!is_unicode_whitespace(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Scans forward and moves `end` past each character that isn't white space, so inner white space
// is kept once a later character follows. "a b " sets `end` to 1, then 3. Text of white space
// alone leaves it at 0.
std::string_view trim_whitespace_end(std::string_view text) {
  std::size_t pos = 0;
  std::size_t end = 0;  // end of the last character that is not white space
  while (pos < text.size()) {
    char32_t const c = decode_utf8(text, pos);
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) { return trim_whitespace_end(trim_whitespace_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    std::size_t const at = pos;
    bool const space = is_unicode_whitespace(decode_utf8(text, pos));
    if (space && in_word) {
      words.push_back(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      (void)decode_utf8(text, pos);
    }
    ++count;
  }
  return count;
}

// Steps in the same units as count_code_points, so a limit at or above that count returns the
// whole text.
std::string_view cut_code_points(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      (void)decode_utf8(text, pos);
    }
  }
  return text.substr(0, pos);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::strong_ordering ascii_icompare(std::string_view a, std::string_view b) {
  std::size_t const n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    auto const x = static_cast<unsigned char>(ascii_lower(a[i]));
    auto const y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x <=> y;
  }
  // With equal common parts the shorter text comes first: "ab" before "abc".
  return a.size() <=> b.size();
}

}  // namespace qc::utils

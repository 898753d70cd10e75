/*
 * Compiles a wildcard pattern into a list of tokens and tests whole texts against it. compile
 * scans the pattern from left to right, then derives the literal tail and two flags from the
 * tokens. matches uses the flags to answer simple patterns by comparison or suffix test and leaves
 * the others to match_from, a recursive backtracking walk. Pattern classes and text go through the
 * same decoder, so their characters compare as equal values.
 */
#include "utils/glob.h"

#include <optional>

namespace qc::utils {

namespace {

using Token = GlobPattern::Token;
using Kind = Token::Kind;

// The UTF-8 character at text[i]: its scalar value and byte length (a stray byte counts as one
// character of its own value).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  auto const b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to a single byte.
  if (i + len > text.size()) len = 1;
  if (len == 1) return {b, 1};
  // Keeps the payload bits of the lead byte. For the bytes C3 A9, len is 2 and the mask 0x1F,
  // giving 3; then 3 << 6 | 0x29 is 0xE9.
  char32_t value = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto const c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, len};
}

// Counts the bytes before the index that are not UTF-8 continuation bytes, so a two-byte character
// followed by "[" puts the bracket at position 1, not 2.
std::size_t char_position(std::string_view text, std::size_t byte_index) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < byte_index && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  return chars;
}

bool class_matches(Token const& t, char32_t c) {
  bool in = false;
  for (auto const& [lo, hi] : t.ranges)
    if (c >= lo && c <= hi) in = true;
  // Both range ends are inclusive, and negation flips the result: "b" lies in a-z, so [!a-z]
  // rejects it.
  return in != t.negated;
}

// Backtracking over the token list; a star retries from each later position. Patterns are
// short, and a star never crosses a "/", so the retries stay within one component.
bool match_from(std::vector<Token> const& tokens, std::size_t ti, std::string_view text, std::size_t si) {
  while (ti < tokens.size()) {
    Token const& t = tokens[ti];
    switch (t.kind) {
      case Kind::Byte:
        if (si >= text.size() || text[si] != t.byte) return false;
        ++si;
        ++ti;
        break;
      case Kind::AnyChar:
      case Kind::Class: {
        // The slash is refused before the class is consulted, so even a negated class cannot match
        // one.
        if (si >= text.size() || text[si] == '/') return false;
        auto const [c, len] = decode_at(text, si);
        if (t.kind == Kind::Class && !class_matches(t, c)) return false;
        si += len;
        ++ti;
        break;
      }
      case Kind::Star: {
        // Tries the shortest run first, the empty one included. For "a*b" on "axb" the rest fails
        // at "x" and succeeds one byte later. The slash test follows the attempt because the rest
        // of the pattern may itself begin with "/".
        for (std::size_t end = si;; ++end) {
          if (match_from(tokens, ti + 1, text, end)) return true;
          if (end >= text.size() || text[end] == '/') return false;
        }
      }
      case Kind::AnyDirs: {
        // Nothing, or any prefix that ends with a "/".
        if (match_from(tokens, ti + 1, text, si)) return true;
        for (std::size_t end = si; end < text.size(); ++end)
          if (text[end] == '/' && match_from(tokens, ti + 1, text, end + 1)) return true;
        return false;
      }
      case Kind::AnyRest:
        return true;
    }
  }
  // The tokens are used up, so leftover text means no match.
  return si == text.size();
}

}  // namespace

bool has_glob_wildcard(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so "\*" does not count as a wildcard.
      ++i;
      continue;
    }
    if (text[i] == '*' || text[i] == '?' || text[i] == '[') return true;
  }
  return false;
}

tl::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern, GlobDialect dialect) {
  GlobPattern out;
  auto fail = [&](std::size_t byte_index, std::string reason) -> tl::expected<GlobPattern, GlobError> {
    return tl::unexpected(GlobError{char_position(pattern, byte_index), std::move(reason)});
  };
  std::vector<Token>& tokens = out.m_tokens;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char const c = pattern[i];
    if (c == '\\') {
      // A trailing backslash stands for itself.
      char const next = i + 1 < pattern.size() ? pattern[i + 1] : '\\';
      tokens.push_back({Kind::Byte, next, false, {}});
      i += i + 1 < pattern.size() ? 2 : 1;
    } else if (c == '?') {
      tokens.push_back({Kind::AnyChar, 0, false, {}});
      ++i;
    } else if (c == '*') {
      std::size_t run = 0;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      // Both neighbours must be a slash or an end of the pattern for two stars to span folders;
      // "a**" fails this test.
      bool const starts_component = i == 0 || pattern[i - 1] == '/';
      bool const ends_component = i + run == pattern.size() || pattern[i + run] == '/';
      if (run == 2 && starts_component && ends_component) {
        if (i + run == pattern.size()) {
          // "a/**" matches below a; a lone "**" matches everything.
          tokens.push_back({Kind::AnyRest, 0, false, {}});
          i += run;
        } else {
          tokens.push_back({Kind::AnyDirs, 0, false, {}});
          i += run + 1;  // the "/" is part of the token
        }
        continue;
      }
      if (dialect == GlobDialect::Strict && run > 2)
        return fail(i + 2, "wildcards are either regular `*` or recursive `**`");
      if (dialect == GlobDialect::Strict && run == 2)
        return fail(i, "recursive wildcards must form a single path component");
      // Under Ignore a longer or embedded run of stars shrinks to this one token.
      tokens.push_back({Kind::Star, 0, false, {}});
      i += run;
    } else if (c == '[') {
      Token t{Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      // A "]" in first place, also after a negation, is a member and does not close the class:
      // "[]a]" matches "]" or "a".
      bool first = true;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // An escaped "]" or "-" is taken as a plain member.
        if (pattern[j] == '\\' && j + 1 < pattern.size()) ++j;
        auto [lo, len] = decode_at(pattern, j);
        j += len;
        char32_t hi = lo;
        // A "-" right before the closing bracket is no range: "[a-]" holds "a" and "-".
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          if (pattern[j] == '\\' && j + 1 < pattern.size()) ++j;
          auto [h, hlen] = decode_at(pattern, j);
          hi = h;
          j += hlen;
          if (hi < lo) {
            if (dialect == GlobDialect::Strict) return fail(i, "invalid range pattern");
            // Under Ignore a reversed range such as [z-a] is read as a-z.
            std::swap(lo, hi);
          }
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed) {
        if (dialect == GlobDialect::Strict) return fail(i, "invalid range pattern");
        tokens.push_back({Kind::Byte, '[', false, {}});
        // Moves past the bracket only, so the rest is read afresh: "[a*" becomes two literal bytes
        // and a star.
        ++i;
        continue;
      }
      tokens.push_back(std::move(t));
      i = j + 1;
    } else {
      tokens.push_back({Kind::Byte, c, false, {}});
      ++i;
    }
  }
  // The literal tail, for the fast paths of the callers.
  std::size_t tail_start = tokens.size();
  while (tail_start > 0 && tokens[tail_start - 1].kind == Kind::Byte) --tail_start;
  for (std::size_t k = tail_start; k < tokens.size(); ++k) out.m_tail.push_back(tokens[k].byte);
  // An empty pattern is literal as well and matches only empty text.
  out.m_literal = tail_start == 0;
  // Also true for a lone "*", whose tail is empty.
  out.m_star_suffix = tail_start == 1 && tokens[0].kind == Kind::Star;
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  if (m_literal) return text == m_tail;
  // With only literal bytes after the star, it must cover exactly the text before the tail, and
  // that part may hold no slash: "*.rs" matches "a.rs" but not "src/a.rs".
  if (m_star_suffix)
    return text.size() >= m_tail.size() && text.ends_with(m_tail) &&
           text.substr(0, text.size() - m_tail.size()).find('/') == std::string_view::npos;
  return match_from(m_tokens, 0, text, 0);
}

}  // namespace qc::utils

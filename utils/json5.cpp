/*
 * Turns JSON5 text into an nlohmann::json value by recursive descent over one cursor, m_pos. The
 * entry point builds a parser for a single run, which skips white space and comments, reads one
 * value and then insists that nothing but white space and comments follows. Each parse method
 * starts with the cursor on the first character of its construct, moves it past what it accepts,
 * and returns false on a fault. The first fault is recorded with its offset, and its line and
 * column are worked out only when the error is handed back.
 */
#include "utils/json5.h"

#include "utils/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qc::utils {

namespace {

// Holds the state of one parse and does not reset it, so an instance serves a single run. The text
// is only viewed and must stay alive until the run returns; strings in the result are built as
// separate copies.
class Json5Parser {
 public:
  Json5Parser(std::string_view text, Json5Options const& options) : m_text(text), m_options(options) {}

  tl::expected<nlohmann::json, Json5Error> run() {
    skip_space();
    nlohmann::json value;
    if (!parse_value(value, 0)) return tl::make_unexpected(error());
    skip_space();
    // An unterminated comment after the value leaves the cursor at the end of the text, so the
    // position check below would accept it. Only the failure flag reveals it.
    if (m_failed) return tl::make_unexpected(error());
    if (m_pos < m_text.size()) {
      fail("unexpected character after the value");
      return tl::make_unexpected(error());
    }
    return value;
  }

 private:
  std::string_view m_text;
  Json5Options m_options;
  std::size_t m_pos = 0;
  bool m_failed = false;
  std::string m_description;
  std::size_t m_error_pos = 0;

  // Keeps the first fault and ignores later ones, so callers may report a follow-up problem
  // without hiding the cause. Returns false so that a parse method can write "return fail(...)".
  // The place is the cursor's position at the call, so any move of m_pos has to be ordered with
  // that in mind.
  bool fail(char const* what) {
    if (!m_failed) {
      m_failed = true;
      m_description = what;
      m_error_pos = m_pos;
    }
    return false;
  }

  Json5Error error() const {
    Json5Error e;
    e.description = m_description;
    std::size_t pos = 0;
    std::size_t const end = m_error_pos < m_text.size() ? m_error_pos : m_text.size();
    while (pos < end) {
      std::size_t const before = pos;
      char32_t const c = decode_utf8(m_text, pos);
      if (c == '\n' || (c == '\r' && !(pos < m_text.size() && m_text[pos] == '\n')) || c == 0x2028 || c == 0x2029) {
        ++e.line;
        e.column = 1;
      } else if (!(c == '\r')) {
        ++e.column;
      }
      (void)before;
    }
    e.message = e.description + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    return e;
  }

  bool at_end() const { return m_pos >= m_text.size(); }
  // Past the end this gives NUL, which matches no digit, letter or punctuation tested for, so
  // callers can look ahead without a bounds check. A NUL byte in the text looks the same; at_end()
  // tells them apart.
  char peek(std::size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }

  // JSON5 white space: the ECMAScript WhiteSpace and LineTerminator characters.
  static bool is_json5_space(char32_t c) { return c == 0xFEFF || is_unicode_whitespace(c); }

  // Returns nothing, so a caller learns of an unterminated comment from m_failed or from the next
  // parse step, which then finds the end of the text.
  void skip_space() {
    while (!at_end()) {
      char const c = m_text[m_pos];
      if (c == '/' && peek(1) == '/') {
        while (!at_end() && m_text[m_pos] != '\n' && m_text[m_pos] != '\r') ++m_pos;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        std::size_t const end = m_text.find("*/", m_pos + 2);
        if (end == std::string_view::npos) {
          // Must run before the cursor moves, so that the error points at the start of the comment
          // and not at the end of the text.
          fail("unterminated comment");
          m_pos = m_text.size();
          return;
        }
        m_pos = end + 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
          ++m_pos;
          continue;
        }
        return;
      }
      std::size_t p = m_pos;
      char32_t const u = decode_utf8(m_text, p);
      if (!is_json5_space(u)) return;
      m_pos = p;
    }
  }

  // Picks the construct from the first character; whatever is not a bracket, a quote or one of the
  // three words goes to parse_number, which reports the fault for stray characters. The depth
  // passed in counts the containers already open, and only brackets raise it. The failure check
  // comes first because the preceding skip_space may have failed silently.
  bool parse_value(nlohmann::json& out, std::size_t depth) {
    if (m_failed) return false;
    if (at_end()) return fail("unexpected end of input");
    char const c = m_text[m_pos];
    if (c == '{') return parse_object(out, depth + 1);
    if (c == '[') return parse_array(out, depth + 1);
    if (c == '"' || c == '\'') {
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    if (match_word("true")) {
      out = true;
      return true;
    }
    if (match_word("false")) {
      out = false;
      return true;
    }
    if (match_word("null")) {
      out = nullptr;
      return true;
    }
    return parse_number(out);
  }

  // Succeeds only if the word is not part of a longer name: "nullx" does not match "null" and
  // leaves the cursor where it was. At the end of the text peek gives NUL, which is no name
  // character, so a final "true" matches.
  bool match_word(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) return false;
    char const next = peek(word.size());
    if (is_identifier_part(next)) return false;
    m_pos += word.size();
    return true;
  }

  // Works on single bytes, so any byte of a multi-byte character passes; parse_identifier then
  // decodes the whole character and looks closer.
  static bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_identifier_part(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

  bool parse_object(nlohmann::json& out, std::size_t depth) {
    // The outermost container has depth 1, so with a limit of 256 the 257th open bracket fails.
    // Checking before the cursor moves places the error on that bracket and bounds the recursion.
    if (depth > m_options.max_depth) return fail("nesting too deep");
    ++m_pos;  // {
    out = nlohmann::json::object();
    skip_space();
    while (true) {
      if (m_failed) return false;
      if (at_end()) return fail("unterminated object");
      // Reached both right after the opening brace and after a comma, which is how "{}" and a
      // trailing comma as in "{a:1,}" are accepted. A comma without a member, "{,}", falls through
      // to the missing-name error.
      if (m_text[m_pos] == '}') {
        ++m_pos;
        return true;
      }
      std::string key;
      char const c = m_text[m_pos];
      if (c == '"' || c == '\'') {
        if (!parse_string(key)) return false;
      } else if (is_identifier_start(c) || c == '\\') {
        if (!parse_identifier(key)) return false;
      } else {
        return fail("expected a member name");
      }
      skip_space();
      if (peek() != ':') return fail("expected ':'");
      ++m_pos;
      skip_space();
      nlohmann::json value;
      if (!parse_value(value, depth)) return false;
      out[key] = std::move(value);
      skip_space();
      if (peek() == ',') {
        ++m_pos;
        skip_space();
        continue;
      }
      if (peek() == '}') {
        ++m_pos;
        return true;
      }
      if (at_end()) return fail("unterminated object");
      return fail("expected ',' or '}'");
    }
  }

  bool parse_array(nlohmann::json& out, std::size_t depth) {
    if (depth > m_options.max_depth) return fail("nesting too deep");
    ++m_pos;  // [
    out = nlohmann::json::array();
    skip_space();
    while (true) {
      if (m_failed) return false;
      if (at_end()) return fail("unterminated array");
      // As in objects, this check also serves the round after a comma, so "[1,]" holds one
      // element. "[,]" fails, because parse_value finds no value at the comma.
      if (m_text[m_pos] == ']') {
        ++m_pos;
        return true;
      }
      nlohmann::json value;
      if (!parse_value(value, depth)) return false;
      out.push_back(std::move(value));
      skip_space();
      if (peek() == ',') {
        ++m_pos;
        skip_space();
        continue;
      }
      if (peek() == ']') {
        ++m_pos;
        return true;
      }
      if (at_end()) return fail("unterminated array");
      return fail("expected ',' or ']'");
    }
  }

  // Reads an unquoted name up to the first byte that cannot belong to one, and leaves that byte
  // for the caller, which expects a colon after optional space.
  bool parse_identifier(std::string& out) {
    while (!at_end()) {
      char const c = m_text[m_pos];
      if (c == '\\') {
        if (peek(1) != 'u') return fail("invalid escape in a member name");
        m_pos += 2;
        char32_t cp = 0;
        if (!parse_hex(4, cp)) return false;
        append_utf8(out, cp);
        continue;
      }
      if (!is_identifier_part(c)) break;
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t p = m_pos;
        char32_t const u = decode_utf8(m_text, p);
        // The decoder yields U+FFFD for malformed bytes, but the text may also contain that
        // character properly encoded. Comparing the source bytes tells the two apart, so only
        // malformed input is refused.
        if (u == 0xFFFD && !(m_text.substr(m_pos, p - m_pos) == kReplacementCharacter)) return fail("invalid UTF-8");
        // Non-ASCII white space, such as a no-break space, passes the byte test above but must end
        // the name.
        if (is_json5_space(u)) break;
        out.append(m_text.substr(m_pos, p - m_pos));
        m_pos = p;
        continue;
      }
      out.push_back(c);
      ++m_pos;
    }
    if (out.empty()) return fail("expected a member name");
    return true;
  }

  // Reads exactly the given number of digits. A text that ends too early needs no check of its
  // own, since peek then gives NUL, which is not a digit.
  bool parse_hex(int digits, char32_t& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char const c = peek();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return fail("invalid escape");
      out = out * 16 + static_cast<char32_t>(d);
      ++m_pos;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    char const quote = m_text[m_pos++];
    while (true) {
      if (at_end()) return fail("unterminated string");
      char const c = m_text[m_pos];
      if (c == quote) {
        ++m_pos;
        return true;
      }
      // Tested before the general control-character check below, so that a line break gets its own
      // message.
      if (c == '\n' || c == '\r') return fail("line break in a string");
      if (c == '\\') {
        ++m_pos;
        if (at_end()) return fail("unterminated string");
        char const e = m_text[m_pos++];
        switch (e) {
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'v':
            out.push_back('\v');
            break;
          case '0':
            // "\0" stands for NUL only when no digit follows; otherwise it would read like an
            // octal escape.
            if (peek() >= '0' && peek() <= '9') return fail("invalid escape");
            out.push_back('\0');
            break;
          case 'x': {
            char32_t cp = 0;
            if (!parse_hex(2, cp)) return false;
            append_utf8(out, cp);
            break;
          }
          case 'u': {
            char32_t cp = 0;
            if (!parse_hex(4, cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
              std::size_t const save = m_pos;
              m_pos += 2;
              char32_t low = 0;
              if (!parse_hex(4, low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                m_pos = save;
              }
            }
            append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
            break;
          }
          case '\r':
            // CR LF is one line break, so both characters belong to the continuation and neither
            // reaches the string.
            if (peek() == '\n') ++m_pos;
            break;  // line continuation
          case '\n':
            break;
          default:
            if (e >= '1' && e <= '9') return fail("invalid escape");
            if (static_cast<unsigned char>(e) >= 0x80) {
              // The switch has already consumed the first byte of a multi-byte character; step
              // back so that it is decoded whole. An escaped U+2028 or U+2029 is a line
              // continuation and adds nothing.
              --m_pos;
              std::size_t p = m_pos;
              char32_t const u = decode_utf8(m_text, p);
              if (u != 0x2028 && u != 0x2029) out.append(m_text.substr(m_pos, p - m_pos));
              m_pos = p;
            } else {
              out.push_back(e);
            }
            break;
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t p = m_pos;
        char32_t const u = decode_utf8(m_text, p);
        if (u == 0xFFFD && m_text.substr(m_pos, p - m_pos) != kReplacementCharacter) return fail("invalid UTF-8");
        out.append(m_text.substr(m_pos, p - m_pos));
        m_pos = p;
        continue;
      }
      out.push_back(c);
      ++m_pos;
    }
  }

  // Takes the sign off first, so the words, hexadecimal and decimal forms below all see an
  // unsigned text and apply the sign themselves.
  bool parse_number(nlohmann::json& out) {
    bool negative = false;
    char c = peek();
    if (c == '+' || c == '-') {
      negative = c == '-';
      ++m_pos;
      c = peek();
    }
    if (match_word("Infinity")) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (match_word("NaN")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (c == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      m_pos += 2;
      std::uint64_t value = 0;
      std::size_t digits = 0;
      bool overflow = false;
      while (true) {
        char const h = peek();
        int d = -1;
        if (h >= '0' && h <= '9') d = h - '0';
        if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
        if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
        if (d < 0) break;
        // Tests before the shift: above 0x0FFFFFFFFFFFFFFF the top four bits would be lost.
        // Sixteen F digits still fit and a seventeenth does not, while leading zeros cost nothing.
        // The loop goes on after an overflow, so a malformed tail is reported as such first.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
        value = (value << 4) | static_cast<std::uint64_t>(d);
        ++m_pos;
        ++digits;
      }
      if (digits == 0) return fail("invalid number");
      if (is_identifier_part(peek())) return fail("invalid number");
      if (overflow) return fail("number out of range");
      if (negative) {
        // A magnitude above INT64_MAX is stored as a negative double; smaller ones stay integers,
        // so -0x10 gives the integer -16.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out = -static_cast<double>(value);
        else
          out = -static_cast<std::int64_t>(value);
      } else {
        out = value;
      }
      return true;
    }
    std::size_t const start = m_pos;
    std::size_t int_digits = 0, frac_digits = 0;
    bool is_float = false;
    while (peek() >= '0' && peek() <= '9') {
      ++m_pos;
      ++int_digits;
    }
    // Refuses "012" but lets "0" and "0.5" through, as the count covers only the digits before the
    // point.
    if (int_digits > 1 && m_text[start] == '0') return fail("invalid number");
    if (peek() == '.') {
      is_float = true;
      ++m_pos;
      while (peek() >= '0' && peek() <= '9') {
        ++m_pos;
        ++frac_digits;
      }
    }
    if (int_digits == 0 && frac_digits == 0) {
      // Digits may be missing on one side of the point, as in ".5" or "5.", but not on both.
      // Moving back puts the error at the first character after any sign, not behind a lone point.
      m_pos = start;
      return fail("unexpected character");
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++m_pos;
      if (peek() == '+' || peek() == '-') ++m_pos;
      std::size_t exp_digits = 0;
      while (peek() >= '0' && peek() <= '9') {
        ++m_pos;
        ++exp_digits;
      }
      if (exp_digits == 0) return fail("invalid number");
    }
    if (is_identifier_part(peek())) return fail("invalid number");
    // The view is not NUL-terminated, which the C conversion functions need, hence the copy. It
    // starts after the sign.
    std::string const literal(m_text.substr(start, m_pos - start));
    if (!is_float) {
      // strtoull reports overflow through errno and does not clear it on success, so a stale value
      // would be mistaken for an overflow.
      errno = 0;
      char* end = nullptr;
      unsigned long long const v = std::strtoull(literal.c_str(), &end, 10);
      if (errno == 0) {
        if (!negative) {
          out = static_cast<std::uint64_t>(v);
          return true;
        }
        // One more than INT64_MAX is allowed because the negative range reaches one further. That
        // value cannot be produced by negating an int64, so it is mapped to the minimum directly.
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) {
          out = v == static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(v);
          return true;
        }
      }
    }
    // Also receives integers too large for the branches above: 18446744073709551616 becomes a
    // double and loses precision instead of failing, unlike an oversized hexadecimal number.
    double const d = std::strtod(literal.c_str(), nullptr);
    out = negative ? -d : d;
    return true;
  }
};

}  // namespace

tl::expected<nlohmann::json, Json5Error> parse_json5(std::string_view text, Json5Options const& options) {
  return Json5Parser(text, options).run();
}

}  // namespace qc::utils

/*
 * Replaces private parts of a text with REDACTED: user names in home paths, user information in
 * URLs, model hub tokens, bearer credentials and the values of secret query parameters. scrub()
 * chains one pass per kind, each working on the result of the one before. A pass copies the text
 * up to a match, writes the replacement and resumes behind the part it dropped; whatever follows
 * the last match is copied unchanged.
 */
#include "utils/scrub.h"

#include <array>
#include <cstddef>

namespace qc::utils {
namespace {

using std::size_t;
using std::string;
using std::string_view;

constexpr std::array<string_view, 3> kUserMarkers = {"/Users/", "/home/", "\\Users\\"};
constexpr string_view kUserTerminators = "/\\ \"'\n\r\t)]},;:|";
constexpr string_view kSchemeSeparator = "://";
// Must stay in lower case, since it is searched for in a lower-cased copy of the text.
constexpr string_view BEARER = "bearer ";
// Lower case as well, because only the text is folded when comparing. Order does not matter: '='
// must follow directly, so "key" cannot match "key_id=".
constexpr std::array<string_view, 11> kSecretKeys = {
    "access_token", "refresh_token", "api_key", "apikey", "password", "secret",
    "signature",    "token",         "auth",    "key",    "sig",
};

// Length of the Unicode White_Space character encoded in UTF-8 at `pos`, or 0.
size_t white_space_at(string_view s, size_t pos) {
  // Reads without a bounds check. pos must lie inside the text, and left guards the bytes after
  // it.
  auto const b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size_t const left = s.size() - pos;
  unsigned char const c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80)  // U+1680
    return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                     // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F)  // U+205F
    return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80)  // U+3000
    return 3;
  return 0;
}

size_t find_white_space(string_view s, size_t from) {
  // Stepping by bytes is enough: UTF-8 continuation bytes are 0x80 to 0xBF, and none of the white
  // space forms starts with one.
  for (size_t i = from; i < s.size(); ++i)
    if (white_space_at(s, i) != 0) return i;
  return string_view::npos;
}

// Folds ASCII only and keeps the length, so offsets found in a folded copy also fit the original.
constexpr char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(string_view text, string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (lower_char(text[i]) != lower_word[i]) return false;
  return true;
}

constexpr bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

string redact_user_names(string_view text, string_view marker) {
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t const at = text.find(marker, pos);
    if (at == string_view::npos) break;
    size_t const run_start = at + marker.size();
    out.append(text, pos, run_start - pos);
    size_t run_end = text.find_first_of(kUserTerminators, run_start);
    if (run_end == string_view::npos) run_end = text.size();
    // An empty name, as in "/home//x", gets no replacement. The terminator is not consumed, so a
    // marker that starts right there is still found.
    if (run_end > run_start) out.append(REDACTED);
    pos = run_end;
  }
  out.append(text, pos);
  return out;
}

string redact_url_user_info(string_view text) {
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t const at = text.find(kSchemeSeparator, pos);
    if (at == string_view::npos) break;
    size_t const rest = at + kSchemeSeparator.size();
    out.append(text, pos, rest - pos);
    pos = rest;
    // Whichever comes first decides: an '@' is user information only before the first
    // authority delimiter.
    for (size_t i = rest; i < text.size(); ++i) {
      char const c = text[i];
      if (c == '@') {
        out.append(REDACTED);
        pos = i;
        break;
      }
      if (c == '/' || c == '?' || c == '#' || white_space_at(text, i) != 0) break;
    }
  }
  out.append(text, pos);
  return out;
}

string redact_model_hub_tokens(string_view text) {
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t const at = text.find(kModelHubTokenPrefix, pos);
    if (at == string_view::npos) break;
    out.append(text, pos, at - pos);
    size_t end = at + kModelHubTokenPrefix.size();
    while (end < text.size() && is_token_char(text[end])) ++end;
    // The prefix goes too, even when no token character follows it.
    out.append(REDACTED);
    pos = end;
  }
  out.append(text, pos);
  return out;
}

string redact_bearer_credentials(string_view text) {
  string lower(text);
  for (char& c : lower) c = lower_char(c);
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    // The folded copy serves only to find matches; output is taken from text, so "Bearer" keeps
    // its capital.
    size_t const at = lower.find(BEARER, pos);
    if (at == string::npos) break;
    size_t const token_start = at + BEARER.size();
    out.append(text, pos, token_start - pos);
    size_t token_end = find_white_space(text, token_start);
    if (token_end == string_view::npos) token_end = text.size();
    if (token_end > token_start) out.append(REDACTED);
    pos = token_end;
  }
  out.append(text, pos);
  return out;
}

size_t find_query_value_end(string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '"' || c == '#' || c == '&' || c == '\'' || white_space_at(text, i) != 0) return i;
  }
  // With no terminator the value runs to the end, and the caller has nothing left to copy.
  return text.size();
}

string redact_secret_query_values(string_view text) {
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t const sep = text.find_first_of("?&", pos);
    if (sep == string_view::npos) break;
    size_t const rest = sep + 1;
    out.append(text, pos, rest - pos);
    pos = rest;
    string_view const remainder = text.substr(rest);
    for (string_view key : kSecretKeys) {
      // The size check comes first so that the character after the key exists. "?Token=abc&x=1"
      // becomes "?Token=", the replacement and "&x=1"; an empty value is replaced as well.
      if (remainder.size() > key.size() && starts_with_ignoring_case(remainder, key) && remainder[key.size()] == '=') {
        size_t const value_start = rest + key.size() + 1;
        out.append(text, rest, key.size() + 1);  // the key as written, and '='
        out.append(REDACTED);
        // A terminating '&' is looked at again as the next separator.
        pos = find_query_value_end(text, value_start);
        break;
      }
    }
  }
  out.append(text, pos);
  return out;
}

}  // namespace

string scrub(string_view text) {
  string s(text);
  // Each pass returns a finished new string before the assignment replaces the one its view points
  // into.
  for (string_view marker : kUserMarkers) s = redact_user_names(s, marker);
  s = redact_url_user_info(s);
  s = redact_model_hub_tokens(s);
  s = redact_bearer_credentials(s);
  s = redact_secret_query_values(s);
  return s;
}

}  // namespace qc::utils

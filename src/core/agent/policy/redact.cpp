#include "core/agent/policy/redact.h"

#include "utils/text.h"
#include "utils/url.h"

#include <array>
#include <vector>

namespace qc::agent::policy {

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The WHATWG percent-encode sets for a path: the path set for hierarchical paths, the C0
// control set for opaque ones.
void append_encoded(std::string& out, std::string_view text, bool path_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char const c : text) {
    auto const u = static_cast<unsigned char>(c);
    bool const encode =
        u < 0x20 || u > 0x7E ||
        (path_set && (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}'));
    if (encode) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

bool is_single_dot(std::string_view segment) { return segment == "." || utils::ascii_lower(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  std::string const s = utils::ascii_lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// A hierarchical path with "." and ".." segments resolved, as the URL parser leaves it.
std::string resolved_path(std::string path, bool special) {
  if (special)
    for (char& c : path)
      if (c == '\\') c = '/';
  if (path.empty()) return special ? "/" : "";
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  bool last_was_dot = false;
  while (true) {
    std::size_t const slash = rest.find('/');
    std::string_view const segment = rest.substr(0, slash);
    bool const last = slash == std::string_view::npos;
    last_was_dot = false;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      last_was_dot = true;
    } else if (is_single_dot(segment)) {
      last_was_dot = true;
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  if (last_was_dot) segments.emplace_back();
  std::string out;
  for (std::string_view const segment : segments) {
    out += '/';
    append_encoded(out, segment, true);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto parsed = utils::parse_url(url);
  if (!parsed) return std::string(kInvalidUrlOmitted);
  bool const special = is_special_scheme(parsed->scheme);
  // The query starts at the first "?", the fragment at the first "#"; both go.
  std::string_view rest = parsed->rest;
  // The parser puts a "/" before a path that began with a backslash ("https://host\\a").
  if (special && rest.starts_with("/\\")) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out = parsed->scheme + ":";
  if (parsed->host) {
    out += "//";
    out += *parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    out += resolved_path(std::string(rest), special);
  } else if (rest.starts_with("/")) {
    out += resolved_path(std::string(rest), special);
  } else {
    append_encoded(out, rest, false);
  }
  return out;
}

std::string redact_logged_argument(std::string_view value) {
  if (value.starts_with("http://") || value.starts_with("https://")) return redact_url(value);
  std::string const lowered = utils::ascii_lower(value);
  static constexpr std::array<std::string_view, 7> kMarkers{"authorization", "bearer ", "api_key", "apikey",
                                                            "password",      "token=",  "secret="};
  for (std::string_view const marker : kMarkers)
    if (lowered.find(marker) != std::string::npos) return std::string(kRedacted);
  if (lowered.starts_with("hf_")) return std::string(kRedacted);
  if (utils::count_code_points(value) <= 256) return std::string(value);
  return std::string(utils::cut_code_points(value, 256)) + "\n[truncated]";
}

}  // namespace qc::agent::policy

/*
 * Walks a patch text line by line and pulls out the file names in its headers. The cursor cuts
 * lines, first_patch_target_path picks the header lines and patch_header_name turns each into a
 * name. The cursor holds the only position, so repeated calls on it give one target after another.
 */
#include "core/agent/tools/patch_targets.h"

namespace qc::agent::tools {

std::optional<std::string_view> PatchLineCursor::next_line() {
  if (m_pos >= m_text.size()) return std::nullopt;
  std::size_t const end = m_text.find('\n', m_pos);
  std::string_view line = m_text.substr(m_pos, end == std::string_view::npos ? std::string_view::npos : end - m_pos);
  m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
  // A carriage return goes only together with a line feed: "a\r\nb\r" gives "a", then "b\r".
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

namespace {

// Expects the opening quote at index 0 and ignores what follows the closing one. An unknown escape
// or a missing end gives none.
std::optional<std::string> quoted_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::string patch_header_name(std::string_view after_prefix) {
  if (after_prefix.starts_with('"')) {
    if (auto name = quoted_name(after_prefix)) return std::move(*name);
    // `"a\qb` becomes `a\qb`, backslash kept.
    after_prefix.remove_prefix(1);
  }
  return std::string(after_prefix.substr(0, after_prefix.find('\t')));
}

std::optional<std::string> first_patch_target_path(PatchLineCursor& lines) {
  while (auto line = lines.next_line()) {
    if (!line->starts_with("--- ") && !line->starts_with("+++ ")) continue;
    std::string name = patch_header_name(line->substr(4));
    if (name.empty() || name == "/dev/null") continue;
    return name;
  }
  return std::nullopt;
}

}  // namespace qc::agent::tools

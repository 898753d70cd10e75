#include "utils/quote.h"

#include "utils/text.h"

#include <fmt/format.h>

namespace qc::utils {

namespace {

// Characters that show nothing (or move text around) in a log line: the C0 and C1 controls,
// the line and paragraph separators, and the invisible format characters.
bool is_invisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD:
    case 0x061C:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return true;
    default:
      return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
             (c >= 0x2066 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
  }
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t const start = pos;
    char32_t const c = decode_utf8(text, pos);
    // decode_utf8 yields U+FFFD for ill-formed bytes; a real U+FFFD spans three bytes that
    // read back as one.
    bool const ill_formed = c == 0xFFFD && text.substr(start, pos - start) != kReplacementCharacter;
    if (ill_formed) {
      for (std::size_t i = start; i < pos; ++i) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      continue;
    }
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (is_invisible(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_path(std::filesystem::path const& path) { return quoted_text(std::string_view(path.native())); }

}  // namespace qc::utils

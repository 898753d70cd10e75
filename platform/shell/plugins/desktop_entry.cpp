/*
 * Builds and writes the texts of desktop entry files. Callers pass each value through its own
 * escaping, exec_argument for the program and entry_string for a plain text, join them into a file
 * text and hand that to write_entry. The two escapings are not to be stacked, since both double
 * backslashes.
 */
#include "platform/shell/plugins/desktop_entry.h"

#include "utils/file.h"
#include "utils/os_error.h"

namespace qc::shell::plugins {

tl::expected<std::string, std::string> exec_argument(std::string_view arg) {
  if (arg.find_first_of("\n\r") != std::string_view::npos || arg.find('\0') != std::string_view::npos)
    return tl::make_unexpected(std::string("a program path with a line break cannot start from a desktop entry"));
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, or it would vanish from the command line.
  bool const quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string word;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    if (c == '%') word += '%';
    word += c;
  }
  if (quote) word = "\"" + word + "\"";
  // The Exec value is a string value first: its backslashes are escaped once more.
  std::string out;
  // For /a$b the first pass gives "/a\$b" with its quotes, and this one doubles the backslash:
  // "/a\\$b".
  for (char c : word) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string entry_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

tl::expected<void, std::string> write_entry(std::filesystem::path const& file, std::string const& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  auto written = utils::replace_file(file, text);
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

}  // namespace qc::shell::plugins

/*
 * Stores environment variables as NAME=value lines in files and offers a view of an environment
 * with some names hidden. parse_env_assignments() and env_assignment_line() are the two directions
 * of the text format: FileUserEnvStore reads and finds lines with the first and writes them with
 * the second. A machine read looks at one file and a user read at every .conf file of the user's
 * folder, while set_user() and remove_user() rebuild just one file there. OverlayEnvironment
 * records removed names under a mutex and leaves its base unchanged.
 */
#include "platform/user_env/user_env.h"

#include "utils/file.h"
#include "utils/text.h"

#include <algorithm>
#include <system_error>

namespace qc::platform {

namespace fs = std::filesystem;

namespace {

// A digit may not come first: "A1" is a name, "1A" is not. Plain ranges keep the answer
// independent of the locale.
bool is_name_char(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!is_name_char(name[i], i == 0)) return false;
  return true;
}

// Characters that a value may hold and still be written without quotes. Space, quotes, backslash,
// "$" and "#" are left out, so a value with one of them is quoted.
bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == ':' || c == ',' || c == '+' || c == '=' || c == '@' || c == '%' || c == '~' || c == '-';
}

// The file's text; a missing file reads as empty.
tl::expected<std::string, std::string> read_optional(fs::path const& path) {
  auto text = utils::read_file(path);
  if (text) return std::move(*text);
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  // Other errors must be reported: if an unreadable file passed for empty, set_user() would write
  // it anew without its old lines.
  if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::string();
  return tl::make_unexpected("Could not read " + path.string() + ": " + text.error().message);
}

std::optional<std::string> lookup(std::vector<std::pair<std::string, std::string>> const& pairs,
                                  std::string_view name) {
  // Goes through all pairs so that the last assignment wins: A=1 followed by A=2 gives 2.
  std::optional<std::string> found;
  for (auto const& [k, v] : pairs)
    if (k == name) found = v;
  return found;
}

}  // namespace

// Lines that are no assignment or have an invalid name are skipped without an error. Repeated
// names all stay in the result, in file order, which lookup() relies on.
std::vector<std::pair<std::string, std::string>> parse_env_assignments(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed ends at the text's end; pos then goes one past it and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utils::trim_whitespace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.starts_with("export ")) line = utils::trim_whitespace_start(line.substr(7));
    std::size_t const eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view const name = utils::trim_whitespace(line.substr(0, eq));
    if (!is_valid_name(name)) continue;
    std::string_view raw = utils::trim_whitespace(line.substr(eq + 1));
    std::string value;
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // Between single quotes a backslash is an ordinary character.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash makes the next character literal, so a\"b reads as a"b and \n as a plain n.
        // One at the very end has nothing to escape and is kept.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

// The format has one assignment per line, so a value with a line break would be read back as cut
// off, with its rest taken for another line.
tl::expected<std::string, std::string> env_assignment_line(std::string_view name, std::string_view value) {
  if (!is_valid_name(name)) return tl::make_unexpected("\"" + std::string(name) + "\" is not a variable name");
  if (value.find_first_of("\n\r") != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return tl::make_unexpected(std::string(name) + " holds a line break and cannot be stored");
  std::string line = std::string(name) + "=";
  // An empty value goes on to the quoted form and is written as NAME="".
  if (!value.empty() && std::all_of(value.begin(), value.end(), is_bare_char)) return line + std::string(value);
  line += '"';
  for (char const c : value) {
    // The parser takes these escapes off again: a$b is stored as "a\$b" and read back as a$b.
    if (c == '"' || c == '\\' || c == '$' || c == '`') line += '\\';
    line += c;
  }
  line += '"';
  return line;
}

FileUserEnvStore::FileUserEnvStore(Environment const& env, fs::path machine_file)
    : m_env(env), m_machine_file(std::move(machine_file)) {}

// An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME. With neither there is no
// folder: read() and remove_user() take that as nothing stored, set_user() as an error.
std::optional<fs::path> FileUserEnvStore::user_folder() const {
  if (auto xdg = m_env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg) / "environment.d";
  if (auto home = m_env.get("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "environment.d";
  return std::nullopt;
}

tl::expected<std::optional<std::string>, std::string> FileUserEnvStore::read(EnvScope scope,
                                                                             std::string_view name) const {
  if (scope == EnvScope::Machine) {
    auto text = read_optional(m_machine_file);
    if (!text) return tl::make_unexpected(std::move(text).error());
    return lookup(parse_env_assignments(*text), name);
  }
  auto folder = user_folder();
  if (!folder) return std::optional<std::string>{};
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code forms do not throw; a failure ends the loop and is judged below.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf") files.push_back(it->path());
  }
  // A missing folder only means that the user has set nothing yet.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return tl::make_unexpected("Could not read " + folder->string() + ": " + utils::os_error(ec).message);
  // A directory lists its files in no fixed order. Sorted by name, a later file overrides an
  // earlier one: A=1 in 10-a.conf and A=2 in 20-b.conf give 2.
  std::sort(files.begin(), files.end(),
            [](fs::path const& a, fs::path const& b) { return a.filename() < b.filename(); });
  std::optional<std::string> found;
  for (auto const& file : files) {
    auto text = read_optional(file);
    if (!text) return tl::make_unexpected(std::move(text).error());
    if (auto v = lookup(parse_env_assignments(*text), name)) found = std::move(v);
  }
  return found;
}

tl::expected<void, std::string> FileUserEnvStore::set_user(std::string_view name, std::string_view value) {
  auto folder = user_folder();
  if (!folder) return tl::make_unexpected(std::string("Could not find the user's configuration folder"));
  // Built before any file is touched, so a refused name or value changes nothing on disk.
  auto line = env_assignment_line(name, value);
  if (!line) return tl::make_unexpected(std::move(line).error());
  fs::path const file = *folder / kUserEnvFileName;
  auto text = read_optional(file);
  if (!text) return tl::make_unexpected(std::move(text).error());
  std::string out;
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view const l(text->data() + pos, end - pos);
    pos = end + 1;
    // Each line is parsed alone, so comments, blank lines and other variables can be copied
    // through as they stand.
    auto parsed = parse_env_assignments(l);
    if (!parsed.empty() && parsed.front().first == name) {
      // The new line takes the place of the first match and further matches are dropped; an old
      // one left below would win when the file is read.
      if (!replaced) out += *line + "\n";
      replaced = true;
      continue;
    }
    out.append(l);
    out += '\n';
  }
  if (!replaced) out += *line + "\n";
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return tl::make_unexpected("Could not create " + folder->string() + ": " + utils::os_error(ec).message);
  if (auto w = utils::replace_file(file, out, utils::kSecretFileMode); !w)
    return tl::make_unexpected("Could not write " + file.string() + ": " + w.error().message);
  return {};
}

// True means that this one file lost the name; another .conf file may still set it.
tl::expected<bool, std::string> FileUserEnvStore::remove_user(std::string_view name) {
  auto folder = user_folder();
  if (!folder) return false;
  fs::path const file = *folder / kUserEnvFileName;
  auto text = read_optional(file);
  if (!text) return tl::make_unexpected(std::move(text).error());
  std::string out;
  bool removed = false;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view const l(text->data() + pos, end - pos);
    pos = end + 1;
    auto parsed = parse_env_assignments(l);
    if (!parsed.empty() && parsed.front().first == name) {
      removed = true;
      continue;
    }
    out.append(l);
    out += '\n';
  }
  // Without a match the file is not rewritten, nor created when it was missing.
  if (!removed) return false;
  if (auto w = utils::replace_file(file, out, utils::kSecretFileMode); !w)
    return tl::make_unexpected("Could not write " + file.string() + ": " + w.error().message);
  return true;
}

std::optional<std::string> OverlayEnvironment::get(std::string_view name) const {
  {
    std::lock_guard lock(m_mutex);
    // A removed name is answered here and does not reach the base; the lock is released before the
    // base is asked.
    if (m_removed.find(name) != m_removed.end()) return std::nullopt;
  }
  return m_base.get(name);
}

std::vector<std::pair<std::string, std::string>> OverlayEnvironment::variables() const {
  auto all = m_base.variables();
  std::lock_guard lock(m_mutex);
  // Filters the copy taken from the base, so the base keeps its variables.
  std::erase_if(all, [&](auto const& kv) { return m_removed.find(kv.first) != m_removed.end(); });
  return all;
}

// Hides the name in this view only, whether or not the base has it.
void OverlayEnvironment::remove(std::string_view name) {
  std::lock_guard lock(m_mutex);
  m_removed.emplace(name);
}

}  // namespace qc::platform

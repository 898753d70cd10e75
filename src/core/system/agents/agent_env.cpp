/*
 * Looks up variables and builds paths for the agent integrations from two sources: the persistent
 * store and an overlay over the program's environment. AgentEnvironment owns both, and the free
 * functions take it by const reference and read through it on each call, keeping nothing
 * themselves. read_user_env_var lets the store win over the overlay, while agent_search_path joins
 * both into one PATH, which set_agent_path_env hands to a child process. Blank values count as
 * absent nearly everywhere, so a caller gets either usable text or nothing.
 */
#include "core/system/agents/agent_env.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agents {

namespace fs = std::filesystem;

// The overlay must exist before the store, which is built on it; members are initialised in the
// order of their declaration, so m_process has to stay declared ahead of m_store.
// settings.environment must not be null, since it is dereferenced here.
AgentEnvironment::AgentEnvironment(app::SettingsContext const& settings, fs::path machine_env_file)
    : m_process(std::make_unique<platform::OverlayEnvironment>(*settings.environment)),
      m_store(std::make_unique<platform::FileUserEnvStore>(*m_process, std::move(machine_env_file))),
      m_settings(settings) {
  // The copied settings now read through the overlay as well, so variables hidden there are hidden
  // for them too. The overlay lives on the heap and keeps its address for as long as this object
  // owns it.
  m_settings.environment = m_process.get();
}

tl::expected<fs::path, std::string> user_home_dir(AgentEnvironment const& env) {
  auto home = env.process().get("HOME");
  if (!home) return tl::make_unexpected(std::string("environment variable not found"));
  // The message quotes a lossy copy, so the error text itself stays valid UTF-8.
  if (!utils::is_valid_utf8(*home))
    return tl::make_unexpected(
        fmt::format("environment variable was not valid unicode: \"{}\"", utils::to_utf8_lossy(*home)));
  return fs::path(*home);
}

fs::path expand_home(std::string_view text, fs::path const& home) {
  if (text == "~") return home;
  // The two characters of the prefix are cut off; "~name" has no separator after the tilde and
  // stays as it is. Nothing is trimmed here, unlike in expand_home_absolute.
  if (text.starts_with("~/") || text.starts_with("~\\")) return home / std::string(text.substr(2));
  return fs::path(std::string(text));
}

std::optional<fs::path> expand_home_absolute(fs::path const& home, std::optional<std::string> const& text) {
  if (!text) return std::nullopt;
  std::string_view const t = utils::trim_whitespace(*text);
  if (t.empty()) return std::nullopt;
  if (t == "~") return home;
  if (t.starts_with("~/") || t.starts_with("~\\")) return home / std::string(t.substr(2));
  fs::path p{std::string(t)};
  // A relative path would depend on the current folder, so it is refused: "tools/x" gives nothing,
  // while " ~/x " gives home/x.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::string> non_empty_env_var(AgentEnvironment const& env, std::string_view name) {
  auto v = env.process().get(name);
  if (!v || utils::trim_whitespace(*v).empty()) return std::nullopt;
  return v;
}

// Inserted values go straight to the output and are not scanned again, so a "%" inside one is
// plain text and a variable that refers to itself cannot loop.
std::string expand_stored_value(std::string_view text, NameLookup const& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t const close = text.find('%', i + 1);
    // In "%%HOME%" the first "%" is kept as text and the second one opens the reference to HOME.
    if (close == std::string_view::npos || close == i + 1) {
      out.push_back('%');
      ++i;
      continue;
    }
    std::string_view const name = text.substr(i + 1, close - i - 1);
    if (auto v = lookup(name))
      out += *v;
    else
      out.append(text.substr(i, close - i + 1));
    // Continues after the closing "%" even for an unknown name. With only HOME known, "%X%HOME%"
    // therefore stays unchanged: "%X%" is consumed whole and the last "%" has no partner.
    i = close + 1;
  }
  return out;
}

// Differs from expand_stored_value after an unknown name: only the opening "%" is passed, so its
// closing "%" can open the next reference. With HOME=/home/u, "%X%HOME%" becomes "%X/home/u".
std::string expand_percent_vars(std::string_view text, NameLookup const& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t const close = text.find('%', i + 1);
    if (close != std::string_view::npos && close > i + 1) {
      if (auto v = lookup(text.substr(i + 1, close - i - 1))) {
        out += *v;
        i = close + 1;
        continue;
      }
    }
    out.push_back('%');
    ++i;
  }
  return out;
}

std::optional<std::string> read_user_env_var(AgentEnvironment const& env, std::string_view name) {
  // A failed read and a missing variable both fall through to the program's environment, as does a
  // value that is blank once expanded.
  if (auto stored = env.store().read(platform::EnvScope::User, name); stored && *stored) {
    std::string const expanded =
        expand_stored_value(**stored, [&](std::string_view n) { return env.process().get(n); });
    std::string_view const t = utils::trim_whitespace(expanded);
    if (!t.empty()) return std::string(t);
  }
  auto v = env.process().get(name);
  if (!v) return std::nullopt;
  std::string_view const t = utils::trim_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> merge_search_path(std::vector<std::optional<std::string>> const& sources) {
  std::vector<std::string> entries;
  for (auto const& source : sources) {
    if (!source) continue;
    std::string_view rest = *source;
    while (true) {
      std::size_t const sep = rest.find(':');
      std::string_view const entry = utils::trim_whitespace(rest.substr(0, sep));
      // Linux paths are case-sensitive: only an exact repeat is the same folder.
      if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.emplace_back(entry);
      // Has to come before the next line: npos + 1 wraps to 0, and the same last entry would be
      // read forever.
      if (sep == std::string_view::npos) break;
      rest = rest.substr(sep + 1);
    }
  }
  // Sources that hold only blanks and colons also end here, so the result is never an empty PATH.
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (auto const& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

namespace {
// The value is returned as stored, neither expanded nor trimmed; merge_search_path trims each
// entry later.
std::optional<std::string> stored_path(AgentEnvironment const& env, platform::EnvScope scope) {
  auto v = env.store().read(scope, "PATH");
  if (!v || !*v || utils::trim_whitespace(**v).empty()) return std::nullopt;
  return **v;
}
}  // namespace

std::optional<std::string> agent_search_path(AgentEnvironment const& env) {
  auto machine = stored_path(env, platform::EnvScope::Machine);
  auto user = stored_path(env, platform::EnvScope::User);
  std::optional<std::string> npm;
  if (auto home = env.process().get("HOME"); home && !home->empty()) {
    std::string h = *home;
    while (h.size() > 1 && h.ends_with("/")) h.pop_back();
    npm = h + "/.local/bin";
  }
  // The program's own PATH is left out of this test: alone it gives no result, and
  // set_agent_path_env then leaves that PATH as it is.
  if (!machine && !user && !npm) return std::nullopt;
  // The order is the search order, since merge_search_path keeps the first of equal entries.
  return merge_search_path({machine, user, npm, env.process().get("PATH").value_or("")});
}

void set_agent_path_env(AgentEnvironment const& env, utils::SpawnOptions& options) {
  options.clear_env = true;
  // Overwrites what the caller had put into options.env, so extra variables must be added after
  // this call.
  options.env = env.process().variables();
  if (auto path = agent_search_path(env)) {
    // Removes the inherited PATH first, so the child's list holds a single PATH entry.
    std::erase_if(options.env, [](auto const& kv) { return kv.first == "PATH"; });
    options.env.emplace_back("PATH", *path);
  }
}

}  // namespace qc::agents

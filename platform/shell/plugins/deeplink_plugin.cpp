// The `deep-link` plugin: the URL schemes the program answers (one scheme-handler desktop entry
// naming them all) and the links it was started with.

#include "platform/shell/plugins/desktop_entry.h"
#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qc::shell::plugins {

namespace {

constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

constexpr std::array<CommandSpec, 1> kDeepLinkCommands{{
    CommandSpec{"get_current", RunMode::Sync, {}, "list of texts or null"},
}};

// The first character must be a letter; the rest may also be digits, '+', '-' and '.'. That keeps
// ';' and line breaks out of the MimeType list built from the schemes. The character tests are
// undefined for negative values, hence the unsigned char.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

DeepLinks::DeepLinks(DeepLinkOptions options) : m_options(std::move(options)) {
  auto links = links_in(m_options.start_arguments);
  if (!links.empty()) m_current = std::move(links);
}

tl::expected<void, std::string> DeepLinks::register_scheme(std::string_view scheme) {
  if (!valid_scheme(scheme)) return tl::make_unexpected(fmt::format("invalid URL scheme `{}`", scheme));
  std::vector<std::string> schemes;
  {
    std::lock_guard const lock(m_mutex);
    // Schemes are kept in lower case, so "MyApp" and "myapp" are one; a repeat adds nothing but
    // still rewrites the file.
    if (std::find(m_schemes.begin(), m_schemes.end(), lower(scheme)) == m_schemes.end())
      m_schemes.push_back(lower(scheme));
    schemes = m_schemes;
  }
  auto exec = exec_argument(m_options.executable.native());
  if (!exec) return tl::make_unexpected(exec.error());
  std::string mime;
  // One file names every scheme, so each registration writes the full list: "a" then "b" gives
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (auto const& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // The " %u" is added after exec_argument, which would double its '%'; the launcher puts the link
  // there.
  std::string const text = "[Desktop Entry]\nType=Application\nName=" + entry_string(m_options.name) +
                           "\nExec=" + *exec + " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
  auto written = write_entry(m_options.applications_folder / (m_options.identifier + "-handler.desktop"), text);
  if (!written)
    return tl::make_unexpected(fmt::format("failed to register the URL scheme `{}`: {}", scheme, written.error()));
  // The start links of a scheme registered after the start count too.
  auto links = links_in(m_options.start_arguments);
  // Locked only now, since links_in locks the same mutex. Start links do not replace links that
  // handle_arguments has stored.
  std::lock_guard const lock(m_mutex);
  if (!links.empty() && !m_current) m_current = std::move(links);
  return {};
}

std::vector<std::string> DeepLinks::links_in(std::vector<std::string> const& args) const {
  std::vector<std::string> schemes;
  {
    std::lock_guard const lock(m_mutex);
    schemes = m_schemes;
  }
  std::vector<std::string> links;
  for (auto const& a : args) {
    // The text before the first colon is the scheme, compared in lower case; the argument itself
    // is returned as written. With "myapp" registered, "MyApp:open" is kept and "--size:3" is not.
    auto const colon = a.find(':');
    if (colon == std::string::npos) continue;
    std::string const scheme = lower(std::string_view(a).substr(0, colon));
    if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) links.push_back(a);
  }
  return links;
}

std::vector<std::string> DeepLinks::handle_arguments(App& app, std::vector<std::string> const& args) {
  auto links = links_in(args);
  if (links.empty()) return links;
  {
    // Stored before the event goes out, so a listener that asks for the current links gets the new
    // ones, and unlocked by then, so that question does not block.
    std::lock_guard const lock(m_mutex);
    m_current = links;
  }
  app.events().emit(kNewUrlEvent, Json(links));
  return links;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard const lock(m_mutex);
  return m_current;
}

std::vector<std::string> DeepLinks::schemes() const {
  std::lock_guard const lock(m_mutex);
  return m_schemes;
}

// The get_current handler and the posted function share the object, and the handler reads it
// directly, so it does not depend on the managed state. `app` is captured by reference and must
// still exist when the loop runs that function.
void install_deep_link_plugin(App& app, DeepLinkOptions options) {
  auto links = std::make_shared<DeepLinks>(std::move(options));
  // Managed once the main loop runs: the run step's own states come first. The second start's
  // callback runs on that loop too, so it always finds it.
  app.main_loop().post([&app, links] { (void)app.state().manage<DeepLinks>("DeepLinks", links); });
  auto router = make_router(app, kDeepLinkCommands);
  bind_or_throw(*router, "get_current", Binding::sync([links](Invocation&) {
    auto current = links->current();
    return current ? Answer::value(Json(*current)) : Answer::value();
  }));
  add_plugin(app, "deep-link", std::move(router));
}

}  // namespace qc::shell::plugins

// The `os` plugin: what the page may learn about the operating system.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>

namespace qc::shell::plugins {

namespace {

// The table and the bind calls in install_os_plugin() have to name the same commands:
// bind_or_throw() turns a refused binding into a std::logic_error when the plugin is installed.
// The last text of an entry describes the answer.
constexpr std::array<CommandSpec, 7> kOsCommands{{
    CommandSpec{"platform", RunMode::Sync, {}, "\"linux\""},
    CommandSpec{"os_type", RunMode::Sync, {}, "\"linux\""},
    CommandSpec{"family", RunMode::Sync, {}, "\"unix\""},
    CommandSpec{"arch", RunMode::Sync, {}, "text: the machine's architecture"},
    CommandSpec{"version", RunMode::Sync, {}, "text: the kernel release"},
    CommandSpec{"exe_extension", RunMode::Sync, {}, "\"\""},
    CommandSpec{"locale", RunMode::Sync, {}, "BCP 47 text or null"},
}};

// Maps a few machine names and passes others through unchanged: "arm64" becomes "aarch64", "i686"
// becomes "x86", "x86_64" stays. If uname() fails the result is an empty text.
std::string arch_name() {
  std::string const m = [] {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
  }();
  if (m == "arm64") return "aarch64";
  if (m == "i686" || m == "i586" || m == "i386") return "x86";
  return m;
}

}  // namespace

// POSIX locale text ("de_DE.UTF-8@euro") to a BCP 47 tag ("de-DE"); "C" and "POSIX" are none.
std::optional<std::string> locale_tag(std::string_view posix) {
  // Without '.' or '@' the search gives npos and the whole text is kept. The cut comes before the
  // comparison, so "C.UTF-8" is seen as "C".
  std::string_view v = posix.substr(0, posix.find_first_of(".@"));
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  std::string tag(v);
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

void install_os_plugin(App& app) {
  auto router = make_router(app, kOsCommands);
  bind_or_throw(*router, "platform", Binding::sync([](Invocation&) { return Answer::value("linux"); }));
  bind_or_throw(*router, "os_type", Binding::sync([](Invocation&) { return Answer::value("linux"); }));
  bind_or_throw(*router, "family", Binding::sync([](Invocation&) { return Answer::value("unix"); }));
  bind_or_throw(*router, "exe_extension", Binding::sync([](Invocation&) { return Answer::value(""); }));
  bind_or_throw(*router, "arch", Binding::sync([](Invocation&) { return Answer::value(arch_name()); }));
  bind_or_throw(*router, "version", Binding::sync([](Invocation&) {
    utsname u{};
    if (uname(&u) != 0) return Answer::error_text("the kernel version is unknown");
    return Answer::value(std::string(u.release));
  }));
  bind_or_throw(*router, "locale", Binding::sync([](Invocation&) {
    // The variables in the order the C library weighs them.
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      char const* v = std::getenv(name);
      // A variable that is set but empty counts as unset, and the next one is asked.
      if (v && *v) {
        // The first non-empty variable decides, even when it names no language: LC_ALL=C with
        // LANG=de_DE.UTF-8 answers null, not "de-DE".
        auto tag = locale_tag(v);
        return tag ? Answer::value(*tag) : Answer::value();
      }
    }
    return Answer::value();
  }));
  // This comes last because the router is moved away here; `router` is null afterwards and can
  // take no more bindings.
  add_plugin(app, "os", std::move(router));
}

}  // namespace qc::shell::plugins

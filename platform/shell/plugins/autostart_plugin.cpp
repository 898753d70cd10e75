// The `autostart` plugin: start at login through an XDG autostart entry,
// <autostart folder>/<identifier>.desktop, which starts the program without extra arguments.

#include "platform/shell/plugins/desktop_entry.h"
#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/file.h"
#include "utils/os_error.h"

#include <array>

namespace qc::shell::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::array<CommandSpec, 3> kAutostartCommands{{
    CommandSpec{"enable", RunMode::Async, {}, "null"},
    CommandSpec{"disable", RunMode::Async, {}, "null"},
    CommandSpec{"is_enabled", RunMode::Async, {}, "boolean"},
}};

fs::path entry_of(AutostartOptions const& o) { return o.autostart_folder / (o.identifier + ".desktop"); }

tl::expected<void, std::string> enable(AutostartOptions const& o) {
  // Made first, so that a path which cannot be written returns before an existing entry is
  // touched.
  auto exec = exec_argument(o.executable.native());
  if (!exec) return tl::make_unexpected(exec.error());
  // The name goes through entry_string, but the Exec word does not: exec_argument has already
  // doubled its backslashes, and a second pass would double them again. The whole file is
  // replaced, so a Hidden=true set earlier is gone.
  std::string const text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_string(o.name) +
                           "\nExec=" + *exec +
                           "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_entry(entry_of(o), text);
}

tl::expected<void, std::string> disable(AutostartOptions const& o) {
  std::error_code ec;
  // remove() reports no error for a file that is not there, so disabling twice succeeds.
  fs::remove(entry_of(o), ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  return {};
}

// Enabled while the entry exists and neither hides itself nor is switched off.
tl::expected<bool, std::string> is_enabled(AutostartOptions const& o) {
  std::error_code ec;
  // A missing entry leaves `ec` clear and means off; `ec` is set when the state could not be read,
  // such as in a folder without access.
  if (!fs::exists(entry_of(o), ec)) {
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
    return false;
  }
  auto text = utils::read_file(entry_of(o));
  if (!text) return tl::make_unexpected(text.error().message);
  // Each pattern starts with a line break so that it matches at a line's start only, and the break
  // put before the text lets the first line match too. "NotHidden=true", for example, does not
  // count.
  for (std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"})
    if (("\n" + *text).find(off) != std::string::npos) return false;
  return true;
}

}  // namespace

void install_autostart_plugin(App& app, AutostartOptions options) {
  auto router = make_router(app, kAutostartCommands);
  // Each handler holds its own copy of the options, as it runs after this function has returned.
  bind_or_throw(*router, "enable", Binding::blocking([options](Invocation&) {
    if (auto done = enable(options); !done) return Answer::error_text("failed to enable autostart: " + done.error());
    return Answer::value();
  }));
  bind_or_throw(*router, "disable", Binding::blocking([options](Invocation&) {
    if (auto done = disable(options); !done) return Answer::error_text("failed to disable autostart: " + done.error());
    return Answer::value();
  }));
  bind_or_throw(*router, "is_enabled", Binding::blocking([options](Invocation&) {
    auto on = is_enabled(options);
    if (!on) return Answer::error_text("failed to read the autostart entry: " + on.error());
    return Answer::value(*on);
  }));
  add_plugin(app, "autostart", std::move(router));
}

}  // namespace qc::shell::plugins

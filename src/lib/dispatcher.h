#pragma once

// The application command dispatcher: routes every application command call by its exact name
// to the handler bound to its row of the command table, reads the row's arguments in order with
// the standard argument errors, runs synchronous rows inline on the calling (main) thread and
// asynchronous ones as detached tasks of the run time, and answers each call exactly once.
//
// Each subsystem binds its rows from one binding file, src/lib/commands/<family>.cpp, whose
// register_<family>_commands() decodes typed arguments, calls the module's plain function and
// encodes the result:
//
//   void register_threads_commands(Dispatcher& d, CommandServices const& services) {
//     d.bind("list_threads", shell::Binding::blocking([&services](shell::Invocation&) {
//       ...
//     }));
//   }
//
// A row without a handler is not routed: its name gets the shell's not-found error, as any
// unknown name does.

#include "lib/command_table.h"
#include "platform/shell/app.h"
#include "platform/shell/command.h"

#include <string>
#include <string_view>
#include <vector>

namespace qc::lib {

class Dispatcher {
 public:
  explicit Dispatcher(shell::App& app);

  // Binds a handler to a row. A name that is no row, a second binding, or a handler that does not
  // fit the row's run mode is a wiring mistake: it is logged and ends the program.
  void bind(std::string_view name, shell::Binding binding);

  // Routes one call (see shell::CommandRouter::route): false, call untouched, for a name that is
  // not a row with a handler.
  bool dispatch_command(shell::CommandCall&& call);

  // Installs dispatch_command as the application's command routine.
  void attach();

  [[nodiscard]] bool is_bound(std::string_view name) const { return m_router.is_bound(name); }
  // Names of the bound rows, in table order.
  [[nodiscard]] std::vector<std::string_view> bound_names() const;
  [[nodiscard]] shell::App& app() const { return m_app; }

 private:
  shell::App& m_app;
  shell::CommandRouter m_router;
};

}  // namespace qc::lib

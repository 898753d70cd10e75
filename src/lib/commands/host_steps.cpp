#include "lib/commands/host_steps.h"

#include "core/host_steps/host_steps.h"
#include "core/host_steps/restart.h"
#include "core/quorix_core/link.h"
#include "lib/commands/commands_internal.h"
#include "utils/clock.h"

namespace qc::lib {

void register_host_steps_commands(Dispatcher& d) {
  // The one elevation prompt of an environment operation that waits for a privileged step: the
  // step runs through pkexec and its outcome goes back to the core. The prompt and the step
  // block, so the command runs on the blocking pool; the steps in progress are process-wide.
  d.bind("quorix_core_run_host_step", Binding::blocking([](Invocation& inv) {
           static host_steps::PkexecElevator elevator;
           static host_steps::HostSteps steps(elevator, utils::real_clock());
           auto link = inv.state<quorix_core::CoreLinkState>();
           auto answer = steps.run_host_step(*link, inv.text("operationId"));
           if (!answer) return Answer::error(quorix_core::to_json(answer.error()));
           return Answer::value(std::move(*answer));
         }));
  // A session step the front end asks for after a host step: "restart" restarts the machine.
  d.bind("quorix_core_finish_session_step", Binding::blocking([](Invocation& inv) {
           host_steps::SystemctlRestarter restarter;
           auto done = host_steps::finish_session_step(inv.text("action"), restarter);
           if (!done) return Answer::error_text(done.error());
           return Answer::value();
         }));
}

}  // namespace qc::lib

#include "lib/commands/chat_exec.h"

#include "core/app/commands.h"
#include "core/chat_exec/runner.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"
#include "platform/known_folders/known_folders.h"

namespace qc::lib {

namespace {

chat_exec::ChatExecContext context_of(CommandServices const& services) {
  chat_exec::ChatExecContext context;
  context.host = services.settings.environment;
  auto exe = platform::resource_dir();
  if (exe) context.executable_folder = *exe;
  context.resource_folder = services.resource_folder ? services.resource_folder : context.executable_folder;
  context.data_folder = [&settings = services.settings] { return app::get_velmo_data_folder_path(settings); };
  return context;
}

}  // namespace

void register_chat_exec_commands(Dispatcher& d, CommandServices const& services) {
  // The first status or run computes the snapshot (with the sandbox probe) and waits for it, so
  // both run on the blocking pool.
  d.bind("chat_exec_status", Binding::blocking([&services](Invocation& inv) {
           auto state = inv.state<state::ChatExecState>();
           return Answer::value(chat_exec::chat_exec_status(*state, context_of(services)));
         }));
  // Runs a code block of a thread's message in the thread's work folder; answers when it ends.
  d.bind("chat_exec_run",
         Binding::blocking([&services](Invocation& inv) {
           auto state = inv.state<state::ChatExecState>();
           auto result = chat_exec::chat_exec_run(*state, context_of(services),
                                                  *inv.record<chat_exec::ChatExecRequest>("request"));
           if (!result) return Answer::error_text(std::move(result).error());
           return Answer::value(chat_exec::chat_exec_result_json(*result));
         }).decode("request", shell::record_decoder<chat_exec::ChatExecRequest>([](shell::Json const& j) {
                     return chat_exec::read_chat_exec_request(j);
                   })));
  // Only signals the run; the run answers its own call with `cancelled` set.
  d.bind("chat_exec_cancel", Binding::sync([](Invocation& inv) {
           return Answer::value(chat_exec::chat_exec_cancel(*inv.state<state::ChatExecState>(), inv.text("callId")));
         }));
}

}  // namespace qc::lib

#include "lib/commands/telemetry.h"

#include "core/telemetry/telemetry.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

void register_telemetry_commands(Dispatcher& d) {
  // The front end restores the user's choice at every start (nothing is stored here) and sends
  // it again whenever the privacy setting changes.
  d.bind("set_telemetry_consent", Binding::sync([](Invocation& inv) {
           telemetry::process_telemetry().set_telemetry_consent(inv.boolean("enabled"));
           return Answer::value();
         }));
  d.bind("set_telemetry_context", Binding::sync([](Invocation& inv) {
           telemetry::process_telemetry().set_telemetry_context(inv.text_map("tags"));
           return Answer::value();
         }));
  d.bind("set_telemetry_user", Binding::sync([](Invocation& inv) {
           telemetry::process_telemetry().set_telemetry_user(inv.text("id"));
           return Answer::value();
         }));
}

}  // namespace qc::lib

#include "lib/commands/sign_in.h"

#include "core/quorix_core/link.h"
#include "core/sign_in/sign_in.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

// The link when it is managed state (the commands take no state argument).
std::shared_ptr<quorix_core::CoreLinkState> link_of(Invocation& inv) {
  return inv.app().state().try_get<quorix_core::CoreLinkState>();
}

Answer answer(tl::expected<nlohmann::ordered_json, std::string> r) {
  if (!r) return Answer::error_text(std::move(r.error()));
  return Answer::value(std::move(*r));
}

}  // namespace

void register_sign_in_commands(Dispatcher& d) {
  // Each command waits for the core (the sign-in for the browser, up to the control time-out),
  // so each runs on the blocking pool. Failures are plain texts.
  d.bind("chatgpt_status", Binding::blocking([](Invocation& inv) {
           auto link = link_of(inv);
           return answer(sign_in::chatgpt_status(link.get()));
         }));
  d.bind("chatgpt_login", Binding::blocking([](Invocation& inv) {
           static sign_in::XdgUrlOpener opener;
           auto link = link_of(inv);
           return answer(sign_in::chatgpt_login(link.get(), opener));
         }));
  d.bind("chatgpt_cancel_login", Binding::blocking([](Invocation& inv) {
           auto link = link_of(inv);
           auto done = sign_in::chatgpt_cancel_login(link.get());
           if (!done) return Answer::error_text(std::move(done.error()));
           return Answer::value();
         }));
  d.bind("chatgpt_logout", Binding::blocking([](Invocation& inv) {
           auto link = link_of(inv);
           return answer(sign_in::chatgpt_logout(link.get()));
         }));
  d.bind("chatgpt_models", Binding::blocking([](Invocation& inv) {
           auto link = link_of(inv);
           return answer(sign_in::chatgpt_models(link.get()));
         }));
}

}  // namespace qc::lib

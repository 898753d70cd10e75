#include "lib/commands/server.h"

#include "core/server/commands.h"
#include "core/server/remote_provider_commands.h"
#include "core/server/request_inspector.h"
#include "core/state/app_state.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

constexpr std::string_view kStateNotReady = "The application state is not ready.";

// The link (absent until the setup step registers it) and the application state.
std::optional<server::ServerContext> context_of(Invocation const& inv) {
  auto app_state = inv.app().state().try_get<state::AppState>();
  if (!app_state) return std::nullopt;
  return server::ServerContext{inv.app().state().try_get<quorix_core::CoreLinkState>(), std::move(app_state)};
}

Answer done(tl::expected<void, std::string> const& r) { return r ? Answer::value() : Answer::error_text(r.error()); }

shell::RecordDecoder start_config_decoder() {
  return shell::record_decoder<server::StartServerConfig>(
      [](shell::Json const& j) { return server::read_start_server_config(j); });
}

shell::RecordDecoder provider_request_decoder() {
  return shell::record_decoder<server::RegisterProviderRequest>(
      [](shell::Json const& j) { return server::read_register_provider_request(j); });
}

shell::RecordDecoder selection_list_decoder() {
  return shell::record_decoder<std::vector<server::ServedModelSelection>>(
      [](shell::Json const& j) -> tl::expected<std::vector<server::ServedModelSelection>, std::string> {
        std::vector<server::ServedModelSelection> out;
        for (shell::Json const& e : j) {
          auto s = server::read_served_model_selection(e);
          if (!s) return tl::make_unexpected(s.error());
          out.push_back(std::move(*s));
        }
        return out;
      });
}

}  // namespace

void register_server_commands(Dispatcher& d) {
  // Whether the core's local API server runs. Waits on the core (and may start it), so it runs
  // on the blocking pool like the other server commands.
  d.bind("get_server_status", Binding::blocking([](Invocation& inv) {
           auto ctx = context_of(inv);
           if (!ctx) return Answer::error_text(std::string(kStateNotReady));
           auto running = server::get_server_status(*ctx);
           return running ? Answer::value(*running) : Answer::error_text(running.error());
         }));
  // Starts the core's server with the remembered providers and selection; answers the port it
  // bound (another one when the asked port is taken).
  d.bind("start_server", Binding::blocking([](Invocation& inv) {
                           auto ctx = context_of(inv);
                           if (!ctx) return Answer::error_text(std::string(kStateNotReady));
                           auto port = server::start_server(*ctx, *inv.record<server::StartServerConfig>("config"));
                           return port ? Answer::value(*port) : Answer::error_text(port.error());
                         }).decode("config", start_config_decoder()));
  d.bind("stop_server", Binding::blocking([](Invocation& inv) {
           auto ctx = context_of(inv);
           if (!ctx) return Answer::error_text(std::string(kStateNotReady));
           return done(server::stop_server(*ctx));
         }));

  // The inspector's store, for the API screens.
  d.bind("get_api_request_log", Binding::sync([](Invocation& inv) {
           auto store = inv.state<state::AppState>()->member<server::ApiRequestStore>();
           return Answer::value(server::api_request_log_snapshot(*store));
         }));
  d.bind("clear_api_request_log", Binding::sync([](Invocation& inv) {
           server::clear_api_request_log(*inv.state<state::AppState>()->member<server::ApiRequestStore>());
           return Answer::value();
         }));
  // An API screen opens (true) or closes (false); answers before the core is told.
  d.bind("set_api_inspector_enabled", Binding::sync([](Invocation& inv) {
           auto store = inv.state<state::AppState>()->member<server::ApiRequestStore>();
           server::change_watchers(*store, inv.boolean("enabled"));
           server::tell_core_inspector_state(store, inv.app().state().try_get<quorix_core::CoreLinkState>());
           return Answer::value();
         }));

  // One remote provider for the core's API server; remembered once the core took it.
  d.bind("register_provider_config",
         Binding::blocking([](Invocation& inv) {
           server::ServerContext ctx{inv.app().state().try_get<quorix_core::CoreLinkState>(),
                                     inv.state<state::AppState>()};
           return done(server::register_provider_config(ctx, *inv.record<server::RegisterProviderRequest>("request")));
         }).decode("request", provider_request_decoder()));
  d.bind("unregister_provider_config", Binding::blocking([](Invocation& inv) {
           server::ServerContext ctx{inv.app().state().try_get<quorix_core::CoreLinkState>(),
                                     inv.state<state::AppState>()};
           return done(server::unregister_provider_config(ctx, inv.text("provider")));
         }));
  // The models the API server serves; remembered even while the core is not running.
  d.bind("set_server_model_selection", Binding::blocking([](Invocation& inv) {
                                         server::ServerContext ctx{
                                             inv.app().state().try_get<quorix_core::CoreLinkState>(),
                                             inv.state<state::AppState>()};
                                         return done(server::set_server_model_selection(
                                             ctx, *inv.record<std::vector<server::ServedModelSelection>>("models")));
                                       }).decode("models", selection_list_decoder()));
}

void install_server_hooks(shell::App& app, std::shared_ptr<quorix_core::CoreLinkState> const& link) {
  auto app_state = app.state().try_get<state::AppState>();
  if (!link || !app_state) return;
  // The hooks live in the link, so they hold it weakly.
  std::weak_ptr<quorix_core::CoreLinkState> weak = link;
  auto store = app_state->member<server::ApiRequestStore>();

  server::EventEmitter emitter = [weak](std::string_view name,
                                        nlohmann::ordered_json const& payload) -> tl::expected<void, std::string> {
    auto l = weak.lock();
    if (!l || !l->services().emit) return tl::make_unexpected(std::string("the core link is gone"));
    return l->services().emit(name, payload);
  };
  link->hooks.api_request = [store, emitter](quorix_core::Json const& payload) {
    server::handle_api_request_event(*store, emitter, payload);
  };
  link->hooks.tell_core_inspector_state = [store, weak] {
    if (auto l = weak.lock()) server::tell_core_inspector_state(store, l);
  };
  // The restore waits on the core under the lifecycle lock: it goes to the blocking pool.
  link->hooks.restore_public_api = [&app, weak, app_state](std::uint64_t generation) {
    app.spawn_blocking([weak, app_state, generation] {
      if (auto l = weak.lock()) server::restore_public_api(server::ServerContext{l, app_state}, generation);
    });
  };
}

}  // namespace qc::lib

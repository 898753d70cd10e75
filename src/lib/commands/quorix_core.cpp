#include "lib/commands/quorix_core.h"

#include "core/filesystem/model_roots.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/relay.h"
#include "core/quorix_core/telemetry.h"
#include "core/sessions/mirror.h"
#include "core/state/app_state.h"
#include "core/telemetry/telemetry.h"
#include "lib/commands/commands_internal.h"
#include "lib/commands/server.h"
#include "platform/known_folders/known_folders.h"
#include "utils/log.h"

namespace qc::lib {

namespace {

// The telemetry commands' pushes reach the core through the link, as tasks of their own.
class LinkTelemetryPush final : public telemetry::CoreTelemetryPush {
 public:
  explicit LinkTelemetryPush(std::weak_ptr<quorix_core::CoreLinkState> link) : m_link(std::move(link)) {}
  void push_core_telemetry(nlohmann::ordered_json state) override {
    auto link = m_link.lock();
    if (!link) return;
    link->spawn([weak = m_link, state = quorix_core::Json(std::move(state))] {
      if (auto l = weak.lock()) quorix_core::push_telemetry_state(*l, state);
    });
  }

 private:
  std::weak_ptr<quorix_core::CoreLinkState> m_link;
};

class AppCoreLinkExit final : public CoreLinkExit {
 public:
  explicit AppCoreLinkExit(shell::App& app) : m_app(app) {}
  void clear_keep_alive_flags() override {
    // Looked up at exit: the setup step registers the link after this object was made.
    if (auto link = m_app.state().try_get<quorix_core::CoreLinkState>()) {
      link->link_active.store(false);
      link->public_api_started.store(false);
    }
  }
  void shutdown_core_link(shell::App& app) override {
    if (auto link = app.state().try_get<quorix_core::CoreLinkState>()) quorix_core::shutdown_core_link(*link);
  }

 private:
  shell::App& m_app;  // owns the link through its managed state; outlives this object
};

}  // namespace

void register_quorix_core_commands(Dispatcher& d) {
  // The link's state for the front end's core panel; starts nothing, never an error. The
  // supervisor's lock may be held by an attach in progress, so it waits on the blocking pool.
  d.bind("quorix_core_status", Binding::blocking([](Invocation& inv) {
           auto link = inv.state<quorix_core::CoreLinkState>();
           return Answer::value(quorix_core::quorix_core_status(*link));
         }));
  // The front end's way to any control route without a command of its own (model loads,
  // installs, embeddings): one request through the command path, the core's answer or its
  // CoreError unchanged. A load may take as long as it needs, so it waits on the blocking pool.
  d.bind("quorix_core_call", Binding::blocking([](Invocation& inv) {
           auto link = inv.state<quorix_core::CoreLinkState>();
           shell::Json const& body = inv.json("body");
           std::optional<quorix_core::Json> sent;
           if (!body.is_null()) sent = quorix_core::Json(body);
           auto answer = quorix_core::core_client_for_command(*link, inv.text("method"), inv.text("path"), sent);
           if (!answer) return Answer::error(quorix_core::to_json(answer.error()));
           return Answer::value(quorix_core::OrderedJson(std::move(*answer)));
         }));
  // A fresh snapshot of the core (attaching or launching it when needed), which also refreshes
  // the session mirror.
  d.bind("quorix_core_snapshot", Binding::blocking([](Invocation& inv) {
           auto link = inv.state<quorix_core::CoreLinkState>();
           auto snapshot = quorix_core::quorix_core_snapshot(*link);
           if (!snapshot) return Answer::error(quorix_core::to_json(snapshot.error()));
           return Answer::value(std::move(*snapshot));
         }));
}

namespace {

// The model roots' request to the core: a GET through the link, which attaches to the core when
// needed. Holds the link weakly: the link's state outlives every command that asks.
class LinkControlGet final : public filesystem::CoreControlGet {
 public:
  explicit LinkControlGet(std::weak_ptr<quorix_core::CoreLinkState> link) : m_link(std::move(link)) {}

  tl::expected<nlohmann::json, filesystem::CoreErrorRecord> get(std::string_view route) override {
    auto link = m_link.lock();
    if (!link) return tl::make_unexpected(record(quorix_core::link_inactive_error()));
    auto answer = quorix_core::core_client_for_command(*link, "GET", route, std::nullopt);
    if (!answer) return tl::make_unexpected(record(answer.error()));
    return nlohmann::json(*answer);
  }

 private:
  static filesystem::CoreErrorRecord record(quorix_core::CoreError const& e) {
    filesystem::CoreErrorRecord r{e.code, e.message, std::nullopt, e.timed_out};
    if (e.details) {
      auto parsed = nlohmann::json::parse(*e.details, nullptr, false);
      r.details = parsed.is_discarded() ? nlohmann::json(*e.details) : std::move(parsed);
    }
    return r;
  }

  std::weak_ptr<quorix_core::CoreLinkState> m_link;
};

}  // namespace

void start_core_link(shell::App& app, std::filesystem::path const& data_folder,
                     std::optional<std::filesystem::path> const& resource_folder) {
  if (app.state().try_get<quorix_core::CoreLinkState>()) return;
  auto app_state = app.state().try_get<state::AppState>();
  if (!app_state) return;

  auto telemetry = std::make_shared<quorix_core::TelemetrySource>();
  telemetry->set([] { return quorix_core::Json(telemetry::process_telemetry().core_telemetry_state()); });

  quorix_core::SupervisorConfig config;
  config.data_folder = data_folder;
  if (resource_folder) {
    config.resource_folder = *resource_folder;
  } else if (auto folder = platform::resource_dir()) {
    config.resource_folder = *folder;
  }
  config.engine = std::make_shared<http::Engine>();
  config.telemetry_switch = [telemetry] { return telemetry->telemetry_switch(); };
  auto supervisor = std::make_shared<quorix_core::CoreSupervisor>(std::move(config));

  quorix_core::LinkServices services;
  services.emit = [&app](std::string_view name,
                         quorix_core::OrderedJson const& payload) -> tl::expected<void, std::string> {
    app.events().emit(name, payload);
    return {};
  };
  services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };

  auto link = std::make_shared<quorix_core::CoreLinkState>(
      std::move(supervisor), sessions::sessions_registry(*app_state), std::move(services), telemetry);
  if (!app.state().manage(std::string(quorix_core::kLinkStateName), link)) return;
  (void)app.state().manage<filesystem::CoreControlGet>("CoreControlGet", std::make_shared<LinkControlGet>(link));
  telemetry::process_telemetry().set_core_push(std::make_shared<LinkTelemetryPush>(link));
  install_server_hooks(app, link);
  quorix_core::spawn_core_relay(*link);
}

std::unique_ptr<CoreLinkExit> make_core_link_exit(shell::App& app) { return std::make_unique<AppCoreLinkExit>(app); }

}  // namespace qc::lib

#pragma once

// Telemetry consent and context: the user's consent, a user id and tags that the front end sets
// through set_telemetry_consent, set_telemetry_user and set_telemetry_context, the error-report
// client's scope they are copied to, and the state pushed to the core process whenever it
// changes (CoreTelemetryState), so that the core reports only when the host may.
//
// The consent starts on and is not stored anywhere: the front end sets it again at every start.
// While it is off the error-report hooks (hooks.h) drop every event and breadcrumb.
//
// One Telemetry object serves the process (process_telemetry()); tests build their own. The two
// flags are lock-free; the context has its own lock, which is never held while calling out
// (to the scope or the core push).

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::telemetry {

// Tells the core process the current telemetry state (PUT /telemetry on the control API). The
// core-process link implements it; a push must not block its caller (it runs as a task of its
// own) and reports nothing back.
class CoreTelemetryPush {
 public:
  virtual ~CoreTelemetryPush() = default;
  virtual void push_core_telemetry(nlohmann::ordered_json state) = 0;
};

// The error-report client's current scope, as the commands change it.
class ReportScope {
 public:
  virtual ~ReportScope() = default;
  virtual void set_tag(std::string_view key, std::string_view value) = 0;
  // The scope's user becomes one with only this id.
  virtual void set_user_id(std::string_view id) = 0;
};

struct TelemetryContext {
  std::optional<std::string> user_id;
  std::map<std::string, std::string> tags;
};

class Telemetry {
 public:
  Telemetry() = default;
  Telemetry(Telemetry const&) = delete;
  Telemetry& operator=(Telemetry const&) = delete;

  // The user's consent; on until set_telemetry_consent says otherwise.
  [[nodiscard]] bool consent() const { return m_consent.load(std::memory_order_relaxed); }
  // Set once the program entry has started the error-report client.
  [[nodiscard]] bool client_started() const { return m_client_started.load(std::memory_order_relaxed); }
  void mark_client_started() { m_client_started.store(true, std::memory_order_relaxed); }
  // The core may report: consent given and a client running here. The core is launched with
  // "--telemetry on" only while this holds.
  [[nodiscard]] bool core_telemetry_enabled() const { return consent() && client_started(); }

  [[nodiscard]] TelemetryContext context() const;

  // Where sync_telemetry_state sends the state; none: nowhere.
  void set_core_push(std::shared_ptr<CoreTelemetryPush> push);
  // The running error-report client's scope; none: no client bound.
  void bind_scope(std::shared_ptr<ReportScope> scope);

  // CoreTelemetryState: {enabled, user_id (or null), tags}, in this order.
  [[nodiscard]] nlohmann::ordered_json core_telemetry_state() const;
  // Builds the state and hands it to the core push, without waiting. Called by the three
  // commands and by the core-process link each time it relays the core's snapshot event.
  void sync_telemetry_state();

  // set_telemetry_consent.
  void set_telemetry_consent(bool enabled);
  // set_telemetry_context: the context's tags become `tags`; each of them is also set on the
  // bound scope (tags already there and not given stay there).
  void set_telemetry_context(std::map<std::string, std::string> tags);
  // set_telemetry_user: an empty id does nothing at all.
  void set_telemetry_user(std::string_view id);

 private:
  std::shared_ptr<CoreTelemetryPush> push() const;
  std::shared_ptr<ReportScope> scope() const;

  std::atomic<bool> m_consent{true};
  std::atomic<bool> m_client_started{false};
  mutable std::mutex m_context_mutex;
  TelemetryContext m_context;  // guarded by m_context_mutex
  mutable std::mutex m_links_mutex;
  std::shared_ptr<CoreTelemetryPush> m_push;  // guarded by m_links_mutex
  std::shared_ptr<ReportScope> m_scope;       // guarded by m_links_mutex
};

// The process's telemetry state.
[[nodiscard]] Telemetry& process_telemetry();

}  // namespace qc::telemetry

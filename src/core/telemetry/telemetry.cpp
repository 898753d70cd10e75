/*
 * Holds the consent, user and tags, and passes changes on. Each setter stores its value first,
 * then updates the bound scope if the value belongs there, and finally pushes a freshly built
 * state. Context and links have separate locks, held only to copy or replace values.
 */
#include "core/telemetry/telemetry.h"

#include <utility>

namespace qc::telemetry {

TelemetryContext Telemetry::context() const {
  std::lock_guard const lock(m_context_mutex);
  return m_context;
}

void Telemetry::set_core_push(std::shared_ptr<CoreTelemetryPush> push) {
  std::lock_guard const lock(m_links_mutex);
  m_push = std::move(push);
}

void Telemetry::bind_scope(std::shared_ptr<ReportScope> scope) {
  std::lock_guard const lock(m_links_mutex);
  m_scope = std::move(scope);
}

std::shared_ptr<CoreTelemetryPush> Telemetry::push() const {
  std::lock_guard const lock(m_links_mutex);
  return m_push;
}

std::shared_ptr<ReportScope> Telemetry::scope() const {
  std::lock_guard const lock(m_links_mutex);
  return m_scope;
}

nlohmann::ordered_json Telemetry::core_telemetry_state() const {
  TelemetryContext const copy = context();
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["enabled"] = core_telemetry_enabled();
  state["user_id"] = copy.user_id ? nlohmann::ordered_json(*copy.user_id) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (auto const& [key, value] : copy.tags) tags[key] = value;
  state["tags"] = std::move(tags);
  return state;
}

void Telemetry::sync_telemetry_state() {
  nlohmann::ordered_json state = core_telemetry_state();
  // push() returns its own shared_ptr, so the target stays alive during the call even if
  // set_core_push replaces it meanwhile.
  if (auto target = push()) target->push_core_telemetry(std::move(state));
}

void Telemetry::set_telemetry_consent(bool enabled) {
  m_consent.store(enabled, std::memory_order_relaxed);
  sync_telemetry_state();
}

void Telemetry::set_telemetry_context(std::map<std::string, std::string> tags) {
  {
    // This block must end before sync_telemetry_state, which locks the same non-recursive mutex
    // through context() and would deadlock.
    std::lock_guard const lock(m_context_mutex);
    m_context.tags = tags;
  }
  if (auto bound = scope())
    for (auto const& [key, value] : tags) bound->set_tag(key, value);
  sync_telemetry_state();
}

void Telemetry::set_telemetry_user(std::string_view id) {
  if (id.empty()) return;
  {
    std::lock_guard const lock(m_context_mutex);
    m_context.user_id = std::string(id);
  }
  if (auto bound = scope()) bound->set_user_id(id);
  sync_telemetry_state();
}

Telemetry& process_telemetry() {
  // Built on first use; C++ makes that initialisation thread-safe.
  static Telemetry instance;
  return instance;
}

}  // namespace qc::telemetry

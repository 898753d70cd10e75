/*
 * Keeps the managed objects in one vector and answers each lookup by walking it under the mutex.
 * Results are copies that share ownership, so callers go on using them after the lock is released.
 */
#include "platform/shell/state_registry.h"

namespace qc::shell {

bool StateRegistry::add(std::string name, std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard const lock(m_mutex);
  // The check and the append share one lock, so two threads cannot both register the same type or
  // name.
  for (Entry const& e : m_entries)
    if (e.type == type || e.name == name) return false;
  m_entries.push_back(Entry{std::move(name), type, std::move(object)});
  return true;
}

std::shared_ptr<void> StateRegistry::find_type(std::type_index type) const {
  std::lock_guard const lock(m_mutex);
  for (Entry const& e : m_entries)
    if (e.type == type) return e.object;
  return nullptr;
}

std::optional<StateRef> StateRegistry::find(std::string_view name) const {
  std::lock_guard const lock(m_mutex);
  for (Entry const& e : m_entries)
    if (e.name == name) return StateRef{e.type, e.object};
  return std::nullopt;
}

std::vector<std::string> StateRegistry::names() const {
  std::lock_guard const lock(m_mutex);
  std::vector<std::string> out;
  for (Entry const& e : m_entries) out.push_back(e.name);
  return out;
}

}  // namespace qc::shell

/*
 * Keeps one map of sessions, keyed by model id, in step with snapshots and session events, and
 * answers lookups with copies taken from it. Each registry method locks m_mutex itself,
 * exclusively to write and shared to read, so none may be called by code that already holds it.
 * Generation numbers decide which snapshot or detach may change the map. The free functions at the
 * end go through the registry's public calls and therefore lock once per call, not once for their
 * whole answer.
 */
#include "core/sessions/mirror.h"

#include <mutex>

namespace qc::sessions {

bool CoreSessionRegistry::replace_from_snapshot(std::uint64_t generation, std::string instance_id,
                                                Json const& snapshot) {
  // Decoded before the lock is taken: readers never wait on the decoding.
  std::map<std::string, CoreSession, std::less<>> sessions;
  // A snapshot that is not an object yields no sessions but still goes on to bind the mirror and
  // replace what it held.
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("sessions"); it != snapshot.end() && it->is_array()) {
      for (Json const& entry : *it) {
        auto session = read_core_session(entry);
        if (!session) continue;
        // The key is a copy because the stored session keeps its own model_id, which lookups hand
        // out.
        std::string key = session->model_id;
        sessions.insert_or_assign(std::move(key), std::move(*session));
      }
    }
  }
  std::unique_lock lock(m_mutex);
  // Returns before any member changes. With 5 held, 4 is refused while 5 and 6 replace; an unbound
  // mirror takes any number.
  if (m_generation && *m_generation > generation) return false;
  m_generation = generation;
  m_instance_id = std::move(instance_id);
  m_sessions = std::move(sessions);
  m_updated_at = std::chrono::system_clock::now();
  return true;
}

bool CoreSessionRegistry::clear_on_detach(std::uint64_t generation) {
  std::unique_lock lock(m_mutex);
  // An empty optional is unequal to every number, so an unbound mirror also leaves here.
  if (m_generation != generation) return false;
  m_generation.reset();
  m_instance_id.clear();
  m_sessions.clear();
  m_updated_at = std::chrono::system_clock::now();
  return true;
}

void CoreSessionRegistry::upsert_session(CoreSession session) {
  std::unique_lock lock(m_mutex);
  std::string key = session.model_id;
  m_sessions.insert_or_assign(std::move(key), std::move(session));
}

void CoreSessionRegistry::remove_session(std::string_view model_id) {
  std::unique_lock lock(m_mutex);
  // The transparent comparator lets find take the string_view without building a string.
  if (auto it = m_sessions.find(model_id); it != m_sessions.end()) m_sessions.erase(it);
}

bool CoreSessionRegistry::upsert_session_if_bound(CoreSession session) {
  std::optional<std::uint64_t> seen;
  {
    std::shared_lock lock(m_mutex);
    seen = m_generation;
  }
  if (!seen) return false;
  std::unique_lock lock(m_mutex);
  // The shared lock cannot be upgraded, so a detach or a newer snapshot may have come in between.
  // If 5 was seen and 6 is bound now, the event is dropped.
  if (m_generation != seen) return false;
  std::string key = session.model_id;
  m_sessions.insert_or_assign(std::move(key), std::move(session));
  return true;
}

bool CoreSessionRegistry::remove_session_if_bound(std::string_view model_id) {
  std::optional<std::uint64_t> seen;
  {
    std::shared_lock lock(m_mutex);
    seen = m_generation;
  }
  if (!seen) return false;
  std::unique_lock lock(m_mutex);
  if (m_generation != seen) return false;
  // An absent id still answers true: the result tells that the mirror was bound, not that
  // something was erased.
  if (auto it = m_sessions.find(model_id); it != m_sessions.end()) m_sessions.erase(it);
  return true;
}

std::optional<std::uint64_t> CoreSessionRegistry::generation() const {
  std::shared_lock lock(m_mutex);
  return m_generation;
}

std::string CoreSessionRegistry::instance_id() const {
  std::shared_lock lock(m_mutex);
  return m_instance_id;
}

std::chrono::system_clock::time_point CoreSessionRegistry::updated_at() const {
  std::shared_lock lock(m_mutex);
  return m_updated_at;
}

std::vector<CoreSession> CoreSessionRegistry::sessions() const {
  std::shared_lock lock(m_mutex);
  std::vector<CoreSession> out;
  out.reserve(m_sessions.size());
  for (auto const& [id, s] : m_sessions) out.push_back(s);
  return out;
}

std::vector<CoreSession> CoreSessionRegistry::collect(std::string_view provider) const {
  std::shared_lock lock(m_mutex);
  std::vector<CoreSession> out;
  // The map is ordered by model id in byte order already.
  for (auto const& [id, s] : m_sessions)
    if (s.provider == provider) out.push_back(s);
  return out;
}

std::optional<CoreSession> CoreSessionRegistry::find(std::string_view provider, std::string_view model_id) const {
  std::shared_lock lock(m_mutex);
  // Points into the map, so it is valid only under the lock; the return below copies before the
  // lock is released.
  CoreSession const* found = nullptr;
  if (auto it = m_sessions.find(model_id); it != m_sessions.end()) {
    found = &it->second;
  } else {
    for (auto const& [id, s] : m_sessions) {
      if (model_ids_match(id, model_id)) {
        found = &s;
        break;
      }
    }
  }
  // The provider is checked after the id has been settled, so a mismatch ends the lookup instead
  // of trying the next matching id.
  if (!found || found->provider != provider) return std::nullopt;
  return *found;
}

bool model_ids_match(std::string_view a, std::string_view b) {
  // "." and "_" are single bytes, so a byte-wise walk compares the same characters.
  if (a.size() != b.size()) return false;
  // The equal lengths checked above keep b[i] in range.
  for (std::size_t i = 0; i < a.size(); ++i) {
    char const x = a[i];
    char const y = b[i];
    if (x == y) continue;
    bool const both_separators = (x == '.' || x == '_') && (y == '.' || y == '_');
    if (!both_separators) return false;
  }
  return true;
}

std::vector<CoreSession> list_local_sessions(CoreSessionRegistry const& registry) {
  std::vector<CoreSession> out;
  for (std::string_view provider : kLocalProviders) {
    auto part = registry.collect(provider);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<CoreSession> resolve_local_session(CoreSessionRegistry const& registry, std::string_view provider,
                                                 std::string_view model_id, std::function<void()> const& refresh) {
  if (auto found = registry.find(provider, model_id)) return found;
  // Calling an empty std::function would throw.
  if (!refresh) return std::nullopt;
  // No lock is held here, so the callback may write to this same registry.
  refresh();
  return registry.find(provider, model_id);
}

std::shared_ptr<CoreSessionRegistry> sessions_registry(state::AppState const& app_state) {
  return app_state.member<SessionsMember>()->registry;
}

}  // namespace qc::sessions

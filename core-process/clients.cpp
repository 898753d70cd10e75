/*
 * Keeps the registered clients in a map under one mutex and decides by the time of the last
 * heartbeat whether each is alive. The current time is handed in by the caller. Expired records
 * stay in the map until a heartbeat, a removal or a sweep takes them out, so counting has to skip
 * them.
 */
#include "core-process/clients.h"

#include "utils/uuid.h"

namespace qc::core_process {

ClientRegistry::ClientRegistry(std::chrono::milliseconds expiry) : m_expiry(expiry) {}

// Silence of exactly the expiry time already counts as expired: with 1000 ms, a client last seen
// at 10 s is gone at 11 s.
bool ClientRegistry::expired(ClientRecord const& c, Clock::time_point now) const {
  return now - c.last_seen >= m_expiry;
}

ClientRecord ClientRegistry::add(std::string name, std::optional<std::uint32_t> pid, Clock::time_point now) {
  ClientRecord record;
  record.id = utils::uuid_v4();
  record.name = std::move(name);
  record.pid = pid;
  // Wall-clock time is for display; expiry uses the steady clock, which clock changes do not move.
  record.registered_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  record.last_seen = now;
  std::lock_guard lock(m_mutex);
  m_clients[record.id] = record;
  return record;
}

bool ClientRegistry::heartbeat(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return false;
  // Without this check a late heartbeat would revive a client that the next sweep was about to
  // report.
  if (expired(it->second, now)) {
    m_clients.erase(it);
    return false;
  }
  it->second.last_seen = now;
  return true;
}

bool ClientRegistry::remove(std::string_view id) {
  std::lock_guard lock(m_mutex);
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return false;
  m_clients.erase(it);
  return true;
}

std::size_t ClientRegistry::live_count(Clock::time_point now, std::optional<std::string_view> except) {
  std::lock_guard lock(m_mutex);
  std::size_t n = 0;
  for (auto const& [id, c] : m_clients)
    if (!expired(c, now) && (!except || id != *except)) ++n;
  return n;
}

std::vector<std::string> ClientRegistry::sweep(Clock::time_point now) {
  std::vector<std::string> gone;
  std::lock_guard lock(m_mutex);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if (expired(it->second, now)) {
      gone.push_back(it->first);
      // erase returns the next element; the old iterator is no longer valid.
      it = m_clients.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

void ClientRegistry::expire_all() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, c] : m_clients) c.last_seen = Clock::time_point{};
}

}  // namespace qc::core_process

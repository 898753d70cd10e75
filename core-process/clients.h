#pragma once

// The hosts registered with this core. A registration lives while its heartbeats keep coming;
// one that has been silent for the expiry time is gone, and its heartbeats are refused.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::core_process {

struct ClientRecord {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> pid;
  std::uint64_t registered_at_ms = 0;
  std::chrono::steady_clock::time_point last_seen;
};

class ClientRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientRegistry(std::chrono::milliseconds expiry);

  ClientRecord add(std::string name, std::optional<std::uint32_t> pid, Clock::time_point now);
  // False when the client is unknown or has expired (it is then dropped).
  bool heartbeat(std::string_view id, Clock::time_point now);
  bool remove(std::string_view id);
  // Registrations still alive at `now`, other than `except`.
  [[nodiscard]] std::size_t live_count(Clock::time_point now, std::optional<std::string_view> except = std::nullopt);
  // Drops every expired registration and returns their ids.
  std::vector<std::string> sweep(Clock::time_point now);
  // Makes every registration expire at once (a test scenario).
  void expire_all();

  [[nodiscard]] std::chrono::milliseconds expiry() const { return m_expiry; }

 private:
  [[nodiscard]] bool expired(ClientRecord const& c, Clock::time_point now) const;

  std::chrono::milliseconds const m_expiry;
  std::mutex m_mutex;
  std::map<std::string, ClientRecord, std::less<>> m_clients;  // guarded by m_mutex
};

}  // namespace qc::core_process

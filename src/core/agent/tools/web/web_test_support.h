#pragma once

// The guard's seam for tests: a name table in place of the system resolver (every lookup is
// recorded) and the stub servers' addresses that count as public. While a scope lives, no socket
// outside loopback is opened.

#include "core/agent/tools/web/url_guard.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qc::agent::tools::web::test {

inline SocketAddress loopback(std::uint16_t port, std::uint8_t last = 1) {
  return {utils::UrlIpv4{(127u << 24) | last}, port};
}
inline SocketAddress address(std::string const& ip, std::uint16_t port) { return {*parse_ip_text(ip), port}; }

class SeamScope {
 public:
  // A name maps to its answers: the first lookup gets the first list, later lookups the next
  // list, the last list once the others are used up.
  struct Names {
    std::mutex mutex;
    std::map<std::string, std::vector<std::vector<SocketAddress>>> table;
    std::vector<std::string> lookups;
  };

  explicit SeamScope(std::vector<SocketAddress> allowed) : m_names(std::make_shared<Names>()) {
    UrlGuardSeam seam;
    seam.allowed = std::move(allowed);
    seam.resolver = [names = m_names](std::string const& host,
                                      std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
      std::lock_guard const lock(names->mutex);
      std::size_t const earlier =
          static_cast<std::size_t>(std::count(names->lookups.begin(), names->lookups.end(), host));
      names->lookups.push_back(host);
      auto const it = names->table.find(host);
      if (it == names->table.end() || it->second.empty())
        return tl::make_unexpected(std::string("Name or service not known"));
      std::vector<SocketAddress> answer = it->second[std::min(earlier, it->second.size() - 1)];
      for (SocketAddress& a : answer)
        if (a.port == 0) a.port = port;
      return answer;
    };
    set_url_guard_seam(std::move(seam));
  }
  ~SeamScope() { set_url_guard_seam(std::nullopt); }
  SeamScope(SeamScope const&) = delete;
  SeamScope& operator=(SeamScope const&) = delete;

  // Port 0 in an answer stands for the URL's port.
  void name(std::string const& host, std::vector<std::vector<SocketAddress>> answers) {
    std::lock_guard const lock(m_names->mutex);
    m_names->table[host] = std::move(answers);
  }
  std::vector<std::string> lookups() const {
    std::lock_guard const lock(m_names->mutex);
    return m_names->lookups;
  }

 private:
  std::shared_ptr<Names> m_names;
};

}  // namespace qc::agent::tools::web::test

#include "utils/port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qc::utils {
namespace {

// A socket bound by the test itself on port 0 (never a fixed port).
class Listener {
 public:
  explicit Listener(in_addr_t address, bool listen_now = true, std::uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(m_bound);
    if (listen_now) {
      EXPECT_EQ(::listen(m_fd, 4), 0);
    }
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    m_port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::uint16_t port() const { return m_port; }
  bool bound() const { return m_bound; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
  bool m_bound = false;
};

TEST(PortTest, PortHeldOnLoopbackIsNotAvailable) {
  Listener held(INADDR_LOOPBACK);
  ASSERT_NE(held.port(), 0);
  EXPECT_FALSE(is_port_available(held.port()));
  // Asking twice changes nothing and does not disturb the holder.
  EXPECT_FALSE(is_port_available(held.port()));
}

TEST(PortTest, WildcardListenerAlsoHoldsLoopback) {
  Listener held(INADDR_ANY);
  EXPECT_FALSE(is_port_available(held.port()));
}

TEST(PortTest, FreedPortIsAvailableAndStaysFreeAfterTheProbe) {
  // A port that was only bound (never listened on, never connected) leaves no TIME_WAIT.
  Listener probe(INADDR_LOOPBACK, /*listen_now=*/false);
  std::uint16_t const port = probe.port();
  probe.close();
  EXPECT_TRUE(is_port_available(port));
  // The probe released the port again: the test can take it right after.
  Listener again(INADDR_LOOPBACK, true, port);
  EXPECT_TRUE(again.bound());
  EXPECT_FALSE(is_port_available(port));
}

TEST(PortTest, PortZeroIsAvailable) { EXPECT_TRUE(is_port_available(0)); }

TEST(PortTest, PickFreePortAnswersABindablePort) {
  auto port = pick_free_port();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(is_port_available(*port));
}

}  // namespace
}  // namespace qc::utils

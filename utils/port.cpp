#include "utils/port.h"

#include "utils/listen_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qc::utils {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool is_port_available(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in const addr = loopback(port);
  // listen() runs only after a successful bind and is part of the test, because the system can
  // still refuse the port there.
  bool const ok = ::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

tl::expected<std::uint16_t, OsError> pick_free_port() {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  // Not const: getsockname() overwrites it with the port chosen for 0, in network byte order.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close(), which may change errno.
    OsError err = last_os_error();
    ::close(fd);
    return tl::make_unexpected(std::move(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void set_exclusive_listen_options(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace qc::utils

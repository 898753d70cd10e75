#pragma once

// Loopback TCP port probes.

#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <cstdint>

namespace qc::utils {

// True when a TCP socket can be bound to 127.0.0.1:<port> and listen right now. The socket is
// opened without SO_REUSEADDR, so a port in TIME_WAIT or held by a wildcard listener counts as
// taken, and is closed again at once; nothing connects and nothing waits. Every failure
// answers false. Port 0 answers true (the system picks a port for the bind).
[[nodiscard]] bool is_port_available(std::uint16_t port);

// A port that is free on 127.0.0.1 at the time of the call: binds port 0, reads the port the
// system chose and closes the socket. Another program may take the port before the caller
// binds it; a server that can bind port 0 itself should do so instead.
[[nodiscard]] tl::expected<std::uint16_t, OsError> pick_free_port();

}  // namespace qc::utils

#pragma once

// The socket options of every listening socket of ours (cpp-httplib's `set_socket_options`):
// SO_REUSEADDR only, so a restart can bind a port whose old connections linger in TIME_WAIT.
// cpp-httplib's default sets SO_REUSEPORT instead, which lets a second process bind the same
// port and share its connections; without it a port in use is refused.

namespace qc::utils {

void set_exclusive_listen_options(int socket);

}  // namespace qc::utils

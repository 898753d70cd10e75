#pragma once

// Test helpers: the MCP peers of testing/mcp-peers (server-everything, server-filesystem, our
// scripted fakes), started as real processes and ended by their fixture, also when a test fails.

#include "utils/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qc::mcp::testing {

inline std::filesystem::path peers_dir() {
  // __FILE__ is relative to the build folder when the compiler was given a relative path.
  std::filesystem::path here(__FILE__);
  if (here.is_relative()) here = std::filesystem::path(QC_BINARY_DIR) / here;
  return std::filesystem::weakly_canonical(here.parent_path() / "../../../../testing/mcp-peers");
}
inline std::filesystem::path everything_js() {
  return peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::filesystem::path filesystem_js() {
  return peers_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline std::filesystem::path fake_server_js() { return peers_dir() / "fake-server.mjs"; }
inline std::filesystem::path loopback_shim() { return peers_dir() / "loopback.mjs"; }

// Everything a child writes on its output streams, kept for the test to wait on.
class OutputLog {
 public:
  void append(std::string_view bytes) {
    std::lock_guard const guard(m_lock);
    m_text.append(bytes);
    m_changed.notify_all();
  }
  // Waits until the text contains `part` (true) or `limit` passes (false).
  bool wait_for(std::string_view part, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_text.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard const guard(m_lock);
    return m_text;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_text;
};

// A server-everything on loopback ("streamableHttp" or "sse"), on a port the system chose.
class HttpPeer {
 public:
  explicit HttpPeer(std::string const& mode, std::vector<std::string> extra_args = {},
                    std::filesystem::path script = everything_js()) {
    utils::SpawnOptions o;
    o.argv = {"node", "--import", loopback_shim().string(), script.string(), mode};
    for (auto& a : extra_args) o.argv.push_back(a);
    o.env = {{"PORT", "0"}};
    o.stdout_mode = utils::Stdio::Pipe;
    o.stderr_mode = utils::Stdio::Pipe;
    auto child = utils::spawn_process(o);
    if (!child) {
      ADD_FAILURE() << "cannot start node: " << child.error().message;
      return;
    }
    m_child.emplace(std::move(*child));
    m_drain = std::thread(
        [this, out = m_child->stdout_pipe().release(), err = m_child->stderr_pipe().release()] { drain(out, err); });
    if (!log.wait_for("QC_LISTENING ")) {
      ADD_FAILURE() << "the peer did not listen: " << log.text();
      return;
    }
    std::string const text = log.text();
    port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("QC_LISTENING ") + 13)));
  }
  ~HttpPeer() {
    if (m_child) (void)m_child->kill_tree(std::chrono::milliseconds(200));
    if (m_drain.joinable()) m_drain.join();
  }
  HttpPeer(HttpPeer const&) = delete;
  HttpPeer& operator=(HttpPeer const&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  [[nodiscard]] pid_t pid() const { return m_child ? m_child->pid() : -1; }

  std::uint16_t port = 0;
  OutputLog log;

 private:
  void drain(int out, int err) {
    utils::UniqueFd o(out), e(err);
    char buf[8192];
    pollfd fds[2] = {{o.get(), POLLIN, 0}, {e.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t const n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          f.fd = -1;
          --open;
        } else {
          log.append(std::string_view(buf, static_cast<std::size_t>(n)));
        }
      }
    }
  }
  std::optional<utils::Child> m_child;
  std::thread m_drain;
};

// A stdio child with piped input and output (error output to /dev/null unless asked).
inline utils::Child spawn_stdio(std::vector<std::string> argv, utils::Stdio err = utils::Stdio::Null,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
  utils::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.stdin_mode = utils::Stdio::Pipe;
  o.stdout_mode = utils::Stdio::Pipe;
  o.stderr_mode = err;
  auto child = utils::spawn_process(o);
  if (!child) throw std::runtime_error("cannot spawn " + o.argv.front() + ": " + child.error().message);
  return std::move(*child);
}

}  // namespace qc::mcp::testing

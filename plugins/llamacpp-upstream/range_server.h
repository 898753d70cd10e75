#pragma once

// Test peer: a loopback HTTP server (port 0) that serves one file with Range requests, or
// misbehaves in chosen ways, and counts what it was asked for and what it sent.

#include "utils/listen_options.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qc::llamacpp::testing {

class RangeServer {
 public:
  enum class Mode {
    Ranges,       // 206 with the asked range
    IgnoreRange,  // 200 with the whole file
    NotFound,     // 404 with a short page
    OverSend,     // 206, but the body runs on past the asked range
    Stall,        // headers never come until the server stops
  };

  explicit RangeServer(std::string body, Mode mode = Mode::Ranges) : m_body(std::move(body)), m_mode(mode) {
    m_server.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("internal error", "text/plain");
    });
    m_server.Get("/model.gguf", [this](httplib::Request const& req, httplib::Response& res) { serve(req, res); });
    // One request per connection, so that stopping never waits for a pooled keep-alive connection.
    m_server.set_keep_alive_max_count(1);
    m_server.set_socket_options(qc::utils::set_exclusive_listen_options);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RangeServer() {
    m_stopping = true;
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/model.gguf"; }
  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::size_t requests() const { return m_requests; }
  [[nodiscard]] std::uint64_t bytes_sent() const { return m_bytes_sent; }
  [[nodiscard]] std::vector<std::string> range_headers() const {
    std::lock_guard const lock(m_mutex);
    return m_ranges;
  }

 private:
  void serve(httplib::Request const& req, httplib::Response& res) {
    ++m_requests;
    std::string const range = req.get_header_value("Range");
    {
      std::lock_guard const lock(m_mutex);
      m_ranges.push_back(range);
    }
    // This peer answers ranges itself; the library's own range handling is switched off.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (m_mode == Mode::Stall) {
      for (int i = 0; i < 3000 && !m_stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 500;
      return;
    }
    if (m_mode == Mode::NotFound) {
      res.status = 404;
      res.set_content("<html>not found</html>", "text/html");
      m_bytes_sent += res.body.size();
      return;
    }
    if (m_mode == Mode::IgnoreRange || range.empty()) {
      res.status = 200;
      res.set_content(m_body, "application/octet-stream");
      m_bytes_sent += m_body.size();
      return;
    }
    std::uint64_t first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first >= m_body.size()) {
      res.status = 416;
      return;
    }
    last = std::min<std::uint64_t>(last, m_body.size() - 1);
    if (m_mode == Mode::OverSend) last = m_body.size() - 1;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(m_body.size()));
    res.set_content(m_body.substr(first, last - first + 1), "application/octet-stream");
    m_bytes_sent += res.body.size();
  }

  std::string m_body;
  Mode m_mode;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::size_t> m_requests{0};
  std::atomic<std::uint64_t> m_bytes_sent{0};
  mutable std::mutex m_mutex;  // guards m_ranges
  std::vector<std::string> m_ranges;
};

}  // namespace qc::llamacpp::testing

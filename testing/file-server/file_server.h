#pragma once

// A loopback HTTP/1.1 file server for download tests and benchmarks: GET and HEAD with single
// byte ranges ("bytes=a-b", "bytes=a-"), keep-alive, a per-connection rate limit, and fault
// modes that a test switches on per file: answer a status, drop the connection after N body
// bytes, stall after N bytes, pace the body on an injectable clock (slow links), ignore Range,
// answer 200 to a resumed request, leave Content-Length out, change the file between requests.
//
//   qc::testing::FileServer server;
//   server.add_file("/model.gguf", {qc::testing::Content::generated(100 << 20, 7)});
//   server.add_fault("/model.gguf", {.match = Fault::Match::Resumed, .ignore_range = true});
//   ASSERT_TRUE(server.start());
//   std::string url = server.url("/model.gguf");
//
// Files are generated from a seed (no disk space needed, any size) or served from disk.

#include "utils/clock.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qc::testing {

// The bytes of a generated file: a pure function of (seed, offset).
void generate_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length);
[[nodiscard]] std::string generated_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t length);
// Lower-case hex SHA-256 of a whole generated file.
[[nodiscard]] std::string generated_sha256(std::uint64_t seed, std::uint64_t size);

// One version of a served file.
struct Content {
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  std::optional<std::filesystem::path> file{};  // served from disk instead of generated

  static Content generated(std::uint64_t size, std::uint64_t seed) { return Content{size, seed, std::nullopt}; }
  static Content on_disk(std::filesystem::path path);
};

// Sends `bytes`, then waits `every` on the server's clock, and so on.
struct Pace {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds every{0};
};

// A fault applies to requests of its file that match; the first fault that applies is used.
struct Fault {
  enum class Match {
    Any,
    Head,
    Get,
    Ranged,    // GET with a Range header
    Unranged,  // GET without one
    Resumed,   // GET whose range starts after byte 0
  };
  Match match = Match::Any;
  int skip = 0;    // matching requests let through first
  int times = -1;  // then applied this many times (-1: always)

  int status = 0;  // answer this status with `body` instead of the file
  std::string body{};
  std::optional<std::size_t> status_after_stalled{};  // hold that answer until this many requests stall
  // And hold it until this holds too: a state of the client the test needs first (a file it writes).
  // Checked every few milliseconds, for at most a minute; called on the server's thread.
  std::function<bool()> status_when{};
  bool ignore_range = false;                   // 200 with the whole file
  bool no_content_length = false;              // no Content-Length; the body ends with the connection
  std::optional<std::string> content_range{};  // replaces the Content-Range value of a 206
  std::optional<std::uint64_t> drop_after{};   // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after{};  // stop after this many body bytes until release_stalls()
  std::optional<Pace> pace{};
  std::optional<std::size_t> switch_to_version{};  // from this request on, serve that version
};

struct ServedRequest {
  std::string method{};
  std::string path{};
  std::optional<std::string> range{};            // the Range header as sent
  std::map<std::string, std::string> headers{};  // request headers, names lower-case
  int status = 0;
  std::uint64_t first = 0;       // first byte of the body served
  std::uint64_t body_bytes = 0;  // body bytes actually sent
  bool fault = false;            // a fault applied
  utils::Clock::TimePoint at{};  // the server clock when the request arrived
};

struct FileServerOptions {
  utils::Clock* clock = nullptr;          // for paces and request stamps; null: the real clock
  std::uint64_t rate_per_connection = 0;  // bytes per second of each response body (real time); 0: unlimited
  std::size_t send_chunk = 65'536;
};

class FileServer {
 public:
  explicit FileServer(FileServerOptions options = {});
  ~FileServer();
  FileServer(FileServer const&) = delete;
  FileServer& operator=(FileServer const&) = delete;

  // Listens on 127.0.0.1 (port 0: one the system picks).
  [[nodiscard]] tl::expected<void, std::string> start(std::uint16_t port = 0);
  void stop();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] std::string url(std::string_view path) const;

  void add_file(std::string path, std::vector<Content> versions);
  void set_version(std::string const& path, std::size_t version);
  // False (and nothing added) when no file is served at `path`.
  bool add_fault(std::string const& path, Fault fault);
  void clear_faults();
  void set_rate_per_connection(std::uint64_t bytes_per_second);
  // Lets every stalled response go on.
  void release_stalls();

  [[nodiscard]] std::vector<ServedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::uint64_t body_bytes_sent() const { return m_body_bytes.load(); }
  // Responses that are stalled right now.
  [[nodiscard]] std::size_t stalled_count() const;
  // Waits (real time) until at least `count` requests have arrived / responses are stalled.
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  [[nodiscard]] bool wait_for_stalled(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void reset_log();

 private:
  struct File {
    std::vector<Content> versions;
    std::size_t current = 0;
    struct Rule {
      Fault fault;
      int matched = 0;
      int applied = 0;
    };
    std::vector<Rule> rules;
  };
  struct Connection;

  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  bool handle_request(Connection& connection, std::string_view head);

  FileServerOptions m_options;
  utils::Clock& m_clock;
  int m_listen_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_accept_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_body_bytes{0};
  std::atomic<std::uint64_t> m_rate{0};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, File> m_files;                     // guarded by m_mutex
  std::vector<std::shared_ptr<ServedRequest>> m_log;       // guarded by m_mutex; in-flight responses keep theirs
  std::vector<std::shared_ptr<Connection>> m_connections;  // guarded by m_mutex
  std::vector<std::thread> m_threads;                      // guarded by m_mutex
  std::uint64_t m_release_generation = 0;                  // guarded by m_mutex
  std::size_t m_stalled = 0;                               // guarded by m_mutex
};

}  // namespace qc::testing

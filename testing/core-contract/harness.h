#pragma once

// Helpers of the core contract tests: temporary folders, the core as a child process, control
// requests with its token, a reader of its event stream, and a backend folder whose
// llama-server is the scripted model server.

#include "utils/temp_dir.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qc::core_contract {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::filesystem::path core_binary();
std::filesystem::path twin_binary();
std::filesystem::path model_server_binary();

// A temporary folder that ends the processes still running from below it before it goes.
class TempDir : public ::qc::utils::TempDir {
 public:
  TempDir();
  ~TempDir();
};

std::string read_text(std::filesystem::path const& p);
void write_text(std::filesystem::path const& p, std::string const& text);
unsigned file_mode(std::filesystem::path const& p);
bool process_alive(pid_t pid);
std::uint64_t start_ticks(pid_t pid);

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool eventually(std::function<bool()> const& done, std::chrono::milliseconds timeout = 20s);

// A socket listening on a free loopback port while it lives, so that a server asked for that
// port finds it taken. port() is 0 when no socket could be bound.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(BusyPort const&) = delete;
  BusyPort& operator=(BusyPort const&) = delete;
  [[nodiscard]] int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
  json json_body;                          // discarded value when the body is not JSON
  [[nodiscard]] std::string code() const;  // the error envelope's code, or ""
};

// One HTTP exchange with a loopback server.
Answer http(int port, std::string const& method, std::string const& path, std::optional<json> const& body,
            std::map<std::string, std::string> const& headers = {}, std::chrono::seconds timeout = 30s);

struct ChildOutput {
  std::optional<int> exit_code;  // set once the child ended by itself with exit()
  std::optional<int> signal;
};

class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
        std::filesystem::path const& stderr_file);
  ~Child();
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  // Waits up to `timeout` for the child to end.
  std::optional<ChildOutput> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  [[nodiscard]] bool running();

 private:
  pid_t m_pid = -1;
  std::optional<ChildOutput> m_done;
};

struct CoreOptions {
  std::optional<std::string> scenario;  // JSON text
  std::map<std::string, std::string> env;
  bool test_mode = true;
  bool detached = false;  // the started process leaves another one to write the lock
};

// Options with a scenario and nothing else.
CoreOptions with_scenario(std::string scenario_json);

class Core {
 public:
  Core(std::filesystem::path data_folder, CoreOptions options = {});
  // Ends the started process and whatever it left running below the data folder: a detached
  // core, or the model servers of a core that was killed.
  ~Core();
  Core(Core const&) = delete;
  Core& operator=(Core const&) = delete;

  [[nodiscard]] std::filesystem::path const& data_folder() const { return m_data; }
  [[nodiscard]] std::filesystem::path core_folder() const { return m_data / "quorix-core"; }
  [[nodiscard]] std::filesystem::path lock_path() const { return core_folder() / "instance.lock"; }
  [[nodiscard]] Child& process() { return *m_child; }
  [[nodiscard]] std::filesystem::path stderr_path() const { return m_stderr; }

  // Waits until instance.lock says "ready" for this core (its own pid, unless detached) and
  // reads the lock and token.
  bool wait_ready(std::chrono::milliseconds timeout = 20s);
  [[nodiscard]] json const& lock() const { return m_lock; }
  [[nodiscard]] std::string const& token() const { return m_token; }
  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string instance_id() const { return m_lock.value("instance_id", ""); }

  // A control request below /quorix/v1 with the token.
  Answer call(std::string const& method, std::string const& path, std::optional<json> const& body = std::nullopt,
              std::chrono::seconds timeout = 30s);
  Answer call_with(std::map<std::string, std::string> const& headers, std::string const& method,
                   std::string const& path, std::optional<json> const& body = std::nullopt);

  // SIGTERM and wait; the exit status.
  std::optional<ChildOutput> stop(std::chrono::milliseconds timeout = 20s);

 private:
  std::filesystem::path m_data;
  std::filesystem::path m_stderr;
  std::unique_ptr<Child> m_child;
  bool m_detached = false;
  json m_lock;
  std::string m_token;
  int m_port = 0;
};

struct StreamEvent {
  std::optional<std::string> id;
  std::string event;
  std::string data;
  [[nodiscard]] json payload() const;
};

// Reads GET /events in the background and frames its blocks.
class EventReader {
 public:
  EventReader(int port, std::string token, std::optional<std::string> cursor = std::nullopt);
  ~EventReader();
  EventReader(EventReader const&) = delete;
  EventReader& operator=(EventReader const&) = delete;

  // Waits until the stream has answered (its first bytes arrived).
  bool wait_open(std::chrono::milliseconds timeout = 10s);
  // The first event (counting from `from`) for which `match` holds.
  std::optional<StreamEvent> wait_for(std::function<bool(StreamEvent const&)> const& match,
                                      std::chrono::milliseconds timeout = 20s, std::size_t from = 0);
  std::optional<StreamEvent> wait_for_name(std::string const& name, std::chrono::milliseconds timeout = 20s);
  bool wait_ended(std::chrono::milliseconds timeout = 10s);
  [[nodiscard]] std::vector<StreamEvent> events();
  [[nodiscard]] std::string raw();
  [[nodiscard]] int status();

 private:
  void parse_locked();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_raw;                  // guarded by m_mutex
  std::size_t m_parsed = 0;           // guarded by m_mutex
  std::vector<StreamEvent> m_events;  // guarded by m_mutex
  bool m_open = false;                // guarded by m_mutex
  bool m_ended = false;               // guarded by m_mutex
  int m_status = 0;                   // guarded by m_mutex
  std::atomic<bool> m_stop{false};
  std::shared_ptr<void> m_client;  // the HTTP client, stopped to end the read
  std::thread m_thread;
};

// <root>/b6325/cpu/build/bin/llama-server, a link to the scripted model server; answers the
// backend folder <root>/b6325/cpu.
std::filesystem::path install_backend(std::filesystem::path const& root);

// A model file (any bytes) with an optional script beside it.
std::filesystem::path make_model(std::filesystem::path const& folder, std::string const& name,
                                 std::optional<std::string> script = std::nullopt);

}  // namespace qc::core_contract

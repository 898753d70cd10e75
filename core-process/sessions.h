#pragma once

// Model sessions: one llama-server per loaded model, on a free loopback port with a fresh
// key. A session is announced with "session:started" once its server answers /health, and
// leaves with "session:unloaded" (asked to) or "session:died" (the server ended by itself).
// The servers' pids are kept in processes.json, and a claim file marks a load in progress,
// so that the host's start-up reaper spares them.

#include "core-process/api_error.h"
#include "core-process/event_bus.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::core_process {

struct CoreSession {
  std::optional<std::uint32_t> pid;
  std::int32_t port = 0;
  std::string model_id;
  std::string model_path;
  bool is_embedding = false;
  std::string api_key;
  std::optional<std::string> mmproj_path;
  std::string provider = "llamacpp-upstream";
  std::optional<std::string> execution;
  std::optional<std::string> generation;
};

[[nodiscard]] nlohmann::ordered_json to_json(CoreSession const& s);

// The body of POST /models/<id>/load:
//   model_path     (text, required) the model file
//   backend_path   (text, required) an installed backend folder, <backends>/<version>/<backend>
//   ctx_size       (unsigned, default 4096) context length; a load made inside the core may ask
//                  for 0: the model's own, as far as the machine's memory allows
//   is_embedding   (boolean, default false) serve embeddings
//   mmproj_path    (text) projector file of a vision model
//   provider       (text, default "llamacpp-upstream")
//   ready_timeout_ms (unsigned, default 120000) how long the server may take to answer /health
struct LoadRequest {
  std::string model_id;
  std::filesystem::path model_path;
  std::filesystem::path backend_path;
  std::uint32_t ctx_size = 4096;
  bool is_embedding = false;
  std::optional<std::filesystem::path> mmproj_path;
  std::string provider = "llamacpp-upstream";
  std::chrono::milliseconds ready_timeout{120000};
  // Ends the wait for the server to be ready (the server is stopped).
  std::stop_token stop;
};

[[nodiscard]] tl::expected<LoadRequest, ApiError> parse_load_request(std::string model_id, nlohmann::json const& body);

// The server program of an installed backend folder: build/bin/llama-server, else
// llama-server directly in the folder.
[[nodiscard]] std::optional<std::filesystem::path> find_llama_server(std::filesystem::path const& backend_path);

// The server's arguments (after the program). The session key is handed over in a file
// (--api-key-file) rather than on the command line, which every local user can read.
[[nodiscard]] std::vector<std::string> llama_server_args(LoadRequest const& request, std::uint16_t port,
                                                         std::filesystem::path const& api_key_file);

class SessionManager {
 public:
  SessionManager(std::filesystem::path core_folder, EventBus& bus);
  ~SessionManager();
  SessionManager(SessionManager const&) = delete;
  SessionManager& operator=(SessionManager const&) = delete;

  // Starts the model's server and waits until it is ready. Loading a model that already runs
  // from the same file answers the running session.
  [[nodiscard]] tl::expected<CoreSession, ApiError> load(LoadRequest request);
  [[nodiscard]] tl::expected<void, ApiError> unload(std::string_view model_id);

  [[nodiscard]] std::optional<CoreSession> find(std::string_view model_id) const;
  [[nodiscard]] std::vector<CoreSession> list() const;
  // The ready sessions and the event cursor, read together so that a snapshot and the event
  // stream after its cursor never miss or repeat a session event.
  [[nodiscard]] std::pair<std::vector<CoreSession>, std::string> sessions_with_cursor() const;

  // Refuses new loads and ends every server.
  void shutdown();

 private:
  struct Entry;

  void watch(std::shared_ptr<Entry> entry);
  void write_processes_file_locked() const;

  std::filesystem::path const m_core_folder;
  EventBus& m_bus;  // owned by the core, outlives this manager
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> m_entries;  // guarded by m_mutex
  std::size_t m_watchers = 0;                                            // guarded by m_mutex
  std::uint64_t m_claim_counter = 0;                                     // guarded by m_mutex
  bool m_stopping = false;                                               // guarded by m_mutex
};

}  // namespace qc::core_process

#pragma once

// The real-engine llama-server for tests and benchmarks: where its wrapper is, whether it is
// installed, a backend folder whose llama-server it is, the tiny model, and the server run as a
// child process on a free loopback port.

#include "utils/process.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qc::llama_engine {

// testing/llama-engine/llama-server in the source tree.
[[nodiscard]] std::filesystem::path wrapper_path();

// Nothing when node and the engine's node_modules are there, else what is missing and how to
// install it.
[[nodiscard]] std::optional<std::string> missing_install();

// Writes the tiny llama model (random weights, about 0.5 MB) to `file`; the engine gives each slot
// at most its `context_length` tokens.
[[nodiscard]] tl::expected<void, std::string> write_tiny_model(std::filesystem::path const& file,
                                                               std::uint32_t context_length = 512);

// <backends>/<version>/<backend>/build/bin/llama-server: a link to the wrapper, or a copy of
// `program` when one is given; answers the backend folder <backends>/<version>/<backend>.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> install_backend(
    std::filesystem::path const& backends, std::string const& version = "b1", std::string const& backend = "linux-cpu",
    std::filesystem::path const& program = {});

// The llama-server that scripts/build.sh ships with the program (llama.cpp itself, built from
// node-llama-cpp's source) in the build folder `binary_dir`. Tests run a copy of it: a process
// whose executable lies in a program's resource folder is that program's to reap at its start.
[[nodiscard]] std::filesystem::path shipped_llama_server(std::filesystem::path const& binary_dir);

struct EngineOptions {
  // The server program; empty: the wrapper of this folder (node-llama-cpp's engine).
  std::filesystem::path program;
  std::filesystem::path model;
  std::optional<std::string> api_key;
  std::uint32_t ctx_size = 512;
  std::filesystem::path log;  // the server's standard error; /dev/null when empty
  std::vector<std::string> extra_args;
  std::chrono::milliseconds ready_timeout{120000};
};

// One engine process, ended (with its process group) when the object goes.
class Engine {
 public:
  // Starts the server and waits until /health answers 200.
  [[nodiscard]] static tl::expected<Engine, std::string> start(EngineOptions options);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&& other) noexcept;
  ~Engine();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] pid_t pid() const { return m_child ? m_child->pid() : -1; }
  [[nodiscard]] std::string url(std::string const& path) const;
  // Ends the server with SIGTERM (SIGKILL after a grace); answers how it ended.
  tl::expected<utils::ExitStatus, std::string> stop();

 private:
  Engine() = default;

  std::uint16_t m_port = 0;
  std::optional<utils::Child> m_child;
};

// The shipped llama-server (see shipped_llama_server) run from a copy in `folder`, serving the
// tiny model written there with `model_context` tokens; `options` gives the rest (its program,
// model and log are set here, the log to <folder>/engine.log). Fails when the server is not built.
[[nodiscard]] tl::expected<Engine, std::string> start_shipped_engine(std::filesystem::path const& binary_dir,
                                                                     std::filesystem::path const& folder,
                                                                     EngineOptions options,
                                                                     std::uint32_t model_context = 512);

// One server-sent event stream cut into its `data:` payloads, in order.
[[nodiscard]] std::vector<std::string> sse_data(std::string const& body);

}  // namespace qc::llama_engine

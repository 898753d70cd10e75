#pragma once

// The scripted model server's command line and its HTTP server.

#include "testing/model-server/script.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qc::model_server {

struct Options {
  std::string model_path;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string api_key;
  std::uint32_t ctx_size = 4096;
  bool embedding = false;
  std::optional<std::string> script_file;
  // Every request is appended here as one JSON line: {"method", "path", "headers", "body"}
  // (--request-log, or QC_MODEL_SERVER_REQUEST_LOG).
  std::optional<std::string> request_log;
  bool version = false;
  bool help = false;
};

// llama-server's flags that matter here; every other argument is ignored.
[[nodiscard]] tl::expected<Options, std::string> parse_options(std::span<std::string const> args);

// The script: --script, else QC_MODEL_SERVER_SCRIPT (a path or JSON text), else
// <model>.script.json, else the default.
[[nodiscard]] tl::expected<Script, std::string> load_script(Options const& options);

// Serves until SIGTERM or SIGINT; answers the exit code.
[[nodiscard]] int run_server(Options const& options, Script const& script);

}  // namespace qc::model_server

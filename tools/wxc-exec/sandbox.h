#pragma once

// The sandbox helper's parts that a test can call: reading and checking the configuration, and
// turning it into a bubblewrap command line.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qc::wxc {

struct Refusal {
  std::string code;  // PolicyValidation, MalformedRequest, UnsupportedContainment, BackendUnavailable
  std::string message;
};

struct SandboxConfig {
  std::string command_line;
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value"
  std::uint64_t timeout_ms = 0;
  std::vector<std::string> readwrite;
  std::vector<std::string> readonly;
  bool network = false;
};

// Decodes and checks the Base64 configuration; the paths must be absolute, normal, existing and
// other than "/" or the system's own mounts, and the current folder must lie in a granted one.
[[nodiscard]] tl::expected<SandboxConfig, Refusal> read_config(std::string const& base64);

// The bubblewrap arguments (after the program) that run `/bin/sh -c <command line>`.
[[nodiscard]] std::vector<std::string> bwrap_arguments(SandboxConfig const& config);

// {"error":{"code":…,"message":…}} on one line.
[[nodiscard]] std::string reply_line(std::string const& code, std::string const& message);

}  // namespace qc::wxc

#pragma once

// Installed and shipped backends: the backends folder
//   <backendsDir>/<version>/<backend>/build/bin/llama-server   (or <backend>/llama-server)
// its listing, and the installation of the backend shipped among the resource files.

#include "plugins/llamacpp-upstream/backend.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qc::llamacpp {

// The server program's file name on this platform.
inline constexpr std::string_view kServerProgram = "llama-server";

// Whether a folder holds an installed backend: it is a directory with build/bin/<program> or,
// failing that, <program> directly.
[[nodiscard]] bool is_installed_backend(std::filesystem::path const& folder);
// The server program of a backend folder: build/bin/<program>, else <program>.
[[nodiscard]] std::filesystem::path server_program(std::filesystem::path const& folder);

// Lists the installed backends in reading order; `order` is the backend folder's modification
// time in whole seconds since 1970 (0 when unreadable or earlier).
[[nodiscard]] tl::expected<std::vector<BackendInfo>, std::string> get_local_installed_backends(
    std::filesystem::path const& backends_dir);

struct BundledBackendResult {
  bool installed = false;
  std::optional<std::string> backend_string;
  std::optional<std::string> version;
  std::optional<std::string> backend;
};
[[nodiscard]] Json to_json(BundledBackendResult const& r);

struct InstallContext {
  // Resolves a relative path against the application's resource folder; may fail.
  std::function<std::optional<std::filesystem::path>(std::string_view relative)> resolve_resource;
  // The plugin's source folder, for the development fallback; none in builds for users.
  std::optional<std::filesystem::path> dev_source_dir;
  // How long `llama-server --version` may run before it is ended and counted as a mismatch.
  std::chrono::milliseconds probe_timeout{30'000};
};

// Runs `<program> --version` and compares the build number it reports with the declared
// version's (a version that is not a plain non-zero build number is not verified: true).
[[nodiscard]] bool probe_bundled_backend_version(std::filesystem::path const& folder, std::string_view version,
                                                 Scheme const& scheme, std::chrono::milliseconds timeout);

// The build number in `llama-server --version` output ("version: 6325 (…)" or
// "version: b6325 (build 6325)"), from the first line that gives one.
[[nodiscard]] std::optional<std::uint32_t> parse_reported_build(std::string_view output);
// The build number a declared version promises: leading non-digits skipped, the rest all digits.
[[nodiscard]] std::optional<std::uint32_t> declared_build(std::string_view version);

// True when every name of tree A (recursively) exists in tree B.
[[nodiscard]] bool tree_is_complete(std::filesystem::path const& a, std::filesystem::path const& b);
[[nodiscard]] tl::expected<void, std::string> copy_dir_recursive(std::filesystem::path const& a,
                                                                 std::filesystem::path const& b);

[[nodiscard]] tl::expected<BundledBackendResult, std::string> install_bundled_backend(
    std::filesystem::path const& backends_dir, InstallContext const& context, Scheme const& scheme);

}  // namespace qc::llamacpp

#pragma once

// The core's command line:
//   daemon --data-folder <d> --control-port <n> --resources-dir <r> [--cloudflared-bin <p>]
//          --telemetry on|off
//   host-step exec <request file>
//   --version

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qc::core_process {

enum class Telemetry { Off, On };

struct DaemonOptions {
  std::filesystem::path data_folder;
  std::uint16_t control_port = 0;
  std::filesystem::path resources_dir;
  std::optional<std::filesystem::path> cloudflared_bin;
  Telemetry telemetry = Telemetry::Off;
};

struct HostStepOptions {
  std::filesystem::path request_file;
};

struct VersionRequest {};

using Command = std::variant<DaemonOptions, HostStepOptions, VersionRequest>;

// Parses the arguments after the program name. The error is one line for standard error.
[[nodiscard]] tl::expected<Command, std::string> parse_command_line(std::span<std::string const> args);

[[nodiscard]] std::string usage_text(std::string_view program);

}  // namespace qc::core_process

#pragma once

// The sandbox for chat code of secure-environment projects: our helper program
// `<resource folder>/resources/bin/mxc/wxc-exec` (bubblewrap underneath), which takes one JSON
// configuration in Base64 on its command line. This file builds that configuration, checks its
// size, forms the helper's launch, reads its JSON error reply, builds the minimal environment of
// sandboxed code, and probes once whether the sandbox works here (with a real isolated test run).

#include "core/agent/tools/process_runner.h"
#include "platform/known_folders/environment.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::chat_exec {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kChatExecCommandsTarget = "app_lib::core::chat_exec::commands";
inline constexpr std::size_t kMaxMxcConfigBase64 = 30000;

// The helper below the resource folder.
[[nodiscard]] std::filesystem::path sandbox_program_path(std::filesystem::path const& resource_folder);

struct MxcLaunch {
  std::string container_id;
  std::string command_line;  // run by the helper as /bin/sh -c <command_line>
  std::filesystem::path work_folder;
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> readwrite_candidates;
  EnvList env;
  std::vector<std::filesystem::path> readonly_candidates;
  std::uint64_t timeout_ms = 0;
  bool network = false;
};

// The configuration document (keys in the helper's fixed order). The read-write list starts with
// the work folder and folds the candidates: "/" is never listed, a candidate inside a listed
// folder is dropped, and one that contains listed folders (other than the work folder) replaces
// them. The read-only list folds the same way and drops candidates inside a read-write folder.
[[nodiscard]] nlohmann::ordered_json build_mxc_config(MxcLaunch const& launch);

// Compact JSON in standard Base64; over 30000 characters: "This command is too long to run in
// the Linux sandbox. Put it in a script with run_script instead."
[[nodiscard]] tl::expected<std::string, std::string> encode_mxc_config(nlohmann::ordered_json const& document);

// `<program> --config-base64 <text>`, run from the program's folder with an empty environment but
// the host's PATH and TMPDIR.
[[nodiscard]] agent::tools::ProcessLaunch mxc_process_launch(std::filesystem::path const& program,
                                                             std::string const& base64,
                                                             platform::Environment const& host);

struct MxcReplyError {
  std::string code;
  std::string message;
  friend bool operator==(MxcReplyError const&, MxcReplyError const&) = default;
};

// The helper's {"error":{"code":…,"message":…}} reply, looked for in the first non-blank line of
// its standard output and then in the last one (a time-out reply follows the command's output).
[[nodiscard]] std::optional<MxcReplyError> parse_mxc_reply(std::string_view stdout_text);

// A reply code with only its ASCII letters and digits, lower-cased ("Policy_Validation" →
// "policyvalidation").
[[nodiscard]] std::string normalize_reply_code(std::string_view code);

// PATH = the extra folders, then /usr/local/bin:/usr/bin:/bin; HOME = the work folder; then LANG
// and TZ with the host's values when the host has them as valid UTF-8.
[[nodiscard]] EnvList sandbox_base_environment(std::filesystem::path const& work_folder,
                                               std::vector<std::filesystem::path> const& extra_path,
                                               platform::Environment const& host);

// The system folders that sandboxed programs read (the helper adds the /etc files they need).
[[nodiscard]] std::vector<std::filesystem::path> sandbox_system_folders();

// One argument for a POSIX shell command line: unchanged when it holds only characters that no
// shell treats specially, else between single quotes (a quote inside as '\'').
[[nodiscard]] std::string quote_posix_argument(std::string_view text);

// The usual Windows command-line rule for one argument (kept for command lines written for
// Windows peers).
[[nodiscard]] std::string quote_windows_argument(std::string_view text);

// SYSTEMROOT, else WINDIR, else "C:\Windows".
[[nodiscard]] std::string windows_root_dir(platform::Environment const& host);

struct SandboxStatus {
  std::string kind = "none";  // "mxc" or "none"
  std::optional<std::string> reason;
  friend bool operator==(SandboxStatus const&, SandboxStatus const&) = default;
};

struct SandboxProbeResult {
  SandboxStatus status;
  std::optional<std::filesystem::path> program;  // only with kind "mxc"
};

// The reason a `--probe` answer gives no usable sandbox, or none when its tier is
// "basecontainer" (compared normalised).
[[nodiscard]] std::optional<std::string> probe_tier_reason(nlohmann::json const& answer);

// The probe's test run: what a sandbox that isolates its work folder shows.
[[nodiscard]] bool probe_run_isolated(std::optional<std::int32_t> exit_code, bool inside_file_written,
                                      std::string_view stdout_text);

struct ProbeInputs {
  std::optional<std::filesystem::path> resource_folder;  // none: it could not be determined
  tl::expected<std::filesystem::path, std::string> data_folder;
  platform::Environment const* host = &platform::process_environment();
};

// Never fails: every failure is kind "none" with its reason (and a warning in the log).
[[nodiscard]] SandboxProbeResult probe_windows_sandbox(ProbeInputs const& inputs);

}  // namespace qc::chat_exec

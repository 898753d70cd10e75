#pragma once

// install_agent: installs the command-line tool of one coding agent (or the Zed editor) with a
// fixed list of one or two installers (a global npm install, a vendor install script, a `uv`
// tool install), streaming every line the installer prints as an "agent_install_log:<agentId>"
// event.
//
// Vendor install scripts are never piped from the network into a shell: the script is fetched
// (HTTPS; plain HTTP only to a loopback host) into a private folder and run with `sh` only when
// its SHA-256 equals the digest pinned beside its address in the settings.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/proxy_env.h"
#include "platform/known_folders/environment.h"
#include "utils/clock.h"
#include "utils/process.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kInstallLogEventPrefix = "agent_install_log:";
inline constexpr std::string_view kAgentCommandsTarget = "app_lib::core::system::commands";

// --- Settings -------------------------------------------------------------------------------

// A vendor install script: its address and the SHA-256 (hex) it must have to be run.
struct ScriptSource {
  std::string url;
  std::string sha256;
};

// Addresses and digests the installers use. Each value can be replaced by a deployment setting
// (an environment variable), with <ID> the agent id upper-cased and "-" written "_":
//   QC_AGENT_DOCS_URL_<ID>       the agent's installation guide
//   QC_AGENT_SCRIPT_URL_<ID>     its vendor install script
//   QC_AGENT_SCRIPT_SHA256_<ID>  the script's pinned SHA-256 (empty: the script is never run)
//   QC_NODE_DOWNLOAD_URL, QC_MUSE_INSTALL_SCRIPT_URL, QC_MUSE_PRODUCT_URL
struct InstallSettings {
  std::string node_download_url;
  std::string muse_install_script_url;
  std::string muse_product_url;
  std::map<std::string, std::string, std::less<>> docs;      // agent id -> guide
  std::map<std::string, ScriptSource, std::less<>> scripts;  // agent id -> script
};

// The built-in values.
[[nodiscard]] InstallSettings default_install_settings();
// The built-in values with the deployment settings of `env` applied.
[[nodiscard]] InstallSettings install_settings_from_env(platform::Environment const& env);

// --- The install table ----------------------------------------------------------------------

enum class InstallerKind {
  Npm,     // npm install -g <package>
  Script,  // a checked vendor script run with sh
  Uv,      // uv tool install openhands --python 3.12
};

struct AgentInstaller {
  InstallerKind kind = InstallerKind::Npm;
  std::string program;  // "npm", "sh", "uv" (or the full path of a found uv)
  std::vector<std::string> args;
  std::string tool;  // the program that must be on the agent search path first
  std::string docs;
  std::string package;  // Npm: the package name
  ScriptSource script;  // Script: where it comes from; its path is appended to args
  std::vector<std::pair<std::string, std::string>> script_env;  // Script: the vendor's switches
  std::vector<std::string> script_args;                         // Script: after the script path
};

// The installers of an agent id (matched exactly), in the order they are tried; or the message
// the command fails with at once ("muse", and ids that are not installable).
[[nodiscard]] tl::expected<std::vector<AgentInstaller>, std::string> installers_for_agent(
    std::string_view agent_id, InstallSettings const& settings);

// --- Versions -------------------------------------------------------------------------------

struct ToolVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(ToolVersion const&, ToolVersion const&) = default;
};

// "v22.22.3\n" -> 22.22.3: trimmed, leading "v"s dropped, cut before the first "-", "+" or space,
// then major[.minor[.patch]] (missing parts 0, further parts ignored); nothing when one of the
// first three parts is not a decimal number.
[[nodiscard]] std::optional<ToolVersion> parse_tool_version(std::string_view output);
// `<tool> --version` on the agent search path; nothing when it cannot run or does not exit 0.
[[nodiscard]] std::optional<ToolVersion> tool_version(AgentEnvironment const& env, std::string_view tool);

// OpenClaw's Node.js rule: 22.22.3+, 24.15+, 25.9+ or 26+; every 23.x and everything older refused.
[[nodiscard]] bool openclaw_accepts_node(ToolVersion const& node);
// npm 11.16 and later take "--allow-scripts=<package>".
[[nodiscard]] bool npm_takes_allow_scripts(ToolVersion const& npm);
// The seven packages whose install scripts are allowed explicitly.
[[nodiscard]] bool package_scripts_allowed(std::string_view package);

// --- The streamed installer run -------------------------------------------------------------

inline constexpr std::size_t kCaptureLimit = 16383;

struct RunnerOptions {
  utils::Clock* clock = &utils::real_clock();
  std::chrono::seconds time_limit{1200};  // the installer's tree is killed after this
  std::chrono::seconds linger{5};         // reading goes on this long after the exit
  std::stop_token stop;                   // a stop kills the tree and ends the run
  // Called on the running thread once the installer's exit has been seen (tests move a fake
  // clock from here).
  std::function<void()> on_exit_seen_for_testing;
};

struct InstallerRun {
  bool timed_out = false;
  bool cancelled = false;
  int exit_code = 0;     // -1 when a signal ended the installer
  std::string captured;  // the lines, each with "\n", while at most kCaptureLimit bytes long
};

// Runs the prepared child (stdin, stdout, stderr and its session are set here), sending each
// output line to `emit` in the order read. Error: "Failed to spawn '<program>': <error>".
[[nodiscard]] tl::expected<InstallerRun, std::string> run_installer(
    utils::SpawnOptions options, std::function<void(std::string const& line)> const& emit, RunnerOptions const& runner);

// Ends the child and everything in its process group (SIGKILL), then reaps the child.
void kill_installer_tree(utils::Child& child);

// "<prefix>" + text as a JSON string, best effort.
using InstallEventSink = std::function<void(std::string_view event, std::string const& text)>;
void emit_install_log(InstallEventSink const& sink, std::string_view event, std::string const& text);

// True when any of the network-failure markers is in the (lower-cased) output.
[[nodiscard]] bool has_network_failure_marker(std::string_view output);

// --- The command ----------------------------------------------------------------------------

struct InstallContext {
  AgentEnvironment const* env = nullptr;  // not owned
  InstallSettings settings;
  InstallEventSink events;
  RunnerOptions runner;
  // Where a `uv` missing from PATH is looked for: this folder, then <resource folder>/bin.
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::filesystem::path> resource_folder;
};

// Works through the agent's installers; success, or the one message the caller shows.
[[nodiscard]] tl::expected<void, std::string> install_agent(InstallContext const& context, std::string_view agent_id,
                                                            std::optional<ProxyEnv> const& proxy);

}  // namespace qc::agents

#pragma once

// open_agent_terminal: opens a terminal window in which an agent's command runs, after a
// one-line banner naming the agent, its endpoint and model. The window stays open when the
// agent ends.
//
// The command, the banner and any variables reach the terminal's `bash` through its
// environment, never through its argument list (which every user can read in /proc).

#include "core/system/agents/agent_env.h"
#include "core/system/agents/proxy_env.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

// The `agent` argument.
struct AgentTerminalInfo {
  std::string agentId;
  std::string agentName;
  std::string endpoint;
  std::optional<std::string> model;
};

// `agentId`, `agentName` and `endpoint` strings (required), `model` a string or null.
[[nodiscard]] tl::expected<AgentTerminalInfo, std::string> agent_terminal_info_from_json(
    nlohmann::ordered_json const& value);

// "Quorix Chat – <name>" with control characters of the name turned into spaces, the name
// trimmed, and double quotes removed.
[[nodiscard]] std::string terminal_window_title(AgentTerminalInfo const& agent);
// "Quorix Chat - <name> - <endpoint>[ - <model>]" keeping only ASCII letters, digits and
// " .,:/_+=@-[]{}~#".
[[nodiscard]] std::string terminal_banner(AgentTerminalInfo const& agent);
// The window title as passed on: no double quotes, "%" or control characters, at most 120
// characters, trimmed.
[[nodiscard]] std::string terminal_title_text(std::string_view title);

// The command interpreter's escaping of a line: wrapped in double quotes, then "^" before each
// of & ( ) < > ^ | outside quotes (each double quote flips the state).
[[nodiscard]] std::string escape_for_command_interpreter(std::string_view line);
// The argument text a Windows console is opened with:
// /C start "<title>" cmd /K <escaped "echo <banner>& <command>">.
[[nodiscard]] std::string build_terminal_command_line(std::string_view trimmed_command,
                                                      std::optional<AgentTerminalInfo> const& agent);

// The environment variables the terminal's script reads.
inline constexpr char const* kTerminalCommandVariable = "QC_AGENT_TERMINAL_COMMAND";
inline constexpr char const* kTerminalBannerVariable = "QC_AGENT_TERMINAL_BANNER";

// What is started: the argument vector (x-terminal-emulator [-T <title>] -e bash -c <script>)
// and the variables carrying the banner and the command.
struct TerminalLaunch {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};
[[nodiscard]] TerminalLaunch build_terminal_launch(std::string_view trimmed_command,
                                                   std::optional<AgentTerminalInfo> const& agent);

// Opens the terminal and answers "opened", or "Empty terminal command", or
// "Failed to open terminal: <error>". The terminal starts in the home folder when it exists,
// with the agent search path and, when given, the proxy variables.
[[nodiscard]] tl::expected<std::string, std::string> open_agent_terminal(AgentEnvironment const& env,
                                                                         std::string_view command,
                                                                         std::optional<ProxyEnv> const& proxy,
                                                                         std::optional<AgentTerminalInfo> const& agent);

}  // namespace qc::agents

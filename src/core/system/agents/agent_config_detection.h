#pragma once

// Which external agents and editors already point at the local API server, read from their
// configuration files (where the configure commands write them) and the user's stored variables.
// Only reads; every problem with one agent's files makes that agent count as not configured.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/config_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kLogTargetDetection = "app_lib::core::system::agent_config_detection";

// The order of the result. Cline is never reported.
inline constexpr std::array<std::string_view, 19> kDetectedAgentOrder = {
    "kilo",  "claude-code", "pi",           "codex",  "opencode", "openclaude", "dsh",
    "zed",   "zcode",       "mimo",         "droid",  "copilot",  "openhands",  "poolside",
    "goose", "muse",        "quorix-agent", "hermes", "openclaw"};

// The ids configured for the server, in kDetectedAgentOrder; empty when the home folder or the
// Claude Code / OpenClaude locations cannot be resolved. Logs the result at debug level.
[[nodiscard]] std::vector<std::string> detect_configured_agents(AgentEnvironment const& env, std::uint16_t port);

// --- the reading rules, for the checks and their tests -----------------------------------------

// A readable text: UTF-8 and not blank; anything else (missing, unreadable) is nothing.
[[nodiscard]] std::optional<std::string> read_detection_text(std::filesystem::path const& path);
// A readable text without its leading U+FEFF, parsed as JSON, else as JSON5.
[[nodiscard]] std::optional<Json> read_detection_json(std::filesystem::path const& path);
// A stored user variable as stored (no expansion, no fallback to the program's environment);
// nothing when missing, blank or unreadable.
[[nodiscard]] std::optional<std::string> stored_user_var(AgentEnvironment const& env, std::string_view name);
// One line of a Codex config.toml, trimmed, is the header of our provider table.
[[nodiscard]] bool codex_toml_has_our_provider(std::string_view text);
// `["a", "b"]`: the ids quoted, comma-separated, bracketed.
[[nodiscard]] std::string debug_id_list(std::vector<std::string> const& ids);

}  // namespace qc::agents

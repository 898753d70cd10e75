#pragma once

// The agent conversation of one chat thread: `<data folder>/threads/<session_id>/agent-session.json`.
// A turn loads it at its start and saves it at its end; nothing is kept in memory between calls.
// The file is pretty JSON (two-space indent, members in a fixed order, no final newline), at most
// 4 MiB both ways, read strictly (a member given twice, an unknown turn type or status, or text
// after the root object is an error; unknown members are ignored). A save goes through a fresh
// temporary file in the same folder that is flushed and then renamed over the old file, so a
// failure or a crash leaves the old file untouched.

#include "core/agent/tools/tool_call.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::agent::runtime {

inline constexpr std::uint32_t kAgentSessionVersion = 2;
inline constexpr std::size_t kMaxSessionFileBytes = 4'194'304;
inline constexpr std::size_t kMaxSessionTurns = 96;
inline constexpr std::size_t kMaxLoadedTools = 8;
inline constexpr std::size_t kMaxLoadedSkills = 6;
inline constexpr std::size_t kMaxUserTurnChars = 8'000;
inline constexpr std::size_t kMaxReplyTurnChars = 12'000;
inline constexpr std::size_t kMaxSkillBodyChars = 16'000;
inline constexpr std::string_view kAgentSessionFileName = "agent-session.json";

struct AgentSessionTurn {
  struct User {
    std::string text;
    friend bool operator==(User const&, User const&) = default;
  };
  struct AssistantToolCall {
    std::string tool;
    std::optional<nlohmann::ordered_json> args;  // in memory only: never written or read
    friend bool operator==(AssistantToolCall const&, AssistantToolCall const&) = default;
  };
  struct ToolResult {
    std::string tool;
    tools::ToolOutcomeStatus status = tools::ToolOutcomeStatus::Ok;
    std::string summary;
    friend bool operator==(ToolResult const&, ToolResult const&) = default;
  };
  struct AssistantReply {
    std::string text;
    friend bool operator==(AssistantReply const&, AssistantReply const&) = default;
  };
  // The kinds 0 to 3 in this order.
  std::variant<User, AssistantToolCall, ToolResult, AssistantReply> value;
  friend bool operator==(AgentSessionTurn const&, AgentSessionTurn const&) = default;
};

// A skill loaded into the session.
struct LoadedSkillState {
  std::string name;
  std::string version;
  std::string body;             // at most 16,000 characters
  std::uint64_t loaded_at = 0;  // Unix seconds
  friend bool operator==(LoadedSkillState const&, LoadedSkillState const&) = default;
};

struct AgentSessionState {
  std::uint32_t version = kAgentSessionVersion;
  std::string session_id;
  std::uint64_t turn_count = 0;
  std::vector<AgentSessionTurn> turns;
  std::vector<std::string> loaded_tools;
  std::vector<LoadedSkillState> loaded_skills;
  friend bool operator==(AgentSessionState const&, AgentSessionState const&) = default;
};

// The file's text (pretty JSON) and its strict reader. The reader's errors are the parser's own
// description ("missing field `turns`", "duplicate field `version`", "unknown variant `x`, ...").
[[nodiscard]] tl::expected<std::string, std::string> serialize_agent_session(AgentSessionState const& state);
[[nodiscard]] tl::expected<AgentSessionState, std::string> parse_agent_session(std::string_view text);

// The `loaded_skills` array of a session file on its own (each element an object with the four
// required members `name`, `version`, `body`, `loaded_at`; unknown members ignored).
[[nodiscard]] tl::expected<std::vector<LoadedSkillState>, std::string> read_loaded_skills(std::string_view json_array);

// The first failed check, in order, of the nine rules on versions, ids, counts, sizes and tool
// names.
[[nodiscard]] tl::expected<void, std::string> validate_agent_session(AgentSessionState const& state,
                                                                     std::string_view expected_session_id);

// The path of the thread's session file on the thread folder's canonical path; the thread
// folder must lie directly inside the canonical threads folder (links to elsewhere are refused).
// Creates nothing.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_agent_thread_dir(
    std::filesystem::path const& data_folder, std::string_view session_id);

// The thread's state; a fresh one (version 2, no turns) when the thread folder has no file yet.
[[nodiscard]] tl::expected<AgentSessionState, std::string> load_agent_session(std::filesystem::path const& data_folder,
                                                                              std::string_view session_id);

// Validates and writes the state whole.
[[nodiscard]] tl::expected<void, std::string> save_agent_session(std::filesystem::path const& data_folder,
                                                                 AgentSessionState const& state);

// One prompt line: "USER: <text>", "ASSISTANT_TOOL_CALL: {"args":...,"tool":"..."}" (members in key
// order, "args" only while the turn carries them), "TOOL_RESULT: status=Ok; <summary>",
// "ASSISTANT: <text>".
[[nodiscard]] std::string render_session_turn(AgentSessionTurn const& turn);

}  // namespace qc::agent::runtime

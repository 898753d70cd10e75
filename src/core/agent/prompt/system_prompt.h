#pragma once

// The system prompt of an agent turn, built once per turn: persona, rules, skills, tools (common
// tools in full, rare ones by name, MCP tools), capabilities of this machine, instructions and
// the assistant profile; and the note on the turn's indexed documents for the prompt tail.

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/runtime/request.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/runtime/tool_catalogue.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

inline constexpr std::size_t kSkillsListChars = 16'000;
inline constexpr std::size_t kMcpEntriesBytes = 12'000;
inline constexpr std::size_t kMcpDescriptionChars = 160;
inline constexpr std::size_t kAssistantProfileChars = 8'000;
inline constexpr std::size_t kDocumentsListBytes = 2'000;

struct SkillSummary {
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> required_tools;
  std::vector<std::string> scripts;
  bool dangerous = false;
};

// The active skills of the catalogue (enabled, compatible, available) in name order.
[[nodiscard]] std::vector<SkillSummary> active_skill_summaries(runtime::SkillsCatalogue const& catalogue);

// What this build tells the model about the machine.
struct PlatformFacts {
  std::string platform = "linux";
  std::string architecture = "x86_64";
  std::string browser_channel = "none";
  bool clipboard = false;       // a clipboard program was found
  bool window_control = false;  // no window control on this build
  bool notifications = false;   // as the desktop notifier reports
};

struct SystemPromptInputs {
  bool channel_mode = false;
  bool reasoning = false;
  std::span<SkillSummary const> skills{};
  DisabledTools const* disabled_tools = nullptr;  // none: nothing disabled
  McpCatalog const* mcp = nullptr;                // none: MCP off for the turn
  PlatformFacts platform{};
  std::string working_dir{};  // display form
  std::optional<std::string> assistant_instructions{};
};

[[nodiscard]] std::string build_system_prompt(SystemPromptInputs const& inputs);

// "- <name> <signature>\n  <description>" and one "\n  e.g. <example>" per example.
[[nodiscard]] std::string render_common_tool(runtime::ToolSpec const& spec);

// The documents section of the tail, present only with a retrieval request.
[[nodiscard]] std::optional<std::string> documents_note(std::optional<runtime::AgentRagRequest> const& rag);

}  // namespace qc::agent::prompt

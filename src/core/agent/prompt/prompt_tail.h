#pragma once

// The part of a step's prompt rebuilt before every step (loaded tools and skills, folders,
// documents, the conversation fitted to the model's context, a one-time notice, the instruction
// to answer), the token estimate every prompt budget of the agent uses, and the character cuts
// of stored texts.

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/runtime/session_store.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agent::prompt {

inline constexpr std::size_t kLoadedToolsSectionBytes = 8'000;
inline constexpr std::size_t kMcpSchemaChars = 2'500;
inline constexpr std::size_t kLoadedSkillsSectionChars = 32'000;
inline constexpr std::size_t kSkillsPerStep = 6;
inline constexpr std::uint64_t kConversationBudgetCap = 32'000;
inline constexpr std::uint64_t kConversationBudgetFloor = 512;
inline constexpr std::uint64_t kContextSafetyMargin = 512;
inline constexpr std::uint64_t kConversationCutReserve = 80;

// max(ceil(characters / 3.6), ceil(max(words, 1) * 1.4)); 0 for an empty text.
[[nodiscard]] std::uint64_t estimate_tokens(std::string_view text);

// The text, or its first `limit` - 12 characters and "[truncated]" when it has more than `limit`
// characters (`limit` at least 12). Characters are code points, never bytes.
[[nodiscard]] std::string truncate_chars_marked(std::string_view text, std::size_t limit);
[[nodiscard]] std::string truncate_chars_16000(std::string_view text);

// Appends the turn and keeps only the newest 96.
void push_conversation_turn(std::vector<runtime::AgentSessionTurn>& conversation, runtime::AgentSessionTurn turn);

struct PromptTailInputs {
  std::string_view system_text{};
  std::span<std::string const> loaded_tools{};
  std::span<runtime::LoadedSkillState const> loaded_skills{};
  std::string_view workspace_text{};
  std::optional<std::string_view> documents_text{};
  std::string_view conversation_text{};
  std::optional<std::string_view> notice{};
  bool channel_mode = false;
  McpToolRegistry const* mcp_registry = nullptr;
};

struct PromptParts {
  std::string system_text;
  std::string tail;
};

[[nodiscard]] PromptParts render_prompt_tail(PromptTailInputs const& inputs);

// The text measured against the context: system text, a line feed, the tail.
[[nodiscard]] std::string measuring_prompt(PromptParts const& parts);

[[nodiscard]] std::string render_loaded_tools(std::span<std::string const> names, McpToolRegistry const* registry);
[[nodiscard]] std::string render_loaded_skills(std::span<runtime::LoadedSkillState const> skills);

// The workspace section: the primary folder (the first granted one, else the working folder),
// the other granted and the view-only folders, each listed once.
[[nodiscard]] std::string render_workspace_text(std::filesystem::path const& working_dir,
                                                std::span<std::filesystem::path const> granted,
                                                std::span<std::filesystem::path const> view_only);

// The conversation budget in estimated tokens: N - fixed - output limit - 512 (each step
// stopping at 0) within [512, 32000]; 32000 without a context size (none or 0).
[[nodiscard]] std::uint64_t conversation_budget(std::optional<std::uint64_t> context_size, std::uint64_t fixed_cost,
                                                std::uint64_t output_limit);

// The conversation as prompt lines, oldest first, cut from the oldest end to fit `budget`; a cut
// conversation begins with the newest dropped user turn and a summary line.
[[nodiscard]] std::string render_conversation_window(std::span<runtime::AgentSessionTurn const> turns,
                                                     std::uint64_t budget);

}  // namespace qc::agent::prompt

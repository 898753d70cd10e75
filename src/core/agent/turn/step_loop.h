#pragma once

// The bounded step loop of one agent turn: ask the model for a batch of tool calls, check and
// repair it, consult the loop guard, run the batch through the dispatcher, store the shaped
// results, and end with one turn_finished. It runs on the turn's own thread (model calls block
// for minutes) and owns the order of every event of the turn.

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/runtime/llm_client.h"
#include "core/agent/runtime/request.h"
#include "core/agent/runtime/session_store.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/tools/tool_context.h"
#include "core/agent/turn/loaded_items.h"
#include "core/agent/turn/reply_stream.h"
#include "utils/clock.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::agent::turn {

inline constexpr std::uint32_t kMaxTurnSteps = 25;
inline constexpr std::string_view kStepLimitReply =
    "I reached the maximum number of agent steps before completing the request.";

// The turn's reasoning setting: absent is unset; `on` false is off.
struct TurnReasoning {
  bool on = false;
  std::optional<std::string> effort;
  std::optional<std::uint32_t> budget_tokens;
};

struct AgentRunContext {
  std::string run_id;
  std::string session_id;
  std::string user_message;
  std::string system_prompt;
  std::optional<std::string> documents_note;
  std::filesystem::path working_dir;
  std::vector<std::filesystem::path> view_only_folders;
  std::optional<TurnReasoning> reasoning;
  bool channel_mode = false;
  runtime::AgentSamplingRequest sampling;
  std::uint32_t max_steps = kMaxTurnSteps;
  std::optional<std::string> selected_skill;
  prompt::DisabledTools disabled_tools;
  std::shared_ptr<runtime::AgentLlmClient> client;
  std::stop_token cancel;
  runtime::AgentSessionState* session = nullptr;          // not owned
  runtime::SkillsCatalogue const* skills = nullptr;       // not owned
  prompt::McpToolRegistry const* mcp_registry = nullptr;  // not owned; absent: no MCP tools
  EventSender events;
  tools::AgentToolDispatcher* dispatcher = nullptr;  // not owned
  tools::ToolContext* tools = nullptr;               // not owned: the granted folders, the loaded tools
  std::shared_ptr<LoadedSkills> loaded_skills = std::make_shared<LoadedSkills>();
  utils::Clock* clock = nullptr;  // not owned: the 600-second deadlines
};

// min(max_steps, 25), and 1 for 0.
[[nodiscard]] std::uint32_t step_limit_for(std::uint32_t max_steps);
// 8,192; with reasoning on, the budget plus 8,192 (saturating) or 16,384 without a budget.
[[nodiscard]] std::uint32_t output_limit_for(std::optional<TurnReasoning> const& reasoning);

// Done once turn_finished was sent (whatever its reason); the error of a failed event send
// otherwise, after which nothing more was sent and the session was not updated.
[[nodiscard]] tl::expected<void, std::string> run_agent_steps(AgentRunContext& context);

// A batch run as the loop runs it: a trailing terminal call held back until the rest finished,
// the rest in lanes by class, all lanes at once, the outcomes in batch order. A call with a
// prepared outcome is not dispatched; its outcome is a copy of that one.
[[nodiscard]] std::vector<tools::ToolOutcome> run_batch(tools::AgentToolDispatcher& dispatcher,
                                                        std::span<tools::ToolCallPayload const> calls,
                                                        std::span<std::optional<tools::ToolOutcome> const> prepared,
                                                        tools::ToolContext& context,
                                                        prompt::McpToolRegistry const* registry);

}  // namespace qc::agent::turn

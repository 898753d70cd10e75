#pragma once

// One whole agent turn: the request checked, the remembered approvals loaded, the folders
// settled, the model resolved and its client built, attachments staged, the run registered for
// cancellation, skills and MCP tools collected, the system prompt built, the session loaded
// under its lock, the step loop run, the session saved and the run released. A failure before
// the step loop ends the turn with its text and no event. Runs on the turn's own thread.

#include "core/agent/prompt/mcp_catalog.h"
#include "core/agent/runtime/events.h"
#include "core/agent/runtime/request.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/agent/tools/tool_context.h"
#include "core/agent/turn/step_loop.h"
#include "core/state/app_state.h"
#include "utils/clock.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qc::http {
class Engine;
}
namespace qc::context_expansion {
class ContextExpansionState;
class EventPort;
}  // namespace qc::context_expansion

namespace qc::agent::turn {

// What a turn takes from its host besides the application state.
struct TurnServices {
  tools::AgentToolDispatcher* dispatcher = nullptr;  // not owned
  utils::Clock* clock = nullptr;                     // the 600-second and 120-second limits
  http::Engine* http = nullptr;
  context_expansion::ContextExpansionState* expansion = nullptr;
  context_expansion::EventPort* expansion_events = nullptr;
  std::filesystem::path data_folder;
  std::filesystem::path resource_folder;
  platform::Environment const* environment = nullptr;
  std::vector<prompt::McpServerHandle> mcp_servers;  // the connected MCP servers
  prompt::McpServerLookup mcp_lookup;                // a connected server by name, for the calls
  // The document bridge of a turn whose retrieval options name a thread collection.
  std::function<std::shared_ptr<tools::docs::DocumentBridge>(runtime::AgentRagRequest const& rag)> documents;
  // The desktop's clipboard writer and notifier.
  std::shared_ptr<tools::desktop::DesktopToolServices const> desktop;
};

struct TurnRoots {
  std::vector<std::filesystem::path> editable;   // the working folder first, no duplicates
  std::vector<std::filesystem::path> view_only;  // in request order, duplicates kept
};

[[nodiscard]] tl::expected<TurnRoots, std::string> resolve_turn_roots(
    std::filesystem::path const& working_dir, std::vector<runtime::AgentExternalRoot> const& external_roots,
    platform::Environment const& env);
// Absent stays absent, NaN and infinities become absent, anything else is limited to [low, high].
[[nodiscard]] std::optional<float> clamp_sampling_value(std::optional<float> value, float low, float high);
[[nodiscard]] runtime::AgentSamplingRequest turn_sampling(runtime::AgentTurnRequest const& request);
[[nodiscard]] prompt::DisabledTools turn_disabled_tools(runtime::AgentTurnRequest const& request);
// What skill.run_script reads of the run's skills.
[[nodiscard]] tools::SkillScriptTable skill_script_table(runtime::SkillsCatalogue const& skills);
// The script runtime shipped with the program, when it is there.
[[nodiscard]] std::optional<std::filesystem::path> script_runtime_path(std::filesystem::path const& resource_folder);
// The checks made before anything else; the first failure's text.
[[nodiscard]] tl::expected<void, std::string> check_turn_request(runtime::AgentTurnRequest const& request);

[[nodiscard]] tl::expected<void, std::string> run_agent_turn(state::AppState& app,
                                                             runtime::AgentTurnRequest const& request,
                                                             std::shared_ptr<runtime::AgentEventChannel> events,
                                                             TurnServices const& services);

}  // namespace qc::agent::turn

#pragma once

// The seam between the step loop and the tool dispatcher: one call with the turn's tool context
// in, its outcome out. The dispatcher completes with an outcome in every case, failures and
// cancellation included. The context is built once per turn and shared by every call of it;
// a call changes none of its members except the connected roots (a granted folder is appended)
// and the loaded-tools list (tool.view).

#include "core/agent/policy/gate.h"
#include "core/agent/tools/tool_call.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::platform {
class Environment;
}

// The turn's MCP tool list belongs to the prompt layer above this one; the context only carries
// a pointer to it for the dispatcher, which lives above both.
namespace qc::agent::prompt {
class McpToolRegistry;
}
// Likewise the turn's model client, document bridge and desktop services, which the families
// above this layer define and use.
namespace qc::agent::runtime {
class AgentLlmClient;
}
namespace qc::agent::tools::docs {
class DocumentBridge;
}
namespace qc::agent::tools::desktop {
struct DesktopToolServices;
}

namespace qc::agent::tools {

struct AgentProcessTable;

// One root folder of the run, in canonical form.
struct ConnectedRoot {
  std::filesystem::path path;
  bool can_edit = true;
  friend bool operator==(ConnectedRoot const&, ConnectedRoot const&) = default;
};

// The run's connected roots: the working folder, the external roots the user may edit, then
// every folder granted during the run, in grant order. Readers copy the list; a grant appends
// under the exclusive lock.
class ConnectedRoots {
 public:
  ConnectedRoots() = default;
  explicit ConnectedRoots(std::vector<ConnectedRoot> roots) : m_roots(std::move(roots)) {}

  [[nodiscard]] std::vector<ConnectedRoot> snapshot() const {
    std::shared_lock const lock(m_lock);
    return m_roots;
  }
  // Appends the root unless one with an equal path is there; true when it was appended.
  bool append_unless_present(ConnectedRoot root) {
    std::unique_lock const lock(m_lock);
    for (ConnectedRoot const& r : m_roots)
      if (r.path == root.path) return false;
    m_roots.push_back(std::move(root));
    return true;
  }

 private:
  mutable std::shared_mutex m_lock;
  std::vector<ConnectedRoot> m_roots;  // guarded by m_lock
};

// The turn's loaded rare tools, oldest first, at most 8 names.
struct LoadedTools {
  static constexpr std::size_t kMaxNames = 8;
  std::mutex mutex;
  std::vector<std::string> names;  // guarded by mutex
};

using ToolNameSet = std::set<std::string, std::less<>>;

// What the run's skill table says of one skill.
struct SkillScriptEntry {
  std::filesystem::path folder;  // canonical, as the table records it
  std::vector<std::string> requires_scripts;
  bool enabled = true;
  bool compatible = true;
  std::vector<std::string> unavailable_reasons;
};
using SkillScriptTable = std::map<std::string, SkillScriptEntry, std::less<>>;

// Every member after the first two has an initialiser, so `ToolContext{cancel, &gate}` still
// builds without warnings.
struct ToolContext {
  std::stop_token cancel;                     // the turn's cancellation
  policy::AgentDecisionGate* gate = nullptr;  // not owned: the turn's gate
  // Not owned: the turn's folder-access gate; without one the decision gate's
  // await_folder_access answers.
  policy::FolderAccessGate* folder_gate = nullptr;
  std::optional<ToolNameSet> disabled_tools{};  // absent: nothing is disabled
  std::string session_id{};
  std::filesystem::path working_folder{};  // absolute; the base of relative path arguments
  std::shared_ptr<ConnectedRoots> connected_roots = std::make_shared<ConnectedRoots>();
  std::vector<std::filesystem::path> read_only_roots{};   // canonical; also the attachment roots
  prompt::McpToolRegistry const* mcp_registry = nullptr;  // not owned; absent: no MCP tools
  bool auto_approve_mcp = false;
  std::shared_ptr<LoadedTools> loaded_tools = std::make_shared<LoadedTools>();
  // The runtime's skill.view (the skill's name in, its outcome out); absent: the turn has no
  // skills.
  std::function<ToolOutcome(std::string const& name)> apply_skill_view{};
  std::filesystem::path code_index_folder{};
  std::shared_ptr<AgentProcessTable> processes{};
  // Not owned: where "~" and the user's folders are looked up; absent: the process environment.
  platform::Environment const* environment = nullptr;
  // The run's skills as skill.run_script reads them, and the script runtime shipped with the
  // program; absent: the turn has no skills.
  std::shared_ptr<SkillScriptTable const> skill_scripts{};
  std::optional<std::filesystem::path> bun_path{};
  // The documents indexed for the thread and its project; absent: the turn has no collection.
  std::shared_ptr<docs::DocumentBridge> documents{};
  // The clipboard writer and the notifier of the desktop; absent: those tools fail with their
  // services' texts.
  std::shared_ptr<desktop::DesktopToolServices const> desktop{};
  // The turn's own model, which vision.describe asks; absent: no vision client.
  std::shared_ptr<runtime::AgentLlmClient> model_client{};
};

inline constexpr std::string_view kToolCallCancelled = "Tool call cancelled";

class AgentToolDispatcher {
 public:
  virtual ~AgentToolDispatcher() = default;
  [[nodiscard]] virtual ToolOutcome dispatch_agent_tool(ToolCallPayload const& call, ToolContext& context) = 0;
};

}  // namespace qc::agent::tools

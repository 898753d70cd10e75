#pragma once

// The seam between the step loop and the tool dispatcher: one call with the turn's tool context
// in, its outcome out. The dispatcher completes with an outcome in every case, failures and
// cancellation included.

#include "core/agent/policy/gate.h"
#include "core/agent/tools/tool_call.h"

#include <stop_token>

namespace qc::agent::tools {

struct ToolContext {
  std::stop_token cancel;                     // the turn's cancellation
  policy::AgentDecisionGate* gate = nullptr;  // not owned: the turn's gate
};

inline constexpr std::string_view kToolCallCancelled = "Tool call cancelled";

class AgentToolDispatcher {
 public:
  virtual ~AgentToolDispatcher() = default;
  [[nodiscard]] virtual ToolOutcome dispatch_agent_tool(ToolCallPayload const& call, ToolContext& context) = 0;
};

}  // namespace qc::agent::tools

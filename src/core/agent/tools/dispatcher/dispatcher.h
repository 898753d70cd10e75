#pragma once

// The agent's tool dispatcher: one call of a turn in, exactly one outcome out. Entry checks
// (cancellation, disabled tools, `os.proc.kill` arguments) come first, then admission, then the
// one body that serves the call's exact name; the body's outcome is answered unchanged.

#include "core/agent/tools/fs/fs_tools.h"
#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_context.h"

#include <memory>

namespace qc::agent::tools {

class ToolDispatcher final : public AgentToolDispatcher {
 public:
  explicit ToolDispatcher(ToolBodies bodies) : m_bodies(std::move(bodies)) {}

  [[nodiscard]] ToolOutcome dispatch_agent_tool(ToolCallPayload const& call, ToolContext& context) override;

  [[nodiscard]] ToolBodies const& bodies() const { return m_bodies; }

 private:
  [[nodiscard]] ToolOutcome dispatch(ToolCallPayload const& call, ToolContext& context);
  ToolBodies m_bodies;  // fixed after construction: dispatches read it without a lock
};

// Every tool family's bodies: one `register_…(bodies)` line per family. The document parser is a
// plugin this layer cannot name: whoever builds the dispatcher hands it in, and without it
// os.fs.read_document is not served.
void register_builtin_tool_bodies(ToolBodies& bodies, DocumentTextReader documents = {});

// A dispatcher with every built-in family registered.
[[nodiscard]] std::unique_ptr<ToolDispatcher> make_agent_tool_dispatcher(DocumentTextReader documents = {});

}  // namespace qc::agent::tools

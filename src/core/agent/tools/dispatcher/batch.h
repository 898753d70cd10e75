#pragma once

// The batch executor: which calls of one step may overlap in time. The step loop sorts a batch
// into lanes by class; each lane runs here through the dispatcher and answers one
// (position, outcome) pair per call. Read-only calls run together; every other lane runs its
// calls one after another in batch order, past failures.

#include "core/agent/tools/tool_context.h"

#include <cstddef>
#include <span>
#include <vector>

namespace qc::agent::tools {

// The calls of one class within a batch: positions into the batch, in batch order.
struct ToolLane {
  ToolClass tool_class = ToolClass::Unknown;
  std::vector<std::size_t> positions;
};

struct IndexedToolOutcome {
  std::size_t position = 0;
  ToolOutcome outcome;
  friend bool operator==(IndexedToolOutcome const&, IndexedToolOutcome const&) = default;
};

// Runs the call at `position` through the dispatcher. A position outside the batch answers an
// error outcome, so a lane still answers one pair per position.
[[nodiscard]] IndexedToolOutcome run_indexed_tool_call(AgentToolDispatcher& dispatcher,
                                                       std::span<ToolCallPayload const> calls, std::size_t position,
                                                       ToolContext& context);

// A read-only lane: every call started at once, each on a thread of its own (a call may wait
// minutes for the user, so none borrows a pool thread), the pairs in lane order whatever order
// they finish in. Any other lane: one call at a time in lane order, each to its outcome before
// the next starts; a failing call does not stop the lane. Blocks until the lane's last outcome
// is in; the turn's cancellation reaches every call through the context.
[[nodiscard]] std::vector<IndexedToolOutcome> run_tool_batch(AgentToolDispatcher& dispatcher, ToolLane const& lane,
                                                             std::span<ToolCallPayload const> calls,
                                                             ToolContext& context);

}  // namespace qc::agent::tools

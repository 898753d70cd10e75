/*
 * Runs the calls of one lane and returns their outcomes in the lane's order, each with its
 * position in the batch. Lanes of read-only calls use one thread per call, the calling thread
 * included, and other lanes run one call after another. All calls of a lane share the same
 * context.
 */
#include "core/agent/tools/dispatcher/batch.h"

#include "core/agent/tools/tool_args.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>

namespace qc::agent::tools {

IndexedToolOutcome run_indexed_tool_call(AgentToolDispatcher& dispatcher, std::span<ToolCallPayload const> calls,
                                         std::size_t position, ToolContext& context) {
  // A bad position becomes an error outcome under that position, so the lane still gets one result
  // for each entry.
  if (position >= calls.size())
    return {position, error_outcome(fmt::format("No tool call at position {} of the batch", position))};
  return {position, dispatcher.dispatch_agent_tool(calls[position], context)};
}

std::vector<IndexedToolOutcome> run_tool_batch(AgentToolDispatcher& dispatcher, ToolLane const& lane,
                                               std::span<ToolCallPayload const> calls, ToolContext& context) {
  std::vector<IndexedToolOutcome> results;
  results.reserve(lane.positions.size());
  if (lane.tool_class != ToolClass::ReadOnly || lane.positions.size() <= 1) {
    for (std::size_t const position : lane.positions)
      results.push_back(run_indexed_tool_call(dispatcher, calls, position, context));
    return results;
  }
  // Each slot is written by its own thread only; the joins below order those writes before
  // the reads.
  std::vector<std::optional<IndexedToolOutcome>> slots(lane.positions.size());
  {
    // The inner block matters: leaving it joins the threads, so no slot is read while a call is
    // still running.
    std::vector<std::jthread> threads;
    threads.reserve(lane.positions.size() - 1);
    for (std::size_t i = 1; i < lane.positions.size(); ++i) {
      try {
        threads.emplace_back(
            [&, i] { slots[i] = run_indexed_tool_call(dispatcher, calls, lane.positions[i], context); });
      } catch (std::system_error const&) {
        break;  // no thread to be had: the calls left run on this one below
      }
    }
    slots[0] = run_indexed_tool_call(dispatcher, calls, lane.positions[0], context);
  }
  // An empty slot means its thread was not started. After this loop each slot holds a value.
  for (std::size_t i = 1; i < slots.size(); ++i)
    if (!slots[i]) slots[i] = run_indexed_tool_call(dispatcher, calls, lane.positions[i], context);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace qc::agent::tools

#pragma once

// The events of an agent turn: fourteen kinds sent, in order, on the `onEvent` channel that the
// front end passed to `agent_run_turn`. Each is one compact JSON object whose first key "type"
// names the kind, followed by the kind's fields in a fixed order; optional values are left out
// (never null), floats are written in their shortest form keeping ".0", a value that is not
// finite as null.

#include "core/agent/tools/tool_call.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::shell {
class App;
class Channel;
}  // namespace qc::shell

namespace qc::agent::runtime {

using Json = nlohmann::ordered_json;
using tools::ToolCallPayload;
using tools::ToolOutcome;
using tools::ToolOutcomeStatus;

struct ToolExecution {
  ToolCallPayload call;
  ToolOutcome outcome;
  std::uint64_t batch_index = 0;
  std::uint64_t batch_size = 0;
};

struct ApprovalResource {
  std::string kind;
  std::string value;
  std::string operation;
};

struct AgentTurnUsage {
  double tokens_in = 0;
  double tokens_out = 0;
  std::optional<double> tps;
  std::optional<double> ttft_ms;
};

enum class LoopLevel : std::uint8_t { Warn, Critical, Breaker };
enum class LoopDetector : std::uint8_t { GenericRepeat, NoProgress, Wandering };

struct TurnStarted {
  std::string run_id;
  std::string session_id;
};
struct StepStarted {
  std::uint32_t step_index = 0;
};
struct ReasoningDelta {
  std::uint32_t step_index = 0;
  std::string text;
};
struct AssistantDelta {
  std::string text;
};
struct ToolCallParsed {
  ToolCallPayload call;
  std::uint64_t batch_index = 0;
  std::uint64_t batch_size = 0;
};
struct ToolCallExecuted {
  ToolExecution result;
};
struct ApprovalRequested {
  std::string run_id;
  std::string approval_id;
  std::string tool;
  std::string reason;
  Json preview;  // written as it is, null included
  std::vector<ApprovalResource> affected_resources;
  bool can_remember = false;
};
struct FolderAccessRequested {
  std::string run_id;
  std::string access_id;
  std::string tool;
  std::string path;
  std::string display_name;
  std::string root_id;
  std::string reason;
};
struct LoopDetected {
  LoopLevel level = LoopLevel::Warn;
  LoopDetector detector = LoopDetector::GenericRepeat;
  std::string message;
};
struct ParseRetry {
  std::uint32_t step_index = 0;
  std::string reason;
};
struct BatchTrimmed {
  std::uint32_t step_index = 0;
  std::string reason;
  std::string kept_tool;
  std::vector<std::string> dropped_tools;
};
struct AssistantReply {
  std::string text;
};
struct StepError {
  std::string message;
  std::string category;
};
struct TurnFinished {
  std::string reason;
  std::uint32_t step_count = 0;
  std::optional<AgentTurnUsage> usage;
};

// The kinds in declaration order.
using AgentEvent = std::variant<TurnStarted, StepStarted, ReasoningDelta, AssistantDelta, ToolCallParsed,
                                ToolCallExecuted, ApprovalRequested, FolderAccessRequested, LoopDetected, ParseRetry,
                                BatchTrimmed, AssistantReply, StepError, TurnFinished>;

// The kind's name, the value of "type".
[[nodiscard]] std::string_view agent_event_type(AgentEvent const& event);
[[nodiscard]] std::string_view loop_level_name(LoopLevel level);
[[nodiscard]] std::string_view loop_detector_name(LoopDetector detector);

// The JSON objects, members in their listed order.
[[nodiscard]] Json agent_event_json(AgentEvent const& event);
[[nodiscard]] Json tool_outcome_json(ToolOutcome const& outcome);
// Compact JSON text of an event and of an outcome written on its own (the MCP layer).
[[nodiscard]] std::string serialize_agent_event(AgentEvent const& event);
[[nodiscard]] std::string serialize_tool_outcome(ToolOutcome const& outcome);

// A run's event channel. Delivers one event message to the front end, or answers why it could
// not (the window that owns the channel has gone, say). Shared by the run's task and the tasks it
// awaits; sends are delivered in the order they were made.
class AgentEventChannel {
 public:
  virtual ~AgentEventChannel() = default;
  [[nodiscard]] virtual tl::expected<void, std::string> deliver(Json message) = 0;
};

// The front end's channel of one call. A send to a window that is no longer open fails with
// "the window '<label>' that owns the event channel has gone".
class ShellAgentEventChannel final : public AgentEventChannel {
 public:
  // `app` may be null (no window check); otherwise it outlives the channel.
  ShellAgentEventChannel(shell::Channel channel, shell::App* app);
  ~ShellAgentEventChannel() override;
  [[nodiscard]] tl::expected<void, std::string> deliver(Json message) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Serializes the event and hands it to the channel in one call; answers the channel's error. The
// event is consumed either way; nothing is retried.
[[nodiscard]] tl::expected<void, std::string> send_agent_event(AgentEventChannel& channel, AgentEvent event);

}  // namespace qc::agent::runtime

/*
 * Turns agent events into JSON messages and delivers them to the window that follows the run.
 * std::visit picks the Writer overload for the event held, which starts from an object with the
 * type name and adds the event's fields; calls, usage and outcomes have helpers of their own.
 * send_agent_event builds the message and gives it to the channel, whose shell version reports an
 * error when the window has gone or the channel is closed. The serialize functions produce the
 * same JSON as text.
 */
#include "core/agent/runtime/events.h"

#include "platform/shell/app.h"
#include "platform/shell/channel.h"

#include <cmath>

namespace qc::agent::runtime {

namespace {

// A float as the events write it: non-finite values as null (nlohmann writes the shortest text
// that reads back to the same value and keeps ".0" on whole numbers).
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Shared by tool_call_parsed and tool_call_executed, so a call has the same shape in both.
Json call_json(ToolCallPayload const& call) {
  Json j = Json::object();
  j["tool"] = call.tool;
  j["args"] = call.args;
  return j;
}

// Absent and null differ here: tps and ttft_ms are left out when not set, while a value that is
// set but not finite is written as null. The token counts are always present.
Json usage_json(AgentTurnUsage const& u) {
  Json j = Json::object();
  j["tokens_in"] = number(u.tokens_in);
  j["tokens_out"] = number(u.tokens_out);
  if (u.tps) j["tps"] = number(*u.tps);
  if (u.ttft_ms) j["ttft_ms"] = number(*u.ttft_ms);
  return j;
}

Json with_type(std::string_view type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// Needs an overload for each alternative of AgentEvent, or the std::visit below does not compile.
// The type names written here have to agree with those in kTypes, which nothing checks at compile
// time.
struct Writer {
  Json operator()(TurnStarted const& e) const {
    Json j = with_type("turn_started");
    j["run_id"] = e.run_id;
    j["session_id"] = e.session_id;
    return j;
  }
  Json operator()(StepStarted const& e) const {
    Json j = with_type("step_started");
    j["step_index"] = e.step_index;
    return j;
  }
  Json operator()(ReasoningDelta const& e) const {
    Json j = with_type("reasoning_delta");
    j["step_index"] = e.step_index;
    j["text"] = e.text;
    return j;
  }
  Json operator()(AssistantDelta const& e) const {
    Json j = with_type("assistant_delta");
    j["text"] = e.text;
    return j;
  }
  Json operator()(ToolCallParsed const& e) const {
    Json j = with_type("tool_call_parsed");
    j["call"] = call_json(e.call);
    j["batch_index"] = e.batch_index;
    j["batch_size"] = e.batch_size;
    return j;
  }
  Json operator()(ToolCallExecuted const& e) const {
    Json j = with_type("tool_call_executed");
    // Call, outcome and batch position sit one level down, under "result", whereas
    // tool_call_parsed has its call and batch position at the top.
    Json r = Json::object();
    r["call"] = call_json(e.result.call);
    r["outcome"] = tool_outcome_json(e.result.outcome);
    r["batch_index"] = e.result.batch_index;
    r["batch_size"] = e.result.batch_size;
    j["result"] = std::move(r);
    return j;
  }
  Json operator()(ApprovalRequested const& e) const {
    Json j = with_type("approval_requested");
    j["run_id"] = e.run_id;
    j["approval_id"] = e.approval_id;
    j["tool"] = e.tool;
    j["reason"] = e.reason;
    j["preview"] = e.preview;
    // Begins as an array, so a request without affected resources writes [] and not null.
    Json resources = Json::array();
    for (ApprovalResource const& r : e.affected_resources) {
      Json o = Json::object();
      o["kind"] = r.kind;
      o["value"] = r.value;
      o["operation"] = r.operation;
      resources.push_back(std::move(o));
    }
    j["affected_resources"] = std::move(resources);
    j["can_remember"] = e.can_remember;
    return j;
  }
  Json operator()(FolderAccessRequested const& e) const {
    Json j = with_type("folder_access_requested");
    j["run_id"] = e.run_id;
    j["access_id"] = e.access_id;
    j["tool"] = e.tool;
    j["path"] = e.path;
    j["display_name"] = e.display_name;
    j["root_id"] = e.root_id;
    j["reason"] = e.reason;
    return j;
  }
  Json operator()(LoopDetected const& e) const {
    Json j = with_type("loop_detected");
    j["level"] = loop_level_name(e.level);
    j["detector"] = loop_detector_name(e.detector);
    j["message"] = e.message;
    return j;
  }
  Json operator()(ParseRetry const& e) const {
    Json j = with_type("parse_retry");
    j["step_index"] = e.step_index;
    j["reason"] = e.reason;
    return j;
  }
  Json operator()(BatchTrimmed const& e) const {
    Json j = with_type("batch_trimmed");
    j["step_index"] = e.step_index;
    j["reason"] = e.reason;
    j["kept_tool"] = e.kept_tool;
    // Set before the loop, so the key is there as an empty array even when no tool was dropped.
    j["dropped_tools"] = Json::array();
    for (std::string const& t : e.dropped_tools) j["dropped_tools"].push_back(t);
    return j;
  }
  Json operator()(AssistantReply const& e) const {
    Json j = with_type("assistant_reply");
    j["text"] = e.text;
    return j;
  }
  Json operator()(StepError const& e) const {
    Json j = with_type("step_error");
    j["message"] = e.message;
    j["category"] = e.category;
    return j;
  }
  Json operator()(TurnFinished const& e) const {
    Json j = with_type("turn_finished");
    j["reason"] = e.reason;
    j["step_count"] = e.step_count;
    // The key is left out when the turn has no usage to report.
    if (e.usage) j["usage"] = usage_json(*e.usage);
    return j;
  }
};

// Indexed by the variant's index, so the names must stand in the order of the alternatives of
// AgentEvent.
constexpr std::string_view kTypes[] = {
    "turn_started",     "step_started",       "reasoning_delta",    "assistant_delta",
    "tool_call_parsed", "tool_call_executed", "approval_requested", "folder_access_requested",
    "loop_detected",    "parse_retry",        "batch_trimmed",      "assistant_reply",
    "step_error",       "turn_finished",
};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(std::size(kTypes) == std::variant_size_v<AgentEvent>);

}  // namespace

std::string_view agent_event_type(AgentEvent const& event) { return kTypes[event.index()]; }

std::string_view loop_level_name(LoopLevel level) {
  switch (level) {
    case LoopLevel::Warn:
      return "warn";
    case LoopLevel::Critical:
      return "critical";
    case LoopLevel::Breaker:
      return "breaker";
  }
  // A value that no case names is written as "warn".
  return "warn";
}

std::string_view loop_detector_name(LoopDetector detector) {
  switch (detector) {
    case LoopDetector::GenericRepeat:
      return "generic_repeat";
    case LoopDetector::NoProgress:
      return "no_progress";
    case LoopDetector::Wandering:
      return "wandering";
  }
  return "generic_repeat";
}

// Status and summary are always written; details appears only when the outcome has it.
Json tool_outcome_json(ToolOutcome const& outcome) {
  Json j = Json::object();
  j["status"] = tools::tool_status_name(outcome.status);
  j["summary"] = outcome.summary;
  if (outcome.details) j["details"] = *outcome.details;
  return j;
}

Json agent_event_json(AgentEvent const& event) { return std::visit(Writer{}, event); }

std::string serialize_agent_event(AgentEvent const& event) {
  // By default nlohmann throws on invalid UTF-8 when dumping; with replace the bad bytes become
  // U+FFFD, so odd bytes in a text do not make the dump fail. The indent of -1 keeps everything on
  // one line, and false leaves characters outside ASCII unescaped.
  return agent_event_json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string serialize_tool_outcome(ToolOutcome const& outcome) {
  // Uses the same settings as serialize_agent_event, so an outcome's text may hold invalid UTF-8
  // here too.
  return tool_outcome_json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The application pointer may be null; deliver then leaves out its window check.
struct ShellAgentEventChannel::Impl {
  shell::Channel channel;
  shell::App* app;  // owned by the host; outlives the channel
};

ShellAgentEventChannel::ShellAgentEventChannel(shell::Channel channel, shell::App* app)
    : m_impl(std::make_unique<Impl>(Impl{std::move(channel), app})) {}

// Defaulted here, where Impl is complete, because std::unique_ptr needs the whole type to delete
// it.
ShellAgentEventChannel::~ShellAgentEventChannel() = default;

tl::expected<void, std::string> ShellAgentEventChannel::deliver(Json message) {
  std::string const& label = m_impl->channel.window_label();
  // The window is looked up again for each message, so one that closes during a run shows up as an
  // error at the next event. Without an application only the channel's own state decides.
  if (m_impl->app && !m_impl->app->windows().get(label))
    return tl::make_unexpected("the window '" + label + "' that owns the event channel has gone");
  if (!m_impl->channel.send(std::move(message))) return tl::make_unexpected(std::string("the event channel is closed"));
  return {};
}

tl::expected<void, std::string> send_agent_event(AgentEventChannel& channel, AgentEvent event) {
  AgentEvent const consumed = std::move(event);
  // The message is complete before deliver is called and owns its values, so a channel may keep it
  // after the event has gone. A delivery error goes back to the caller.
  return channel.deliver(agent_event_json(consumed));
}

}  // namespace qc::agent::runtime

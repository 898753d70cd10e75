/*
 * Runs one agent turn as a bounded series of steps. Each step renders a prompt from the session,
 * streams a completion, parses it into tool calls, checks the batch, runs it and stores the
 * results in the session, from which the next prompt is built. An answer that cannot be parsed or
 * used gets at most one repair per step. The turn ends on a successful reply or finish, a failure,
 * a cancel, a loop stop or the step limit. Progress goes out as events, and an error is returned
 * only when sending one fails.
 */
#include "core/agent/turn/step_loop.h"

#include "core/agent/prompt/batch_rules.h"
#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/prompt/tool_call_parse.h"
#include "core/agent/tools/dispatcher/batch.h"
#include "core/agent/turn/loop_guard.h"
#include "core/agent/turn/repair.h"
#include "core/agent/turn/result_storage.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace qc::agent::turn {

namespace {

using runtime::AgentCompletionRequest;
using runtime::AgentCompletionResult;
using runtime::AgentEvent;
using runtime::LlmClientError;
using tools::ToolCallPayload;
using tools::ToolOutcome;
using Kind = LlmClientError::Kind;
using Sent = tl::expected<void, std::string>;

// In channel mode these tags go to the stream sink and, with reasoning on, into the request as
// well, so both sides work with the same pair.
constexpr std::string_view kChannelOpen = "<|channel>thought\n";
constexpr std::string_view kChannelClose = "<channel|>";

// Hands a prepared outcome back in place of dispatching; every other call goes through.
class PreparedOutcomes final : public tools::AgentToolDispatcher {
 public:
  PreparedOutcomes(tools::AgentToolDispatcher& inner, std::span<ToolCallPayload const> calls,
                   std::span<std::optional<ToolOutcome> const> prepared)
      : m_inner(inner), m_calls(calls), m_prepared(prepared) {}
  ToolOutcome dispatch_agent_tool(ToolCallPayload const& call, tools::ToolContext& context) override {
    // The position comes from the address of call, so call must be an element of the span given to
    // the constructor. A copy would give a meaningless index.
    auto const position = static_cast<std::size_t>(&call - m_calls.data());
    if (position < m_prepared.size() && m_prepared[position]) return *m_prepared[position];
    return m_inner.dispatch_agent_tool(call, context);
  }

 private:
  tools::AgentToolDispatcher& m_inner;
  std::span<ToolCallPayload const> m_calls;
  std::span<std::optional<ToolOutcome> const> m_prepared;
};

// The outcome of the part of a step that ends the turn, or goes on.
enum class Flow : std::uint8_t { Continue, Ended };
using Step = tl::expected<Flow, std::string>;

// Holds the state of one turn and is used for a single run(). A Step that carries an error means
// an event could not be sent; a model failure that ends the turn is reported as events and comes
// back as Flow::Ended.
class StepLoop {
 public:
  explicit StepLoop(AgentRunContext& ctx) : m_ctx(ctx), m_send(ctx.events) {}

  Sent run();

 private:
  Sent send(AgentEvent event) {
    auto sent = m_send(std::move(event));
    // Only the first failure is kept, and run() returns it in preference to a later one.
    if (!sent && !m_send_error) m_send_error = sent.error();
    return sent;
  }
  Sent send_all(std::vector<AgentEvent> events) {
    for (AgentEvent& e : events)
      if (auto sent = send(std::move(e)); !sent) return sent;
    return {};
  }

  Step end_cancelled();
  Step end_failed(std::string message, std::string_view category, std::uint32_t step_count);
  Step end_reply(std::string const& tool, std::string const& text, std::string const& streamed);
  Step end_loop_stop(GuardVerdict::Stop const& stop);
  void update_session(std::optional<std::string> reply);

  Sent start();
  Step step();
  Step run_parsed_batch(std::vector<ToolCallPayload> calls, std::string const& answer, std::string const& streamed,
                        AgentCompletionRequest const& request, bool repaired);
  Step repair(std::string error_text, std::string previous, AgentCompletionRequest const& request,
              std::string const& streamed);
  Step execute(std::vector<ToolCallPayload> calls, std::string const& streamed);

  [[nodiscard]] prompt::ToolClassContext classes() const { return {m_ctx.mcp_registry}; }

  AgentRunContext& m_ctx;
  EventSender& m_send;
  std::optional<std::string> m_send_error;
  std::uint32_t m_step_limit = 1;
  std::uint32_t m_output_limit = 8'192;
  std::uint32_t m_step_index = 0;
  TurnUsageMeter m_usage;
  // Text for the model about a trimmed batch or a loop warning. It is set in one step, shown in
  // the next prompt and then cleared; a later message in the same step replaces an earlier one.
  std::optional<std::string> m_notice;
  LoopGuard m_guard;
  std::vector<std::string> m_mcp_tool_names;
  std::optional<std::string> m_grammar_full;
  // The grammar handed to repair: the same as m_grammar_full in channel mode, otherwise built with
  // think off.
  std::optional<std::string> m_grammar_plain;
  std::shared_ptr<nlohmann::ordered_json const> m_schema;
  std::optional<ReasoningTags> m_tags;
  runtime::AgentCompletionReasoning m_request_reasoning;
};

// Reports m_step_index as the step count, so the step being cancelled is not counted.
Step StepLoop::end_cancelled() {
  if (auto s = send(runtime::TurnFinished{"cancelled", m_step_index, m_usage.usage()}); !s)
    return tl::unexpected(s.error());
  update_session(std::nullopt);
  return Flow::Ended;
}

// The caller picks step_count: m_step_index if the completion request failed, one more for
// failures later in the step.
Step StepLoop::end_failed(std::string message, std::string_view category, std::uint32_t step_count) {
  if (auto s = send(runtime::StepError{std::move(message), std::string(category)}); !s)
    return tl::unexpected(s.error());
  if (auto s = send(runtime::TurnFinished{"failed", step_count, m_usage.usage()}); !s) return tl::unexpected(s.error());
  update_session(std::nullopt);
  return Flow::Ended;
}

// final_reply_events gets the text already streamed next to the full reply. tool, which is "reply"
// or "finish", becomes the reason in TurnFinished.
Step StepLoop::end_reply(std::string const& tool, std::string const& text, std::string const& streamed) {
  if (auto s = send_all(final_reply_events(text, streamed)); !s) return tl::unexpected(s.error());
  if (auto s = send(runtime::TurnFinished{tool, m_step_index + 1, m_usage.usage()}); !s)
    return tl::unexpected(s.error());
  update_session(text);
  return Flow::Ended;
}

Step StepLoop::end_loop_stop(GuardVerdict::Stop const& stop) {
  QC_LOG_WARN(kRunnerLogTarget, "Agent loop guard stopped the turn: {}", loop_stop_log_text(stop.tool, stop.count));
  if (auto s = send(runtime::LoopDetected{runtime::LoopLevel::Breaker, stop.detector, std::string(kLoopStopMessage)});
      !s)
    return tl::unexpected(s.error());
  return end_failed(std::string(kLoopStopMessage), "loop", m_step_index + 1);
}

// Closes the turn in the session. The callers send their final event first, so a failed send
// leaves the session's loaded tools, loaded skills and turn count as they were.
void StepLoop::update_session(std::optional<std::string> reply) {
  runtime::AgentSessionState& session = *m_ctx.session;
  if (reply)
    prompt::push_conversation_turn(session.turns,
                                   {runtime::AgentSessionTurn::AssistantReply{
                                       prompt::truncate_chars_marked(*reply, runtime::kMaxReplyTurnChars)}});
  auto tools_now = snapshot_loaded_tools(*m_ctx.tools->loaded_tools);
  // Entries beyond the limit are dropped from the end of the list.
  if (tools_now.size() > runtime::kMaxLoadedTools) tools_now.resize(runtime::kMaxLoadedTools);
  session.loaded_tools = std::move(tools_now);
  auto skills_now = snapshot_loaded_skills(*m_ctx.loaded_skills);
  if (skills_now.size() > runtime::kMaxLoadedSkills) skills_now.resize(runtime::kMaxLoadedSkills);
  session.loaded_skills = std::move(skills_now);
  // Arguments stay in the history while the turn runs and are dropped when it ends; the tool names
  // remain.
  for (runtime::AgentSessionTurn& turn : session.turns)
    if (auto* call = std::get_if<runtime::AgentSessionTurn::AssistantToolCall>(&turn.value)) call->args.reset();
  // Stops at the maximum instead of wrapping to 0. The count is part of the spill file names, so
  // wrapping would reuse the names of early turns.
  if (session.turn_count < std::numeric_limits<std::uint64_t>::max()) ++session.turn_count;
}

// Announces the turn, then loads the session's tools and skills into the shared state that the
// tools work on. Each list is replaced under its own mutex, which is released at the end of its
// block.
Sent StepLoop::start() {
  if (auto s = send(runtime::TurnStarted{m_ctx.run_id, m_ctx.session_id}); !s) return s;
  m_usage = TurnUsageMeter{};
  m_step_limit = step_limit_for(m_ctx.max_steps);
  {
    auto& loaded = *m_ctx.tools->loaded_tools;
    std::lock_guard const lock(loaded.mutex);
    loaded.names = restore_loaded_tools(m_ctx.session->loaded_tools, m_ctx.mcp_registry);
  }
  static runtime::SkillsCatalogue const kNoSkills{};
  runtime::SkillsCatalogue const& skills = m_ctx.skills ? *m_ctx.skills : kNoSkills;
  {
    std::lock_guard const lock(m_ctx.loaded_skills->mutex);
    m_ctx.loaded_skills->entries = restore_loaded_skills(m_ctx.session->loaded_skills, skills);
  }
  // A handler that is already set is kept. The lambda captures skills and loaded by value rather
  // than this, so it does not depend on the StepLoop.
  if (!m_ctx.tools->apply_skill_view && m_ctx.skills)
    m_ctx.tools->apply_skill_view = [skills = m_ctx.skills, loaded = m_ctx.loaded_skills](std::string const& name) {
      return apply_skill_view(name, *skills, *loaded);
    };
  return {};
}

Sent StepLoop::run() {
  if (auto s = start(); !s) return s;
  static runtime::SkillsCatalogue const kNoSkills{};
  runtime::SkillsCatalogue const& skills = m_ctx.skills ? *m_ctx.skills : kNoSkills;
  // Comes after start(), which replaces the loaded skills and would discard this one. On failure
  // the turn ends before the user message is stored and without update_session, so the turn count
  // does not move.
  if (m_ctx.selected_skill) {
    ToolOutcome const loaded = apply_skill_view(*m_ctx.selected_skill, skills, *m_ctx.loaded_skills);
    if (loaded.status != tools::ToolOutcomeStatus::Ok) {
      if (auto s = send(runtime::StepError{loaded.summary, "skill"}); !s) return s;
      return send(runtime::TurnFinished{"failed", 0, m_usage.usage()});
    }
  }
  prompt::push_conversation_turn(
      m_ctx.session->turns,
      {runtime::AgentSessionTurn::User{prompt::truncate_chars_marked(m_ctx.user_message, runtime::kMaxUserTurnChars)}});

  runtime::AgentLlmCapabilities const caps = m_ctx.client->capabilities();
  // The names are collected first because the grammars and the schema below are built from them.
  if (m_ctx.mcp_registry)
    for (auto const& entry : m_ctx.mcp_registry->entries()) m_mcp_tool_names.push_back(entry.name);
  bool const reasoning_on = m_ctx.reasoning && m_ctx.reasoning->on;
  std::vector<std::string> const active = prompt::active_skill_names(skills);
  if (caps.supports_grammar) {
    prompt::ToolCallGrammarInputs inputs{active, m_ctx.channel_mode, !m_ctx.channel_mode && reasoning_on,
                                         m_mcp_tool_names, m_ctx.disabled_tools};
    m_grammar_full = prompt::build_tool_call_grammar(inputs);
    if (m_ctx.channel_mode) {
      m_grammar_plain = m_grammar_full;
    } else {
      inputs.think = false;
      m_grammar_plain = prompt::build_tool_call_grammar(inputs);
    }
  }
  // Channel mode sets its tags even when reasoning is off. With neither channel mode nor
  // reasoning, m_tags stays empty.
  if (m_ctx.channel_mode)
    m_tags = ReasoningTags{std::string(kChannelOpen), std::string(kChannelClose)};
  else if (reasoning_on)
    m_tags = ReasoningTags{"<think>", "</think>"};
  // Three cases: no setting leaves the default mode, off gives Disabled, and on gives Enabled with
  // effort, budget and tags.
  if (m_ctx.reasoning) {
    if (!m_ctx.reasoning->on) {
      m_request_reasoning.mode = runtime::AgentCompletionReasoning::Mode::Disabled;
    } else {
      m_request_reasoning.mode = runtime::AgentCompletionReasoning::Mode::Enabled;
      m_request_reasoning.effort = m_ctx.reasoning->effort;
      m_request_reasoning.budget_tokens = m_ctx.reasoning->budget_tokens;
      m_request_reasoning.start_tag = m_ctx.channel_mode ? std::string(kChannelOpen) : "<think>";
      m_request_reasoning.end_tag = m_ctx.channel_mode ? std::string(kChannelClose) : "</think>";
    }
  }
  m_output_limit = output_limit_for(m_ctx.reasoning);
  if (caps.supports_json_schema)
    m_schema = std::make_shared<nlohmann::ordered_json const>(
        prompt::build_tool_call_schema(active, m_ctx.disabled_tools, m_mcp_tool_names));

  // m_step_index moves on only after a step that returns Continue, so in a step that ends the turn
  // it still names that step.
  while (m_step_index < m_step_limit) {
    auto flow = step();
    if (!flow) return tl::unexpected(m_send_error.value_or(flow.error()));
    if (*flow == Flow::Ended) return {};
    ++m_step_index;
  }
  // Reached when the steps run out without a reply. The fixed text is sent and also stored as the
  // assistant's reply, so the history shows how this turn ended.
  if (auto s = send(runtime::AssistantReply{std::string(kStepLimitReply)}); !s) return s;
  if (auto s = send(runtime::TurnFinished{"max_steps", m_step_limit, m_usage.usage()}); !s) return s;
  update_session(std::string(kStepLimitReply));
  return {};
}

// One round: build the prompt, get a completion, parse it and pass the calls on. Cancel is checked
// at the start, when the probe fails and after the completion.
Step StepLoop::step() {
  if (m_ctx.cancel.stop_requested()) return end_cancelled();
  if (auto s = send(runtime::StepStarted{m_step_index}); !s) return tl::unexpected(s.error());

  // Tools, skills and folders are read anew in each step, so what the last batch loaded or
  // connected shows in this prompt.
  std::vector<std::string> const loaded_tools = snapshot_loaded_tools(*m_ctx.tools->loaded_tools);
  std::vector<runtime::LoadedSkillState> const loaded_skills = snapshot_loaded_skills(*m_ctx.loaded_skills);
  std::vector<std::filesystem::path> granted;
  for (auto const& root : m_ctx.tools->connected_roots->snapshot()) granted.push_back(root.path);
  std::string const workspace = prompt::render_workspace_text(m_ctx.working_dir, granted, m_ctx.view_only_folders);

  std::optional<std::string_view> documents;
  if (m_ctx.documents_note) documents = *m_ctx.documents_note;
  std::optional<std::string_view> notice;
  if (m_notice) notice = *m_notice;
  prompt::PromptTailInputs inputs{m_ctx.system_prompt, loaded_tools, loaded_skills, workspace,
                                  documents,           "",           notice,        m_ctx.channel_mode,
                                  m_ctx.mcp_registry};
  // The first render has an empty conversation and measures the tokens of everything else. The
  // conversation is then cut to the budget that this leaves, and the second render includes it.
  prompt::PromptParts const measuring = prompt::render_prompt_tail(inputs);
  std::uint64_t const fixed = prompt::estimate_tokens(prompt::measuring_prompt(measuring));
  std::optional<std::uint64_t> context_size;
  // A failed probe does not end the turn unless it comes with a cancel: context_size stays empty
  // and the budget is worked out without it.
  if (auto probed = m_ctx.client->probe_context_window(m_ctx.cancel); probed) {
    context_size = *probed;
  } else if (probed.error().kind() == Kind::Cancelled || m_ctx.cancel.stop_requested()) {
    return end_cancelled();
  } else {
    QC_LOG_WARN(kRunnerLogTarget, "Agent /props context probe failed; using configured cap: {}",
                runtime::describe_llm_error(probed.error()));
  }
  std::uint64_t const budget = prompt::conversation_budget(context_size, fixed, m_output_limit);
  std::string const conversation = prompt::render_conversation_window(m_ctx.session->turns, budget);
  inputs.conversation_text = conversation;
  prompt::PromptParts parts = prompt::render_prompt_tail(inputs);
  // Must come after the second render, because notice is a view into this string. Clearing it
  // makes a notice appear in one prompt only.
  m_notice.reset();

  AgentCompletionRequest request(std::move(parts.tail), std::move(parts.system_text), m_grammar_full, m_schema);
  request.reasoning = m_request_reasoning;
  request.n_predict = m_output_limit;
  auto const& s = m_ctx.sampling;
  // A setting that is absent keeps the request's own default.
  if (s.temperature) request.temperature = *s.temperature;
  if (s.top_p) request.top_p = *s.top_p;
  if (s.top_k) request.top_k = *s.top_k;
  if (s.min_p) request.min_p = s.min_p;
  if (s.frequency_penalty) request.frequency_penalty = s.frequency_penalty;
  if (s.presence_penalty) request.presence_penalty = s.presence_penalty;
  if (s.repeat_penalty) request.repeat_penalty = *s.repeat_penalty;

  ReplyStreamSink sink(m_send, m_usage, m_step_index, m_tags);
  // The sink sends through m_send directly, past send(), so the first failure has to be recorded
  // here as well.
  runtime::AgentStreamSink stream = [&](runtime::AgentStreamDelta d) -> tl::expected<void, std::string> {
    auto sent = sink(d);
    if (!sent && !m_send_error) m_send_error = sent.error();
    return sent;
  };
  auto completion = runtime::tool_step_deadline<AgentCompletionResult>(
      *m_ctx.clock, m_ctx.cancel,
      [&](std::stop_token stop) { return m_ctx.client->complete_streaming(request, stop, stream); });
  // The order matters. A failed send may also surface as a completion error, so it is checked
  // first. A cancel comes next and wins even over a finished completion, whose usage and calls are
  // then dropped.
  if (m_send_error) return tl::unexpected(*m_send_error);
  if (m_ctx.cancel.stop_requested()) return end_cancelled();
  if (!completion) {
    LlmClientError const& error = completion.error();
    if (error.kind() == Kind::Cancelled) return end_cancelled();
    // A step that ran out of time is repaired with no previous answer. The text streamed so far is
    // passed along, because end_reply needs it.
    if (error.kind() == Kind::DeadlineExceeded) {
      if (auto sent = send(runtime::ParseRetry{m_step_index, std::string(kStepDeadlineReason)}); !sent)
        return tl::unexpected(sent.error());
      return repair(std::string(kStepDeadlineReason), "", request, sink.reply_text());
    }
    return end_failed(runtime::step_error_message(error), runtime::step_error_category(error), m_step_index);
  }
  m_usage.record_step_usage(*completion);
  // Sends the reasoning in one piece if the sink did not stream it.
  if (!completion->reasoning.empty() && !sink.reasoning_streamed())
    if (auto sent = send(runtime::ReasoningDelta{m_step_index, completion->reasoning}); !sent)
      return tl::unexpected(sent.error());

  auto parsed = prompt::parse_tool_calls(completion->content, m_ctx.channel_mode);
  if (!parsed) {
    // An answer cut off by a limit is not repaired. Reasoning that was not streamed yet is sent,
    // then the turn ends with a context overflow if the window filled up, or else with an output
    // limit error.
    if (completion->stop_kind == runtime::AgentStopKind::Limit) {
      if (!sink.prelude_reasoning_streamed()) {
        std::string const reasoning =
            prompt::strip_reasoning_prelude(completion->content, m_ctx.channel_mode).reasoning;
        if (!reasoning.empty())
          if (auto sent = send(runtime::ReasoningDelta{m_step_index, reasoning}); !sent)
            return tl::unexpected(sent.error());
      }
      LlmClientError const error =
          completion->truncated
              ? LlmClientError::context_overflow("the context window filled up before the tool call finished")
              : LlmClientError::output_limit(request.n_predict);
      return end_failed(runtime::describe_llm_error(error), runtime::turn_error_category(error), m_step_index + 1);
    }
    std::string const reason = runtime::describe_llm_error(parsed.error());
    if (auto sent = send(runtime::ParseRetry{m_step_index, reason}); !sent) return tl::unexpected(sent.error());
    return repair(reason, completion->content, request, sink.reply_text());
  }
  if (parsed->reasoning && !parsed->reasoning->empty() && !sink.prelude_reasoning_streamed())
    if (auto sent = send(runtime::ReasoningDelta{m_step_index, *parsed->reasoning}); !sent)
      return tl::unexpected(sent.error());
  // repaired is false here, which still leaves one repair open for this batch.
  return run_parsed_batch(std::move(parsed->calls), completion->content, sink.reply_text(), request, false);
}

// Asks for a corrected batch and runs it with repaired set, so run_parsed_batch cannot come back
// here and a step has at most one repair. streamed is still the text of the first attempt.
Step StepLoop::repair(std::string error_text, std::string previous, AgentCompletionRequest const& request,
                      std::string const& streamed) {
  RepairInputs const inputs{std::move(error_text), std::move(previous), &request,
                            &m_grammar_plain,      m_ctx.channel_mode,  classes()};
  auto repaired = repair_tool_call(inputs, *m_ctx.client, m_ctx.cancel, *m_ctx.clock);
  if (m_ctx.cancel.stop_requested()) return end_cancelled();
  if (!repaired) {
    if (repaired.error().kind() == Kind::Cancelled) return end_cancelled();
    return end_failed(runtime::describe_llm_error(repaired.error()), runtime::turn_error_category(repaired.error()),
                      m_step_index + 1);
  }
  m_usage.record_step_usage(repaired->completion);
  return run_parsed_batch(std::move(repaired->calls), repaired->completion.content, streamed, request, true);
}

// Runs a valid batch as it is. Otherwise it tries to trim the batch, then to repair it, and fails
// the turn if the batch was already repaired.
Step StepLoop::run_parsed_batch(std::vector<ToolCallPayload> calls, std::string const& answer,
                                std::string const& streamed, AgentCompletionRequest const& request, bool repaired) {
  auto const issues = prompt::validate_tool_batch(calls, classes());
  if (issues.empty()) return execute(std::move(calls), streamed);
  std::string const reason = prompt::describe_batch_issues(issues);
  std::optional<prompt::TrimmedBatch> trimmed;
  bool solo = false;
  // Trimming to a solo call is tried only on a first answer. Trimming surplus terminals is also
  // tried on a repaired batch, as the last way to save it.
  if (prompt::only_solo_issues(issues) && !repaired) {
    trimmed = prompt::trim_to_solo_call(calls, classes());
    solo = trimmed.has_value();
  }
  if (!trimmed) trimmed = prompt::trim_surplus_terminals(calls, classes());
  if (trimmed) {
    if (auto sent = send(runtime::BatchTrimmed{m_step_index, reason, trimmed->kept_tool, trimmed->dropped_tools});
        !sent)
      return tl::unexpected(sent.error());
    // The model learns about the dropped calls from the next prompt; if the kept calls end the
    // turn, this notice is not shown.
    m_notice = solo ? prompt::solo_trim_notice(*trimmed) : prompt::terminal_trim_notice(*trimmed);
    return execute(std::move(trimmed->kept), streamed);
  }
  if (repaired) {
    LlmClientError const error = LlmClientError::invalid_response(fmt::format("Repair failed: {}", reason));
    return end_failed(runtime::describe_llm_error(error), runtime::turn_error_category(error), m_step_index + 1);
  }
  if (auto sent = send(runtime::ParseRetry{m_step_index, reason}); !sent) return tl::unexpected(sent.error());
  return repair(reason, answer, request, streamed);
}

// Announces the calls, lets the guard judge them, runs the batch, then reports and stores the
// outcomes. It expects at least one call. Events follow the order of the calls, whatever order the
// lanes finish in.
Step StepLoop::execute(std::vector<ToolCallPayload> calls, std::string const& streamed) {
  std::size_t const n = calls.size();
  for (std::size_t i = 0; i < n; ++i)
    if (auto sent = send(runtime::ToolCallParsed{calls[i], i, n}); !sent) return tl::unexpected(sent.error());

  std::vector<std::optional<ToolOutcome>> prepared(n);
  for (std::size_t i = 0; i < n; ++i) {
    GuardVerdict verdict = m_guard.consult(calls[i]);
    if (verdict.report) {
      bool const warn = verdict.report->level == runtime::LoopLevel::Warn;
      // Copied now because the report is moved into the event on the next line.
      std::string message = verdict.report->message;
      if (auto sent = send(std::move(*verdict.report)); !sent) return tl::unexpected(sent.error());
      if (warn) m_notice = std::move(message);
    }
    // The guard judges the calls before run_batch starts, so a stop on the third call means that
    // the first two do not run either.
    if (verdict.stop) return end_loop_stop(*verdict.stop);
    // A refusal stands in for the outcome, and run_batch then does not dispatch that call.
    prepared[i] = std::move(verdict.refusal);
  }

  std::vector<ToolOutcome> const outcomes =
      run_batch(*m_ctx.dispatcher, calls, prepared, *m_ctx.tools, m_ctx.mcp_registry);

  std::optional<std::pair<std::string, std::string>> terminal;
  for (std::size_t i = 0; i < n; ++i) {
    m_guard.record_call_outcome(calls[i].tool, calls[i].args, outcomes[i]);
    if (auto sent = send(runtime::ToolCallExecuted{runtime::ToolExecution{calls[i], outcomes[i], i, n}}); !sent)
      return tl::unexpected(sent.error());
    // A failed reply or finish leaves terminal empty, so the turn goes on to another step. If
    // several succeed, the last one counts.
    if ((calls[i].tool == "reply" || calls[i].tool == "finish") && outcomes[i].status == tools::ToolOutcomeStatus::Ok)
      terminal = std::make_pair(calls[i].tool, outcomes[i].summary);
  }
  if (n > 1)
    if (auto warning = m_guard.check_batch(calls, outcomes)) {
      std::string message = warning->message;
      if (auto sent = send(std::move(*warning)); !sent) return tl::unexpected(sent.error());
      m_notice = std::move(message);
    }

  bool const trailing_terminal =
      prompt::classify_batch_tool(calls.back().tool, m_ctx.mcp_registry) == tools::ToolClass::Terminal;
  // A closing terminal call is not stored as a tool call: for three calls ending in one, stored is
  // 2. On success its text reaches the session through end_reply.
  std::size_t const stored = trailing_terminal ? n - 1 : n;
  for (std::size_t i = 0; i < stored; ++i) {
    // Turn, step and position tell the spill files of a session apart. turn_count stays the same
    // until the turn ends.
    SpillPlace const place{m_ctx.working_dir, m_ctx.session_id, m_ctx.session->turn_count, m_step_index, i};
    std::string text = stored_result_text(place, calls[i].tool, outcomes[i]);
    prompt::push_conversation_turn(m_ctx.session->turns,
                                   {runtime::AgentSessionTurn::AssistantToolCall{calls[i].tool, calls[i].args}});
    prompt::push_conversation_turn(m_ctx.session->turns, {runtime::AgentSessionTurn::ToolResult{
                                                             calls[i].tool, outcomes[i].status, std::move(text)}});
  }
  if (terminal) return end_reply(terminal->first, terminal->second, streamed);
  return Flow::Continue;
}

}  // namespace

// 0 still gives one step; larger values are held to kMaxTurnSteps.
std::uint32_t step_limit_for(std::uint32_t max_steps) {
  return max_steps == 0 ? 1 : std::min(max_steps, kMaxTurnSteps);
}

std::uint32_t output_limit_for(std::optional<TurnReasoning> const& reasoning) {
  if (!reasoning || !reasoning->on) return 8'192;
  if (!reasoning->budget_tokens) return 16'384;
  // Adds in 64 bits, so a budget near the 32-bit maximum is clamped instead of wrapping. A budget
  // of 4,000 gives 12,192.
  std::uint64_t const sum = std::uint64_t{*reasoning->budget_tokens} + 8'192;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// Groups the calls into lanes by tool class, runs the lanes side by side and puts the outcomes
// back in call order. A terminal call at the end waits until the lanes are done. The lanes share
// dispatcher and context, so both have to cope with use from several threads at once.
std::vector<ToolOutcome> run_batch(tools::AgentToolDispatcher& dispatcher, std::span<ToolCallPayload const> calls,
                                   std::span<std::optional<ToolOutcome> const> prepared, tools::ToolContext& context,
                                   prompt::McpToolRegistry const* registry) {
  std::vector<ToolOutcome> outcomes(calls.size());
  if (calls.empty()) return outcomes;
  PreparedOutcomes guarded(dispatcher, calls, prepared);
  bool const hold_terminal = prompt::classify_batch_tool(calls.back().tool, registry) == tools::ToolClass::Terminal;
  std::size_t const main_count = hold_terminal ? calls.size() - 1 : calls.size();
  std::vector<tools::ToolLane> lanes;
  // Lanes stand in the order in which their class is first seen, and positions within a lane
  // ascend: classes A, B, A give A with 0 and 2, and B with 1.
  for (std::size_t i = 0; i < main_count; ++i) {
    tools::ToolClass const cls = prompt::classify_batch_tool(calls[i].tool, registry);
    auto it = std::find_if(lanes.begin(), lanes.end(), [&](tools::ToolLane const& l) { return l.tool_class == cls; });
    if (it == lanes.end()) {
      lanes.push_back({cls, {}});
      it = std::prev(lanes.end());
    }
    it->positions.push_back(i);
  }
  // One slot per lane, sized before the threads start, so each thread writes to its own element
  // without a lock.
  std::vector<std::vector<tools::IndexedToolOutcome>> results(lanes.size());
  // A single lane runs on the calling thread. If the batch is just one terminal call there are no
  // lanes, and neither branch runs.
  if (lanes.size() == 1) {
    results[0] = tools::run_tool_batch(guarded, lanes[0], calls, context);
  } else if (!lanes.empty()) {
    // Every lane at once, each on a thread of its own: a lane may wait minutes for the user.
    std::vector<std::jthread> running;
    running.reserve(lanes.size());
    // l is captured by value because the loop changes it. The jthread destructors join at the end
    // of this block, so results is complete before it is read.
    for (std::size_t l = 0; l < lanes.size(); ++l)
      running.emplace_back([&, l] { results[l] = tools::run_tool_batch(guarded, lanes[l], calls, context); });
  }
  // Outcomes are placed by position; a position that no lane returns keeps its default outcome.
  for (auto& lane : results)
    for (auto& r : lane)
      if (r.position < outcomes.size()) outcomes[r.position] = std::move(r.outcome);
  // Passes through guarded as well, so a refusal also holds for the terminal call.
  if (hold_terminal) outcomes.back() = tools::run_indexed_tool_call(guarded, calls, calls.size() - 1, context).outcome;
  return outcomes;
}

// A turn that failed or was cancelled still returns a value; how it ended is told by the
// TurnFinished event. Each call builds a new StepLoop, so the usage, the notice and the step index
// start afresh.
tl::expected<void, std::string> run_agent_steps(AgentRunContext& context) {
  StepLoop loop(context);
  return loop.run();
}

}  // namespace qc::agent::turn

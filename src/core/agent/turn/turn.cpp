/*
 * Turns one request into an AgentRunContext and hands it to the step loop. The small helpers each
 * translate one part of the request into the types the loop, the prompt or the tools take, and
 * run_agent_turn calls them in order, returning at the first error. Once the run is registered,
 * one stop source serves the chat probe, both gates, the tools and the loop. The contexts hold
 * plain pointers to locals of run_agent_turn, so those locals must stay alive until
 * run_agent_steps returns. The session is loaded, changed in place and saved under a single hold
 * of its lock.
 */
#include "core/agent/turn/turn.h"

#include "core/agent/llm_client/model_clients.h"
#include "core/agent/llm_client/turn_target.h"
#include "core/agent/policy/gates.h"
#include "core/agent/policy/pending.h"
#include "core/agent/policy/remembered_approvals.h"
#include "core/agent/prompt/attachments.h"
#include "core/agent/prompt/system_prompt.h"
#include "core/agent/runtime/active_runs.h"
#include "core/agent/runtime/folders.h"
#include "core/agent/runtime/session_store.h"
#include "core/agent/runtime/skills_catalogue.h"
#include "core/sessions/mirror.h"
#include "utils/text.h"

#include <cmath>

namespace qc::agent::turn {

namespace {

// Releases the run by its ticket on every way out.
class RunRelease {
 public:
  // Takes over a ticket that register_active_run has already granted; build it right after that
  // call, so that no return in between leaves the run registered.
  RunRelease(state::AppState& app, runtime::ActiveRunTicket ticket) : m_app(app), m_ticket(std::move(ticket)) {}
  ~RunRelease() { runtime::release_active_run(m_app, m_ticket); }
  // A copy would release the same ticket a second time, so copying is ruled out.
  RunRelease(RunRelease const&) = delete;
  RunRelease& operator=(RunRelease const&) = delete;

 private:
  // Held by reference: the application state has to outlive this object.
  state::AppState& m_app;
  runtime::ActiveRunTicket m_ticket;
};

// Keeps three cases apart: nullopt when the request has no reasoning settings or the model cannot
// think, `on` false when it can but the user turned it off, and `on` true with the effort and
// budget copied over.
std::optional<TurnReasoning> turn_reasoning(runtime::AgentTurnRequest const& request) {
  if (!request.reasoning || !request.reasoning->supports_thinking) return std::nullopt;
  if (!request.reasoning->enabled) return TurnReasoning{false, std::nullopt, std::nullopt};
  return TurnReasoning{true, request.reasoning->effort_value, request.reasoning->budget_tokens};
}

}  // namespace

// View-only roots are resolved in the first pass, editable ones only after the working folder, so
// that the working folder is always editable.front(). With working folder /w and editable roots
// /a, /w, /a the result is /w, /a. The first path that cannot be expanded or canonicalized fails
// the whole call.
tl::expected<TurnRoots, std::string> resolve_turn_roots(std::filesystem::path const& working_dir,
                                                        std::vector<runtime::AgentExternalRoot> const& external_roots,
                                                        platform::Environment const& env) {
  TurnRoots roots;
  std::vector<std::filesystem::path> waiting;
  for (runtime::AgentExternalRoot const& root : external_roots) {
    auto expanded = runtime::expand_home_path(root.path, env);
    if (!expanded) return tl::make_unexpected(std::move(expanded).error());
    // Expanded now but canonicalized later: a bad home path is reported in request order, while
    // the place in `editable` has to wait for the working folder.
    if (root.can_edit) {
      waiting.push_back(std::move(*expanded));
      continue;
    }
    auto canonical = runtime::canonicalize_agent_roots(*expanded);
    if (!canonical) return tl::make_unexpected(std::move(canonical).error());
    roots.view_only.push_back(std::move(*canonical));
  }
  auto primary = runtime::canonicalize_agent_roots(working_dir);
  if (!primary) return tl::make_unexpected(std::move(primary).error());
  roots.editable.push_back(std::move(*primary));
  for (auto const& path : waiting) {
    auto canonical = runtime::canonicalize_agent_roots(path);
    if (!canonical) return tl::make_unexpected(std::move(canonical).error());
    // The comparison uses canonical paths, so two spellings that resolve to one folder count as a
    // duplicate. The linear search also catches a root equal to the working folder.
    if (std::find(roots.editable.begin(), roots.editable.end(), *canonical) == roots.editable.end())
      roots.editable.push_back(std::move(*canonical));
  }
  return roots;
}

std::optional<float> clamp_sampling_value(std::optional<float> value, float low, float high) {
  // The finite check must come before the clamp: comparisons with NaN are false, so std::clamp
  // would hand NaN straight through to the model request.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::clamp(*value, low, high);
}

// Without the override flag the request's values are ignored and every field stays at its default.
// Otherwise each value is limited on its own: a temperature of 3.0 becomes 2.0, a repeat penalty
// of 0 becomes 0.5, and an absent value stays absent.
runtime::AgentSamplingRequest turn_sampling(runtime::AgentTurnRequest const& request) {
  if (!request.sampling_overridden || !request.sampling) return {};
  auto const& s = *request.sampling;
  runtime::AgentSamplingRequest out;
  out.temperature = clamp_sampling_value(s.temperature, 0.0f, 2.0f);
  out.top_p = clamp_sampling_value(s.top_p, 0.0f, 1.0f);
  // An integer has no NaN case, so only the lower bound is applied; -5 becomes 0 and there is no
  // upper limit here.
  if (s.top_k) out.top_k = std::max(*s.top_k, 0);
  out.min_p = clamp_sampling_value(s.min_p, 0.0f, 1.0f);
  out.frequency_penalty = clamp_sampling_value(s.frequency_penalty, -2.0f, 2.0f);
  out.presence_penalty = clamp_sampling_value(s.presence_penalty, -2.0f, 2.0f);
  out.repeat_penalty = clamp_sampling_value(s.repeat_penalty, 0.5f, 2.0f);
  return out;
}

// The result goes to the system prompt, the tool context and the step loop alike, so that a tool
// switched off for the turn is treated the same way in all three.
prompt::DisabledTools turn_disabled_tools(runtime::AgentTurnRequest const& request) {
  prompt::DisabledTools disabled;
  if (!request.web_search) disabled.insert({"os.web.search", "os.web.fetch"});
  if (!request.rag) disabled.insert({"docs.list", "docs.retrieve", "docs.chunks"});
  return disabled;
}

// Disabled and incompatible skills are kept, with their flags and reasons, instead of being
// filtered out; the reader of the table can then tell an unavailable skill from an unknown one.
tools::SkillScriptTable skill_script_table(runtime::SkillsCatalogue const& skills) {
  tools::SkillScriptTable table;
  for (auto const& [name, entry] : skills.skills)
    table.emplace(name, tools::SkillScriptEntry{entry.directory, entry.manifest.requires_scripts, entry.enabled,
                                                entry.compatible, entry.unavailable_reasons});
  return table;
}

std::optional<std::filesystem::path> script_runtime_path(std::filesystem::path const& resource_folder) {
  std::filesystem::path const path = resource_folder / "resources/bin" / "bun";
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false, so the absence of the
  // runtime gives nullopt and not an exception.
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

// Trimming makes a run id of two blanks count as empty. The fields are checked in a fixed order,
// so a request with several faults reports only the first; collection names are looked at only
// when retrieval is requested.
tl::expected<void, std::string> check_turn_request(runtime::AgentTurnRequest const& request) {
  if (utils::trim_whitespace(request.run_id).empty())
    return tl::make_unexpected(std::string("run_id must not be empty"));
  if (auto valid = runtime::validate_session_id(request.session_id); !valid) return valid;
  if (utils::trim_whitespace(request.model_id).empty())
    return tl::make_unexpected(std::string("model_id must not be empty"));
  if (utils::trim_whitespace(request.user_message).empty())
    return tl::make_unexpected(std::string("user_message must not be empty"));
  if (request.rag) {
    if (auto valid = runtime::validate_collection_name(request.rag->thread_collection); !valid) return valid;
    if (request.rag->project_collection)
      if (auto valid = runtime::validate_collection_name(*request.rag->project_collection); !valid) return valid;
  }
  return {};
}

tl::expected<void, std::string> run_agent_turn(state::AppState& app, runtime::AgentTurnRequest const& request,
                                               std::shared_ptr<runtime::AgentEventChannel> events,
                                               TurnServices const& services) {
  if (auto checked = check_turn_request(request); !checked) return checked;
  std::filesystem::path const& data = services.data_folder;
  platform::Environment const& env = *services.environment;

  // The same object is passed to the approval gate below, so the allowlist loaded here is what the
  // gate consults.
  auto remembered = app.member<policy::RememberedApprovals>();
  if (auto loaded = policy::load_approval_allowlist(*remembered, data); !loaded) return loaded;

  // A view into the request's own string, valid because the request outlives the call. An absent
  // folder stays absent and leaves the choice to resolve_agent_working_dir.
  std::optional<std::string_view> working_text;
  if (request.working_dir) working_text = *request.working_dir;
  auto working = runtime::resolve_agent_working_dir(data, working_text, env);
  if (!working) return tl::make_unexpected(std::move(working).error());
  auto roots = resolve_turn_roots(*working, request.external_roots, env);
  if (!roots) return tl::make_unexpected(std::move(roots).error());

  auto target = llm_client::resolve_turn_target(app, request);
  if (!target) return tl::make_unexpected(std::move(target).error());
  // Checked before staging, so attachments the model cannot take are refused before
  // stage_attachments runs.
  if (auto vision = llm_client::check_turn_vision(request.attachments, *target); !vision) return vision;

  if (auto valid = prompt::validate_attachments(request.attachments); !valid) return valid;
  auto staged = prompt::stage_attachments(data, request.session_id, request.attachments);
  if (!staged) return tl::make_unexpected(std::move(staged).error());
  std::string const user_message = prompt::attachment_block(request.user_message, staged->files);
  // The staging folder joins the view-only folders, which go both to the tools and to the step
  // loop; the model can thus be told of the folder and the tools can read from it.
  std::vector<std::filesystem::path> view_only = roots->view_only;
  if (staged->folder) view_only.push_back(*staged->folder);

  auto client = llm_client::make_agent_llm_client(
      *target, llm_client::MlxExpansionRequest{request.model_id, request.capabilities, request.context_window},
      llm_client::ModelClientServices{*services.http, *services.clock, sessions::sessions_registry(app),
                                      services.expansion, services.expansion_events});
  if (!client) return tl::make_unexpected(std::move(client).error());

  std::stop_source token;
  // From here on the run can be cancelled by its id. Everything before this returns without a
  // registration to undo; everything after it relies on `release`.
  auto ticket = runtime::register_active_run(app, request.run_id, token);
  if (!ticket) return tl::make_unexpected(std::move(ticket).error());
  RunRelease const release(app, *ticket);

  // `editable` cannot be empty here, because resolve_turn_roots adds the working folder or fails.
  std::filesystem::path const primary = roots->editable.front();
  auto skills = runtime::load_agent_skills(data);
  if (!skills) return tl::make_unexpected(std::move(skills).error());

  // Placed after the registration so that a cancel reaches the probe through the token.
  bool const channel_mode = (*client)->probe_chat_profile(token.get_token());
  std::optional<TurnReasoning> const reasoning = turn_reasoning(request);
  prompt::DisabledTools const disabled = turn_disabled_tools(request);

  // Both optionals live in this scope because the prompt inputs and the contexts only point into
  // them. A catalogue without entries still goes to the prompt, but makes no registry, so the
  // pointers given to the tools and the loop stay null.
  std::optional<prompt::McpCatalog> catalog;
  std::optional<prompt::McpToolRegistry> registry;
  if (request.mcp_enabled) {
    catalog = prompt::build_mcp_catalog(services.mcp_servers, request.disabled_mcp_tools);
    if (!catalog->entries.empty()) registry = prompt::make_mcp_registry(*catalog, app, services.mcp_lookup);
  }

  std::vector<prompt::SkillSummary> const summaries = prompt::active_skill_summaries(*skills);
  prompt::SystemPromptInputs prompt_inputs;
  prompt_inputs.channel_mode = channel_mode;
  prompt_inputs.reasoning = reasoning && reasoning->on;
  prompt_inputs.skills = summaries;
  prompt_inputs.disabled_tools = &disabled;
  prompt_inputs.mcp = catalog ? &*catalog : nullptr;
  prompt_inputs.working_dir = primary.string();
  prompt_inputs.assistant_instructions = request.assistant_instructions;
  std::string const system_prompt = prompt::build_system_prompt(prompt_inputs);

  // Captures the shared channel by value: each copy of the sender, including those inside the
  // gates, keeps the channel alive.
  EventSender send = [events](runtime::AgentEvent event) {
    return runtime::send_agent_event(*events, std::move(event));
  };
  policy::AgentApprovalGate gate(policy::ApprovalGateOptions{
      .run_id = request.run_id,
      .timeout = policy::kGateTimeout,
      .pending = app.member<policy::PendingApprovals>(),
      .remembered = remembered,
      .events = [send](policy::ApprovalRequestedEvent e) -> tl::expected<void, std::string> {
        // Rebuilds the resources in the event's own type, so that the policy code needs no
        // knowledge of the runtime events.
        std::vector<runtime::ApprovalResource> resources;
        for (auto& r : e.affected_resources) resources.push_back({r.kind, r.value, r.operation});
        return send(runtime::ApprovalRequested{e.run_id, e.approval_id, e.tool, e.reason, e.preview,
                                               std::move(resources), e.can_remember});
      },
      .cancellation = token.get_token(),
      .auto_approve = request.auto_approve,
      .clock = services.clock});
  // Shares the approval gate's timeout, clock and stop token but keeps its requests in a separate
  // pending table.
  policy::AgentFolderAccessGate folder_gate(policy::FolderAccessGateOptions{
      .run_id = request.run_id,
      .timeout = policy::kGateTimeout,
      .pending = app.member<policy::PendingFolderAccesses>(),
      .events = [send](policy::FolderAccessRequestedEvent e) -> tl::expected<void, std::string> {
        return send(
            runtime::FolderAccessRequested{e.run_id, e.access_id, e.tool, e.path, e.display_name, e.root_id, e.reason});
      },
      .cancellation = token.get_token(),
      .clock = services.clock});

  std::vector<tools::ConnectedRoot> connected;
  // Only editable roots are connected; view-only folders travel separately in read_only_roots.
  for (auto const& path : roots->editable) connected.push_back({path, true});
  tools::ToolContext tool_context{token.get_token(), &gate};
  tool_context.folder_gate = &folder_gate;
  tool_context.disabled_tools = disabled;
  tool_context.session_id = request.session_id;
  tool_context.working_folder = primary;
  tool_context.connected_roots = std::make_shared<tools::ConnectedRoots>(std::move(connected));
  tool_context.read_only_roots = view_only;
  tool_context.mcp_registry = registry ? &*registry : nullptr;
  tool_context.auto_approve_mcp = request.auto_approve_mcp;
  tool_context.code_index_folder = data / "agent-code-index";
  tool_context.environment = services.environment;
  tool_context.skill_scripts = std::make_shared<tools::SkillScriptTable const>(skill_script_table(*skills));
  tool_context.bun_path = script_runtime_path(services.resource_folder);
  // The bridge exists only when the request asks for retrieval and the host supplied a factory;
  // otherwise `documents` keeps its default.
  if (request.rag && services.documents) tool_context.documents = services.documents(*request.rag);
  tool_context.desktop = services.desktop;
  tool_context.model_client = *client;

  // Held from the load to the save: a second turn of the session waits here.
  auto const lock = runtime::session_lock_for(app, request.session_id);
  // Taken after the registration, so a waiting turn is already in the table of active runs. Locals
  // are destroyed in reverse order: the session is unlocked first and the run released afterwards.
  runtime::SessionLock::Guard guard = lock->lock(std::stop_token{});
  auto session = runtime::load_agent_session(data, request.session_id);
  if (!session) return tl::make_unexpected(std::move(session).error());

  AgentRunContext context;
  context.run_id = request.run_id;
  context.session_id = request.session_id;
  context.user_message = user_message;
  context.system_prompt = system_prompt;
  context.documents_note = prompt::documents_note(request.rag);
  context.working_dir = primary;
  context.view_only_folders = view_only;
  context.reasoning = reasoning;
  context.channel_mode = channel_mode;
  context.sampling = turn_sampling(request);
  // Only the default is filled in here; step_limit_for holds the rule that bounds the number.
  context.max_steps = request.max_steps.value_or(kMaxTurnSteps);
  context.selected_skill = request.selected_skill;
  context.disabled_tools = disabled;
  context.client = *client;
  context.cancel = token.get_token();
  // The loop writes into this local object, and the save below stores what it left there.
  context.session = &*session;
  context.skills = &*skills;
  context.mcp_registry = tool_context.mcp_registry;
  context.events = send;
  context.dispatcher = services.dispatcher;
  context.tools = &tool_context;
  context.clock = services.clock;

  auto const ran = run_agent_steps(context);
  // Saves even when the loop returned an error, and looks at the save first: if both failed, the
  // caller gets the save's text.
  auto const saved = runtime::save_agent_session(data, *session);
  if (!saved) return saved;
  return ran;
}

}  // namespace qc::agent::turn

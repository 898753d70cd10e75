/*
 * Keeps a bounded history of tool calls and outcome digests and judges each new call against it. A
 * call passes through consult, which fingerprints it, counts its earlier matches and then allows,
 * warns, refuses or stops; the outcome is recorded afterwards and fills the entry consult left
 * open. Batches go through the same history under a pseudo tool name, but can only warn. Since
 * counts are taken before the new call is entered, every threshold speaks of earlier calls, except
 * the count of distinct argument sets, which includes the new one.
 */
#include "core/agent/turn/loop_guard.h"

#include "core/agent/tools/tool_args.h"
#include "utils/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace qc::agent::turn {

namespace {

// Matched by exact name, case included, and only in result details. Arguments keep these members,
// so a call with another `id` is a different call.
constexpr std::array<std::string_view, 16> kVolatileMembers = {
    "timestamp", "ts",         "date", "time",    "timeTotal", "timeTotalSeconds", "durationMs", "sizeDownload",
    "requestId", "request_id", "id",   "traceId", "trace_id",  "sentAt",           "createdAt",  "deliveredAt"};

constexpr std::string_view kChangeStrategy =
    "Change strategy before calling another tool. Change the command, path, URL, or arguments; otherwise end the "
    "turn with `reply`.";

// Writes compact JSON with object members in byte order of their keys, so equal values give equal
// text. Arrays keep their order, because there it carries meaning.
void write_canonical(Json const& value, std::string& out) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (Json const& element : value) {
      if (!first) out += ',';
      first = false;
      write_canonical(element, out);
    }
    out += ']';
  } else if (value.is_object()) {
    // Pointers are sorted instead of copies; they stay good because the value is not changed
    // during the walk.
    std::vector<std::pair<std::string const*, Json const*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return *a.first < *b.first; });
    out += '{';
    bool first = true;
    for (auto const& [key, member] : members) {
      if (!first) out += ',';
      first = false;
      // The replace handler puts a substitute character for invalid UTF-8, where the default
      // handler would throw. Tool output with broken bytes can thus still be digested.
      out += Json(*key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      write_canonical(*member, out);
    }
    out += '}';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string_view status_word(tools::ToolOutcomeStatus status) {
  switch (status) {
    case tools::ToolOutcomeStatus::Ok:
      return "Ok";
    case tools::ToolOutcomeStatus::Error:
      return "Error";
    case tools::ToolOutcomeStatus::Denied:
      return "Denied";
    case tools::ToolOutcomeStatus::Cancelled:
      return "Cancelled";
  }
  return "Error";
}

}  // namespace

// Twelve hex digits are 48 bits: short enough for keys and messages, with a chance collision
// unlikely among the few entries a history holds.
std::string short_sha256_hex(std::string_view text) { return utils::sha256_hex(text).substr(0, 12); }

std::string canonical_json(Json const& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

// Works on a copy and leaves the outcome itself whole. Scalars come back unchanged, so a bare
// value is kept whatever it holds.
Json drop_volatile_members(Json const& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (Json const& element : value) out.push_back(drop_volatile_members(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(kVolatileMembers.begin(), kVolatileMembers.end(), it.key()) != kVolatileMembers.end()) continue;
      out[it.key()] = drop_volatile_members(it.value());
    }
    return out;
  }
  return value;
}

// The readable tool name in front keeps equal arguments of two tools apart, as in `os.fs.read:`
// followed by twelve hex digits.
std::string call_fingerprint(std::string_view tool, Json const& args) {
  return fmt::format("{}:{}", tool, short_sha256_hex(canonical_json(args)));
}

// Reduces an outcome to what counts as the same result. The summary takes part as it stands on
// every path, so a changing time inside it makes each result look new.
std::string outcome_key(std::string_view tool, ToolOutcome const& outcome) {
  // Of an error's details only `errorName` counts; without a string there, the name is `error`.
  // The prefix keeps failures apart from other outcomes with the same text.
  if (outcome.status == tools::ToolOutcomeStatus::Error) {
    std::string name = "error";
    if (outcome.details && outcome.details->is_object()) {
      auto it = outcome.details->find("errorName");
      if (it != outcome.details->end() && it->is_string()) name = it->get<std::string>();
    }
    return "error:" + short_sha256_hex(fmt::format("{}:{}", name, outcome.summary));
  }
  if (tool == "os.shell.run") {
    // For the shell only the exit code and the summary count: code 0 with summary `out` digests
    // `shell:0:out`. A missing or non-integer code reads as `null`.
    std::string code = "null";
    if (outcome.details && outcome.details->is_object()) {
      auto it = outcome.details->find("exitCode");
      if (it != outcome.details->end() && it->is_number_integer()) code = it->dump();
    }
    return short_sha256_hex(fmt::format("shell:{}:{}", code, outcome.summary));
  }
  // Absent details are digested as JSON null, so they equal details that are null. Outcomes that
  // are denied or cancelled also come this way, without their status in the key.
  Json const details = outcome.details ? drop_volatile_members(*outcome.details) : Json(nullptr);
  return short_sha256_hex(fmt::format("{}:{}", outcome.summary, short_sha256_hex(canonical_json(details))));
}

// Only these tools can be found wandering. Others, such as `os.fs.read`, may be called with any
// number of different arguments.
bool is_exploring_tool(std::string_view tool) {
  return tool == "skill.view" || tool == "os.web.fetch" || tool == "os.web.search" || tool == "os.http.request" ||
         tool.starts_with("browser.");
}

// Tells the guard's own refusal from other failures by its details. A call denied for another
// reason is recorded as an ordinary outcome and can build a streak.
bool is_loop_refusal(ToolOutcome const& outcome) {
  if (outcome.status != tools::ToolOutcomeStatus::Error && outcome.status != tools::ToolOutcomeStatus::Denied)
    return false;
  if (!outcome.details || !outcome.details->is_object()) return false;
  auto it = outcome.details->find("deniedReason");
  return it != outcome.details->end() && it->is_string() && it->get<std::string>() == "tool-loop";
}

std::string repeat_warning_text(std::string_view tool, std::uint64_t count) {
  return fmt::format("You called `{}` with the same arguments {} times without progress.\n{}", tool, count,
                     kChangeStrategy);
}

std::string wandering_warning_text(std::string_view tool, std::uint64_t count) {
  if (tool == "skill.view")
    return fmt::format(
        "You have called `skill.view` with {} different skill names this turn without converging. This is a "
        "wandering loop. STOP guessing skill names. Use only an enabled skill listed under `### skills`, continue "
        "with the tools already available, or end the turn with `reply` and your best-effort answer.",
        count);
  return fmt::format(
      "You have called `{}` with {} different arguments this turn without converging. This is a wandering loop. "
      "STOP probing more URLs/pages and change strategy. Run `os.web.search` for a direct source, or end the turn "
      "with `reply` and your best-effort answer.",
      tool, count);
}

std::string blocked_text(std::string_view tool, std::uint64_t count) {
  return fmt::format("BLOCKED: `{}` was vetoed as a no-progress loop ({} identical outcomes).\n{}", tool, count,
                     kChangeStrategy);
}

std::string loop_stop_log_text(std::string_view tool, std::uint64_t count) {
  return fmt::format(
      "(stopped: stuck in a no-progress loop on `{}` after {} blocked attempts). I could not make further progress "
      "with the repeated tool call. Here is my best answer with the information gathered so far — the task may be "
      "incomplete.",
      tool, count);
}

// Walks from the newest entry back, looking only at this tool. The streak is the run of equal
// outcomes of this fingerprint, and calls to other tools or with other arguments in between do not
// break it.
LoopGuard::Counts LoopGuard::counts(std::string_view tool, std::string const& fingerprint) const {
  Counts c;
  bool walking = true;
  std::set<std::string, std::less<>> sets;
  for (auto it = m_history.rbegin(); it != m_history.rend(); ++it) {
    if (it->tool != tool) continue;
    // Open and refused entries have no outcome. They still count as calls, but are passed over in
    // the streak, so a refusal does not end the streak that caused it.
    bool const known = it->outcome && !it->outcome->empty();
    if (known) sets.insert(it->fingerprint);
    if (it->fingerprint != fingerprint) continue;
    ++c.same_calls;
    if (!walking || !known) continue;
    // The newest known outcome sets the key the older ones must match. For outcomes x, x, y, x, x
    // the walk takes two and ends at y, while same_calls still reaches 5.
    if (!c.streak_key) {
      c.streak_key = *it->outcome;
      c.streak = 1;
    } else if (*it->outcome == *c.streak_key) {
      ++c.streak;
    } else {
      walking = false;
    }
  }
  // The call being judged counts as a set even when it has no known outcome yet: five earlier sets
  // and a new one make 6.
  c.distinct_sets = sets.size() + (sets.contains(fingerprint) ? 0 : 1);
  return c;
}

GuardDecision LoopGuard::decide(std::string_view tool, std::string const& fingerprint) const {
  Counts const c = counts(tool, fingerprint);
  // Tested first, because a streak of five is also five same calls and the repeat test below would
  // turn the refusal into a warning.
  if (c.streak >= m_config.critical_streak)
    return {GuardDecisionKind::Refuse,
            fmt::format("critical:{}:{}:{}", tool, fingerprint, c.streak_key.value_or("none")),
            runtime::LoopDetector::NoProgress, c.streak};
  // Comes before the repeat test, so an exploring tool that meets both thresholds is warned about
  // wandering.
  if (is_exploring_tool(tool) && c.distinct_sets >= m_config.wander_warn)
    return {GuardDecisionKind::Warn, fmt::format("wandering:{}", tool), runtime::LoopDetector::Wandering,
            c.distinct_sets};
  if (c.same_calls >= m_config.warn_repeats)
    return {GuardDecisionKind::Warn, fmt::format("warn:{}:{}", tool, fingerprint), runtime::LoopDetector::GenericRepeat,
            c.same_calls};
  return {GuardDecisionKind::Allow, fmt::format("ok:{}:{}", tool, fingerprint), runtime::LoopDetector::GenericRepeat,
          0};
}

// Judges without recording, so asking repeatedly changes nothing.
GuardDecision LoopGuard::check_call(std::string_view tool, Json const& args) const {
  return decide(tool, call_fingerprint(tool, args));
}

// The oldest entries fall out beyond the limit, and repeats that old no longer count. Batch
// entries take up room here too.
void LoopGuard::append(LoopGuardEntry entry) {
  m_history.push_back(std::move(entry));
  while (m_history.size() > m_config.history_limit) m_history.pop_front();
}

void LoopGuard::record_call(std::string_view tool, Json const& args) {
  append({std::string(tool), call_fingerprint(tool, args), std::nullopt, 0});
}

void LoopGuard::record_fingerprint_outcome(std::string_view tool, std::string const& fingerprint,
                                           ToolOutcome const& outcome) {
  // Searches from the newest entry for one that was recorded but has neither outcome nor refusal.
  // Two identical calls in one batch leave two open entries, and each outcome closes one of them.
  auto open = std::find_if(m_history.rbegin(), m_history.rend(), [&](LoopGuardEntry const& e) {
    return e.tool == tool && e.fingerprint == fingerprint && !e.outcome && e.refused == 0;
  });
  // A refusal is kept out of the outcomes; otherwise it would count as a new result and break the
  // streak.
  if (is_loop_refusal(outcome)) {
    if (open != m_history.rend())
      open->refused = 1;
    else
      append({std::string(tool), fingerprint, std::nullopt, 1});
    // Counts recorded refusals of one fingerprint, not refused calls. A refusal of another
    // fingerprint starts again at 1.
    if (m_last_blocked == fingerprint) {
      ++m_blocked_streak;
    } else {
      m_last_blocked = fingerprint;
      m_blocked_streak = 1;
    }
    return;
  }
  std::string key = outcome_key(tool, outcome);
  // With no open entry, because it was already closed or has left the history, the outcome gets an
  // entry of its own.
  if (open != m_history.rend())
    open->outcome = std::move(key);
  else
    append({std::string(tool), fingerprint, std::move(key), 0});
  // An ordinary outcome of a different call, even an error, shows the model moved on and clears
  // the blocked streak. One of the same call leaves it.
  if (m_last_blocked && *m_last_blocked != fingerprint) {
    m_last_blocked.reset();
    m_blocked_streak = 0;
  }
}

void LoopGuard::record_call_outcome(std::string_view tool, Json const& args, ToolOutcome const& outcome) {
  record_fingerprint_outcome(tool, call_fingerprint(tool, args), outcome);
}

bool LoopGuard::should_report_warning(std::string const& key, std::uint64_t count) {
  if (count < m_config.warn_repeats) return false;
  // Counts fall into bands, and each key is reported once per band. With the defaults 3 to 12 is
  // band 0 and 13 opens band 1.
  std::uint64_t const bucket = (count - m_config.warn_repeats) / m_config.warn_interval;
  auto it = m_warned.find(key);
  // The highest reported band is kept, so a count that falls as history drops out and then rises
  // again stays silent until it passes that band.
  if (it != m_warned.end() && it->second >= bucket) return false;
  m_warned[key] = bucket;
  return true;
}

GuardVerdict LoopGuard::consult(ToolCallPayload const& call) {
  GuardVerdict verdict;
  std::string const fingerprint = call_fingerprint(call.tool, call.args);
  GuardDecision const decision = decide(call.tool, fingerprint);
  // Checked before anything is recorded, so a call that stops the turn for wandering leaves no
  // trace in the history. The count and detector are those decide chose.
  if (is_exploring_tool(call.tool) && counts(call.tool, fingerprint).distinct_sets >= m_config.wander_stop) {
    verdict.stop = GuardVerdict::Stop{call.tool, decision.count, decision.detector};
    return verdict;
  }
  switch (decision.kind) {
    case GuardDecisionKind::Allow:
      record_call(call.tool, call.args);
      break;
    case GuardDecisionKind::Warn: {
      std::string message = decision.detector == runtime::LoopDetector::Wandering
                                ? wandering_warning_text(call.tool, decision.count)
                                : repeat_warning_text(call.tool, decision.count);
      // Only the report is held back within a band; the call runs and is recorded either way.
      if (should_report_warning(decision.key, decision.count))
        verdict.report = runtime::LoopDetected{runtime::LoopLevel::Warn, decision.detector, std::move(message)};
      record_call(call.tool, call.args);
      break;
    }
    case GuardDecisionKind::Refuse: {
      std::string message = blocked_text(call.tool, decision.count);
      ToolOutcome refusal = tools::denied_reason_details(message, "tool-loop");
      // The call must be recorded before its refusal, so that the refusal closes this open entry
      // instead of adding another.
      record_call(call.tool, call.args);
      record_fingerprint_outcome(call.tool, fingerprint, refusal);
      verdict.report =
          runtime::LoopDetected{runtime::LoopLevel::Critical, runtime::LoopDetector::NoProgress, std::move(message)};
      verdict.refusal = std::move(refusal);
      // Reads the streak after the refusal above has raised it. If the caller also records the
      // refusal as the outcome, each refused call counts twice and the second one reaches the
      // default of three.
      if (m_last_blocked == fingerprint && m_blocked_streak >= m_config.stop_after_blocked)
        verdict.stop = GuardVerdict::Stop{call.tool, decision.count, runtime::LoopDetector::NoProgress};
      break;
    }
  }
  return verdict;
}

std::optional<runtime::LoopDetected> LoopGuard::check_batch(std::span<ToolCallPayload const> calls,
                                                            std::span<ToolOutcome const> outcomes) {
  Json list = Json::array();
  Json results = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    list.push_back(Json::array({calls[i].tool, calls[i].args}));
    Json r = Json::object();
    r["tool"] = calls[i].tool;
    // A call without an outcome stands as an error with an empty summary, which keeps the results
    // aligned with the calls. Details take no part in the comparison.
    r["summary"] = i < outcomes.size() ? outcomes[i].summary : std::string();
    r["status"] = i < outcomes.size() ? status_word(outcomes[i].status) : std::string_view("Error");
    results.push_back(std::move(r));
  }
  std::string const fingerprint = short_sha256_hex(canonical_json(list));
  std::string const key = short_sha256_hex(canonical_json(results));
  // Counted before this batch is appended, so the first possible warning comes with the fourth
  // identical batch.
  Counts const c = counts(kBatchPseudoTool, fingerprint);
  std::optional<GuardDecision> decision;
  if (c.streak >= m_config.critical_streak)
    decision =
        GuardDecision{GuardDecisionKind::Warn,
                      fmt::format("critical:{}:{}:{}", kBatchPseudoTool, fingerprint, c.streak_key.value_or("none")),
                      runtime::LoopDetector::NoProgress, c.streak};
  else if (c.same_calls >= m_config.warn_repeats)
    decision = GuardDecision{GuardDecisionKind::Warn, fmt::format("warn:{}:{}", kBatchPseudoTool, fingerprint),
                             runtime::LoopDetector::GenericRepeat, c.same_calls};
  // Appended with its outcome already set, since the batch has run. This happens whether or not a
  // warning is reported.
  append({std::string(kBatchPseudoTool), fingerprint, key, 0});
  if (!decision || !should_report_warning(decision->key, decision->count)) return std::nullopt;
  return runtime::LoopDetected{runtime::LoopLevel::Warn, decision->detector,
                               repeat_warning_text(kBatchPseudoTool, decision->count)};
}

}  // namespace qc::agent::turn

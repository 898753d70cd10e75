#include "core/agent/policy/gates.h"

#include "utils/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

namespace qc::agent::policy {

namespace {

using OJson = nlohmann::ordered_json;

utils::Clock& clock_of(utils::Clock* clock) { return clock != nullptr ? *clock : utils::real_clock(); }

// Waits for the first of: the answer on `rx`, a cancellation (`run` or `call`), the deadline.
// The three are looked at in a random order each time, so none of them always wins a tie. The
// receiver is closed before the choice, so an answer sent afterwards reaches nobody (and its
// sender learns that). Nothing when the answer did not win or the sender was dropped.
template <class T>
std::optional<T> wait_for_answer(OneShotReceiver<T>& rx, utils::Clock& clock, utils::Clock::TimePoint deadline,
                                 std::stop_token const& run, std::stop_token const& call) {
  std::stop_source wake;
  rx.on_closed([wake]() mutable { wake.request_stop(); });
  std::stop_callback const on_run(run, [wake]() mutable { wake.request_stop(); });
  std::stop_callback const on_call(call, [wake]() mutable { wake.request_stop(); });
  bool const reached = clock.sleep_until(deadline, wake.get_token());
  std::optional<T> value = rx.close();
  bool const cancelled = run.stop_requested() || call.stop_requested();
  bool const timed_out = reached || clock.now() >= deadline;
  std::array<int, 3> order{0, 1, 2};
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(order.begin(), order.end(), rng);
  for (int const which : order) {
    if (which == 0 && value) return value;
    if ((which == 1 && cancelled) || (which == 2 && timed_out)) return std::nullopt;
  }
  return std::nullopt;  // the sender went without an answer
}

template <class Table>
void remove_entry(Table& table, std::string const& id) {
  // The sender (if the entry is still there) closes outside the table's lock.
  std::optional<typename Table::Entry> gone;
  table.entries.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    gone.emplace(std::move(it->second));
    map.erase(it);
  });
}

tl::expected<std::string, std::string> text_member(OJson const& j, char const* key) {
  auto it = j.find(key);
  if (it == j.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`, expected a string", key));
  return it->get<std::string>();
}

}  // namespace

AgentApprovalGate::AgentApprovalGate(ApprovalGateOptions options) : m_options(std::move(options)) {}

bool AgentApprovalGate::is_approval_remembered(std::string_view fingerprint) {
  return m_options.remembered != nullptr && m_options.remembered->contains(fingerprint);
}

GateDecision AgentApprovalGate::request_approval(ApprovalRequest const& request, std::stop_token cancel) {
  auto answer = ask(request, std::move(cancel));
  if (!answer) return tl::make_unexpected(std::move(answer).error());
  return *answer != AgentApprovalDecision::Deny;
}

tl::expected<AgentApprovalDecision, std::string> AgentApprovalGate::ask(ApprovalRequest const& request,
                                                                        std::stop_token cancel) {
  // 1. Auto-approve: allowed at once, nothing sent or stored.
  if (m_options.auto_approve) return AgentApprovalDecision::AllowOnce;
  // 2, 3. An id, a channel, the entry.
  std::string const id = utils::uuid_v4();
  auto [tx, rx] = make_oneshot<AgentApprovalDecision>();
  m_options.pending->entries.with([&](auto& map) {
    map.insert_or_assign(id,
                         PendingApproval{m_options.run_id, std::move(tx), request.fingerprint, request.can_remember});
  });
  // 4. Tell the front end; without the event nobody could answer.
  auto sent =
      m_options.events(ApprovalRequestedEvent{m_options.run_id, id, request.tool, request.reason, request.preview,
                                              request.affected_resources, request.can_remember});
  if (!sent) {
    remove_entry(*m_options.pending, id);
    return tl::make_unexpected(std::move(sent).error());
  }
  // 5. The answer, the cancellation or the time-out.
  utils::Clock& clock = clock_of(m_options.clock);
  auto const answer = wait_for_answer(rx, clock, clock.now() + m_options.timeout, m_options.cancellation, cancel);
  // 6. The entry goes whether or not the command took it already.
  remove_entry(*m_options.pending, id);
  // 7. Whatever did not answer denies.
  return answer.value_or(AgentApprovalDecision::Deny);
}

AgentFolderAccessGate::AgentFolderAccessGate(FolderAccessGateOptions options) : m_options(std::move(options)) {}

GateDecision AgentFolderAccessGate::request_folder_access(FolderAccessRequest const& request, std::stop_token cancel) {
  // 1, 2. An id, a channel, the entry.
  std::string const id = utils::uuid_v4();
  auto [tx, rx] = make_oneshot<bool>();
  m_options.pending->entries.with([&](auto& map) {
    map.insert_or_assign(id, PendingFolderAccess{m_options.run_id, std::move(tx)});
  });
  // 3. Tell the front end.
  auto sent = m_options.events(FolderAccessRequestedEvent{m_options.run_id, id, request.tool, request.path,
                                                          request.display_name, request.root_id, request.reason});
  if (!sent) {
    remove_entry(*m_options.pending, id);
    return tl::make_unexpected(std::move(sent).error());
  }
  // 4-6. Wait, remove, answer; only a "yes" allows.
  utils::Clock& clock = clock_of(m_options.clock);
  auto const answer = wait_for_answer(rx, clock, clock.now() + m_options.timeout, m_options.cancellation, cancel);
  remove_entry(*m_options.pending, id);
  return answer.value_or(false);
}

tl::expected<ApprovalDecisionArgs, std::string> read_approval_decision(OJson const& j) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected a map"));
  auto id = text_member(j, "approval_id");
  if (!id) return tl::make_unexpected(std::move(id).error());
  auto decision = text_member(j, "decision");
  if (!decision) return tl::make_unexpected(std::move(decision).error());
  ApprovalDecisionArgs out{std::move(*id)};
  if (*decision == "deny")
    out.decision = AgentApprovalDecision::Deny;
  else if (*decision == "allow_once")
    out.decision = AgentApprovalDecision::AllowOnce;
  else if (*decision == "always_allow")
    out.decision = AgentApprovalDecision::AlwaysAllow;
  else
    return tl::make_unexpected(fmt::format(
        "unknown variant `{}`, expected one of `deny`, `allow_once`, `always_allow` for field `decision`", *decision));
  return out;
}

tl::expected<FolderAccessDecisionArgs, std::string> read_folder_access_decision(OJson const& j) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected a map"));
  auto id = text_member(j, "access_id");
  if (!id) return tl::make_unexpected(std::move(id).error());
  auto run = text_member(j, "run_id");
  if (!run) return tl::make_unexpected(std::move(run).error());
  auto allow = j.find("allow");
  if (allow == j.end()) return tl::make_unexpected(std::string("missing field `allow`"));
  if (!allow->is_boolean())
    return tl::make_unexpected(std::string("invalid type for field `allow`, expected a boolean"));
  return FolderAccessDecisionArgs{std::move(*id), std::move(*run), allow->get<bool>()};
}

tl::expected<void, std::string> agent_resolve_approval(PendingApprovals& pending, RememberedApprovals& remembered,
                                                       ApprovalDecisionArgs const& decision,
                                                       ReplaceStepHook const& hook) {
  // 1. Take the entry out; no run check.
  std::optional<PendingApproval> entry;
  pending.entries.with([&](auto& map) {
    auto it = map.find(decision.approval_id);
    if (it == map.end()) return;
    entry.emplace(std::move(it->second));
    map.erase(it);
  });
  if (!entry) return tl::make_unexpected(fmt::format("Approval '{}' is not pending", decision.approval_id));
  auto const gone = [&] {
    return tl::make_unexpected(fmt::format("Approval '{}' is no longer active", decision.approval_id));
  };
  // 2. Deny or allow once: passed on.
  if (decision.decision != AgentApprovalDecision::AlwaysAllow) {
    if (!entry->answer.deliver(decision.decision)) return gone();
    return {};
  }
  // 3. Always allow: only where it may be remembered, and only once it is.
  if (!entry->can_remember) {
    (void)entry->answer.send(AgentApprovalDecision::Deny);
    return tl::make_unexpected(std::string("This Agent action cannot be remembered"));
  }
  if (auto stored = remember_approval(remembered, entry->fingerprint, hook); !stored) {
    (void)entry->answer.send(AgentApprovalDecision::Deny);
    return tl::make_unexpected(std::move(stored).error());
  }
  if (!entry->answer.deliver(AgentApprovalDecision::AlwaysAllow)) return gone();
  return {};
}

tl::expected<void, std::string> agent_resolve_folder_access(PendingFolderAccesses& pending,
                                                            FolderAccessDecisionArgs const& decision) {
  // 1-4. The entry of this run, taken out under the lock; answered after it.
  std::optional<PendingFolderAccess> entry;
  bool other_run = false;
  pending.entries.with([&](auto& map) {
    auto it = map.find(decision.access_id);
    if (it == map.end()) return;
    if (it->second.run_id != decision.run_id) {
      other_run = true;
      return;
    }
    entry.emplace(std::move(it->second));
    map.erase(it);
  });
  if (other_run)
    return tl::make_unexpected(fmt::format("Folder access '{}' belongs to another Agent run", decision.access_id));
  if (!entry) return tl::make_unexpected(fmt::format("Folder access '{}' is not pending", decision.access_id));
  if (!entry->answer.deliver(decision.allow))
    return tl::make_unexpected(fmt::format("Folder access '{}' is no longer active", decision.access_id));
  return {};
}

}  // namespace qc::agent::policy

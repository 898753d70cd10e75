#pragma once

// The two gates of one agent run, over the application's pending tables: the approval gate
// (AgentApprovalGate) answers whether a call was remembered and asks the user to approve one
// call; the folder-access gate (AgentFolderAccessGate) asks whether the run may use one more
// folder. A question is an entry in the pending table under a fresh v4 UUID, an event for the
// front end, and a wait for the first of: the answer (agent_resolve_approval,
// agent_resolve_folder_access), the run's cancellation, the 120-second time-out. Only an answer
// allows anything: cancellation, time-out and a dropped answer deny. The wait holds no lock, and
// the entry is gone when the question returns. Several calls of one batch may wait side by side,
// each on its own entry.
//
// Also the two commands' bodies, which answer a pending entry.

#include "core/agent/policy/gate.h"
#include "core/agent/policy/pending.h"
#include "core/agent/policy/remembered_approvals.h"

#include "utils/clock.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::policy {

inline constexpr std::chrono::seconds kGateTimeout{120};

// The fields of the `approval_requested` and `folder_access_requested` events; the run's event
// sink turns them into its AgentEvent and sends it, or answers why it could not.
struct ApprovalRequestedEvent {
  std::string run_id;
  std::string approval_id;
  std::string tool;
  std::string reason;
  nlohmann::ordered_json preview;
  std::vector<ApprovalResource> affected_resources;
  bool can_remember = false;
};
struct FolderAccessRequestedEvent {
  std::string run_id;
  std::string access_id;
  std::string tool;
  std::string path;
  std::string display_name;
  std::string root_id;
  std::string reason;
};

using ApprovalEventSink = std::function<tl::expected<void, std::string>(ApprovalRequestedEvent)>;
using FolderAccessEventSink = std::function<tl::expected<void, std::string>(FolderAccessRequestedEvent)>;

struct ApprovalGateOptions {
  std::string run_id;
  std::chrono::steady_clock::duration timeout = kGateTimeout;
  std::shared_ptr<PendingApprovals> pending;
  std::shared_ptr<RememberedApprovals> remembered;
  ApprovalEventSink events;
  std::stop_token cancellation;   // the run's (agent_cancel_turn fires it)
  bool auto_approve = false;      // the turn request's flag: every question is answered "allow once"
  utils::Clock* clock = nullptr;  // not owned; absent: the real clock
};

class AgentApprovalGate final : public AgentDecisionGate {
 public:
  explicit AgentApprovalGate(ApprovalGateOptions options);

  // True only for a fingerprint of the right form that the remembered approvals hold.
  [[nodiscard]] bool is_approval_remembered(std::string_view fingerprint) override;
  // true for "allow once" and "always allow" (the command has remembered the fingerprint then),
  // false for a denial, a time-out, a cancellation (the run's or `cancel`) and a dropped answer;
  // the sink's text when the event could not be sent.
  [[nodiscard]] GateDecision request_approval(ApprovalRequest const& request, std::stop_token cancel) override;

  // The answer as the user gave it, for callers that tell "always allow" apart.
  [[nodiscard]] tl::expected<AgentApprovalDecision, std::string> ask(ApprovalRequest const& request,
                                                                     std::stop_token cancel);

 private:
  ApprovalGateOptions m_options;
};

struct FolderAccessGateOptions {
  std::string run_id;
  std::chrono::steady_clock::duration timeout = kGateTimeout;
  std::shared_ptr<PendingFolderAccesses> pending;
  FolderAccessEventSink events;
  std::stop_token cancellation;
  utils::Clock* clock = nullptr;  // not owned; absent: the real clock
};

class AgentFolderAccessGate final : public FolderAccessGate {
 public:
  explicit AgentFolderAccessGate(FolderAccessGateOptions options);
  // true: the user allowed the folder; false: refused, timed out, cancelled, dropped.
  [[nodiscard]] GateDecision request_folder_access(FolderAccessRequest const& request, std::stop_token cancel) override;

 private:
  FolderAccessGateOptions m_options;
};

// The commands' records: {"approval_id": text, "decision": "deny" | "allow_once" |
// "always_allow"} and {"access_id": text, "run_id": text, "allow": bool}; other members are
// ignored, a missing or mistyped one (or another decision text) is the reader's error.
struct ApprovalDecisionArgs {
  std::string approval_id;
  AgentApprovalDecision decision = AgentApprovalDecision::Deny;
};
struct FolderAccessDecisionArgs {
  std::string access_id;
  std::string run_id;
  bool allow = false;
};
[[nodiscard]] tl::expected<ApprovalDecisionArgs, std::string> read_approval_decision(nlohmann::ordered_json const& j);
[[nodiscard]] tl::expected<FolderAccessDecisionArgs, std::string> read_folder_access_decision(
    nlohmann::ordered_json const& j);

// Answers a pending approval; no run check (the page sends no run id). Errors: "Approval '<id>'
// is not pending", "Approval '<id>' is no longer active", "This Agent action cannot be
// remembered" (the call is denied), the remembered approvals' texts (the call is denied).
[[nodiscard]] tl::expected<void, std::string> agent_resolve_approval(PendingApprovals& pending,
                                                                     RememberedApprovals& remembered,
                                                                     ApprovalDecisionArgs const& decision,
                                                                     ReplaceStepHook const& hook = {});

// Answers a pending folder-access request of the run named. Errors: "Folder access '<id>' is not
// pending", "Folder access '<id>' belongs to another Agent run" (it stays pending), "Folder access
// '<id>' is no longer active".
[[nodiscard]] tl::expected<void, std::string> agent_resolve_folder_access(PendingFolderAccesses& pending,
                                                                          FolderAccessDecisionArgs const& decision);

}  // namespace qc::agent::policy

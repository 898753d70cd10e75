#pragma once

// The user's pending decisions of running agent turns, as application-state members: approvals
// and requests for access to a further folder, each keyed by its own id and naming the run that
// waits for it. The decision gate adds an entry and waits on its receiver; the resolve commands
// and the cancellation of a run answer it.

#include "core/agent/policy/oneshot.h"
#include "core/state/guarded.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qc::agent::policy {

enum class AgentApprovalDecision : std::uint8_t { Deny, AllowOnce, AlwaysAllow };

struct PendingApproval {
  std::string run_id;
  OneShotSender<AgentApprovalDecision> answer;
  std::string fingerprint{};  // the call's approval fingerprint, remembered on "always allow"
  bool can_remember = false;  // whether "always allow" may be remembered at all
};

struct PendingFolderAccess {
  std::string run_id;
  OneShotSender<bool> answer;  // true: allowed
};

struct PendingApprovals {
  static constexpr std::string_view state_member = "pending approvals";
  using Entry = PendingApproval;
  state::Guarded<std::map<std::string, PendingApproval, std::less<>>> entries;
};

struct PendingFolderAccesses {
  static constexpr std::string_view state_member = "pending folder-access requests";
  using Entry = PendingFolderAccess;
  state::Guarded<std::map<std::string, PendingFolderAccess, std::less<>>> entries;
};

}  // namespace qc::agent::policy

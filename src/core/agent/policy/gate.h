#pragma once

// The gates' seam: what the tool dispatcher awaits for a call that needs the user's approval or
// access to a further folder. A gate sends `approval_requested` or `folder_access_requested`
// itself, adds its entry to the pending tables and waits for the answer or the turn's
// cancellation; the records below are what it receives.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::policy {

// One thing a call touches, as the approval request shows it.
struct ApprovalResource {
  std::string kind;       // "path", "url", "mcp", "process", "skill", "file"
  std::string value;      // the resolved path, the redacted URL, the tool name, ...
  std::string operation;  // the access kind ("read", "write", ...), "GET", "call", ...
  friend bool operator==(ApprovalResource const&, ApprovalResource const&) = default;
};

// A question for the user: may this call run?
struct ApprovalRequest {
  std::string tool;
  std::string reason;  // the reasons joined with "; "
  std::vector<ApprovalResource> affected_resources;
  std::string fingerprint;  // 64 lower-case hex digits (approval_fingerprint)
  nlohmann::ordered_json preview = nlohmann::ordered_json::object();
  bool can_remember = false;  // an "always allow" answer may be stored under the fingerprint
  friend bool operator==(ApprovalRequest const&, ApprovalRequest const&) = default;
};

// A question for the user: may the run use this folder outside its connected roots?
struct FolderAccessRequest {
  std::string tool;
  std::string path;  // the canonical folder
  std::string display_name;
  std::string root_id;  // workspace_root_id of the folder
  std::string reason;
  friend bool operator==(FolderAccessRequest const&, FolderAccessRequest const&) = default;
};

// true: allowed; false: denied; an error: the gate could not ask (its failure text).
using GateDecision = tl::expected<bool, std::string>;

enum class GateAnswer : std::uint8_t { Allowed, Denied };

class AgentDecisionGate {
 public:
  virtual ~AgentDecisionGate() = default;

  // True when the remembered approvals hold the fingerprint.
  [[nodiscard]] virtual bool is_approval_remembered(std::string_view fingerprint) {
    (void)fingerprint;
    return false;
  }
  // Asks the user; answers false as well when `cancel` fires first. An "always allow" answer is
  // stored by the gate under the request's fingerprint.
  [[nodiscard]] virtual GateDecision request_approval(ApprovalRequest const& request, std::stop_token cancel) {
    return await_approval(request.tool, request.reason, std::move(cancel)) == GateAnswer::Allowed;
  }

  // The first form of this seam, kept until every gate implements the operations above: it is
  // being removed. request_approval falls back to it, and the dispatcher uses
  // await_folder_access when the turn has no FolderAccessGate.
  [[nodiscard]] virtual GateAnswer await_approval(std::string_view tool, std::string_view reason,
                                                  std::stop_token cancel) {
    (void)tool, (void)reason, (void)cancel;
    return GateAnswer::Denied;
  }
  [[nodiscard]] virtual bool await_folder_access(std::string_view tool, std::filesystem::path const& path,
                                                 std::stop_token cancel) {
    (void)tool, (void)path, (void)cancel;
    return false;
  }
};

class FolderAccessGate {
 public:
  virtual ~FolderAccessGate() = default;
  // Asks the user; answers false as well when `cancel` fires first.
  [[nodiscard]] virtual GateDecision request_folder_access(FolderAccessRequest const& request,
                                                           std::stop_token cancel) = 0;
};

}  // namespace qc::agent::policy

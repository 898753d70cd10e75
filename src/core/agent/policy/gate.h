#pragma once

// The decision gate's seam: what the tool dispatcher awaits for a call that needs the user's
// approval or access to a further folder. The gate sends `approval_requested` or
// `folder_access_requested` itself, adds its entry to the pending tables and waits for the
// answer or the turn's cancellation.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::agent::policy {

enum class GateAnswer : std::uint8_t { Allowed, Denied };

class AgentDecisionGate {
 public:
  virtual ~AgentDecisionGate() = default;
  // The user's answer to running `tool` for `reason`; Denied also when `cancel` fires first.
  [[nodiscard]] virtual GateAnswer await_approval(std::string_view tool, std::string_view reason,
                                                  std::stop_token cancel) = 0;
  // True when the user grants the folder; false on a refusal or when `cancel` fires first.
  [[nodiscard]] virtual bool await_folder_access(std::string_view tool, std::filesystem::path const& path,
                                                 std::stop_token cancel) = 0;
};

}  // namespace qc::agent::policy

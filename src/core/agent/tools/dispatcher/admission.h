#pragma once

// Admission decides, for one call that passed the dispatcher's entry checks, whether it may run
// now: the path policy (with folder access for folders outside the roots), the shell guard for
// commands and skill scripts, the approval reasons, remembered approvals and the user's answer.

#include "core/agent/policy/gate.h"
#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/tool_context.h"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qc::agent::tools {

inline constexpr std::string_view kApprovalGatedReason = "tool is approval-gated";
inline constexpr std::string_view kEscapesReason = "one or more paths escape the connected workspace roots";

// The call to run (its arguments completed by the path policy), or the outcome that ends it:
// an error, or a denial with {"deniedReason": ...}. `bodies` supplies the skill-script resolver.
[[nodiscard]] tl::expected<ToolCallPayload, ToolOutcome> admit_tool_call(ToolCallPayload const& call,
                                                                         ToolContext& context,
                                                                         ToolBodies const& bodies);

// The preview object of the approval request for an admitted-so-far call (the path policy's
// arguments), members in the order they are added.
[[nodiscard]] Json approval_preview(ToolCallPayload const& call);

// Unicode upper case (ICU, root locale).
[[nodiscard]] std::string unicode_upper(std::string_view text);

}  // namespace qc::agent::tools

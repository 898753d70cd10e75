#pragma once

// One command call as a back-end delivers it: the command name, the payload, the caller and the
// reply channel.

#include "platform/shell/answer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::shell {

// An IPC request whose query carries this flag (the bridge's calls do) gets a command's error
// value with status 200 and the content type below: a refusal the page expects (a core route
// this core does not serve) is then no failed load in the browser's console. Without the flag
// the error comes with status 400, as raw clients read it.
inline constexpr std::string_view kErrorsInBodyFlag = "errors=in-body";
inline constexpr std::string_view kErrorAnswerContentType = "application/vnd.quorix.error+json";

// What a permission grants with a plugin command besides the command itself: the values the
// plugin checks its arguments against (for example the URL patterns of the HTTP fetch).
struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// The scopes that travel with an admitted plugin call: one per admitting permission entry that
// carries a scope, and the plugin's global scope.
struct PluginScopes {
  std::vector<CommandScope> command;
  std::optional<CommandScope> global;
};

// Who called: the label of the window whose page sent the call and that page's origin (empty
// for in-process callers such as the harness). Handlers take the caller from here, never from the
// arguments. `scopes` is set by the plugin route for an admitted plugin call (null otherwise).
// `page` names the page load that sent the call (empty when the back-end does not tell one load
// of a window from the next, and for in-process callers): channels opened by the call belong to it.
struct CallerInfo {
  std::string window_label = "main";
  std::string origin;
  std::shared_ptr<PluginScopes const> scopes = {};
  std::string page = {};
};

// A JSON arguments object (camelCase keys) or a raw byte body, which no application command
// accepts.
using Payload = std::variant<Json, Bytes>;

struct CommandCall {
  std::string name;
  Payload payload = Json::object();
  CallerInfo caller;
  Reply reply;
};

}  // namespace qc::shell

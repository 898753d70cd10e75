#pragma once

// os.clipboard.read, os.clipboard.write, os.notify and vision.describe: the agent's reach into
// the user's desktop and the turn's vision model. The clipboard is read with the session's paste
// program (wl-paste under Wayland, else xclip, as the shell's copy chooses); writing it, the
// notification and the vision model are the turn's services.

#include "core/agent/runtime/llm_client.h"
#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {
class Environment;
}

namespace qc::agent::tools::desktop {

// What a turn lends these tools. A missing writer or notifier fails its tool with the service's
// text; a missing vision client answers "Vision client is unavailable".
struct DesktopToolServices {
  std::function<tl::expected<void, std::string>(std::string text)> write_clipboard;
  std::function<tl::expected<void, std::string>(std::string_view title, std::string_view body)> show_notification;
  std::shared_ptr<runtime::AgentLlmClient> vision;
};

// The session's paste program: "wl-paste --no-newline" under Wayland, "xclip -selection
// clipboard -o" under X11; none without a display.
[[nodiscard]] std::optional<std::vector<std::string>> clipboard_read_command(platform::Environment const& env);

[[nodiscard]] ToolOutcome read_clipboard(platform::Environment const& env, std::stop_token cancel);
[[nodiscard]] ToolOutcome write_clipboard(Json const& args, DesktopToolServices const& services);
[[nodiscard]] ToolOutcome notify(Json const& args, DesktopToolServices const& services);
[[nodiscard]] ToolOutcome describe_images(Json const& args, std::filesystem::path const& working_folder,
                                          DesktopToolServices const& services, std::stop_token cancel);

// os.clipboard.read, which needs nothing of the turn (the built-in list registers it).
void register_clipboard_read(ToolBodies& bodies);
// The three tools that need the turn's services, for a dispatcher built with them.
void register_desktop_tools(ToolBodies& bodies, std::shared_ptr<DesktopToolServices const> services);
// The same over each call's turn: its desktop services (ToolContext::desktop) and its own model
// as the vision client (ToolContext::model_client).
void register_desktop_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools::desktop

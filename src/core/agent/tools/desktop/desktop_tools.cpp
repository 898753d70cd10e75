/*
 * Implements the agent's clipboard, notification and image-description tools. Each tool function
 * checks its JSON arguments first, then hands the work to a child process, a callback or the
 * vision client, and turns every failure into an error outcome instead of throwing one of its own.
 * The registration functions at the end bind these functions to tool names. One overload captures
 * a fixed set of services; the other builds the set from the context of each call. No state is
 * kept here between calls.
 */
#include "core/agent/tools/desktop/desktop_tools.h"

#include "core/agent/prompt/attachments.h"
#include "core/agent/runtime/llm_error.h"
#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "core/system/system_commands.h"
#include "platform/known_folders/environment.h"
#include "utils/digest.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qc::agent::tools::desktop {

namespace {

constexpr std::size_t kClipboardChars = 100000;
constexpr std::size_t kTitleChars = 128;
constexpr std::size_t kBodyChars = 2048;
constexpr std::size_t kMaxImages = 4;
// 10 * 1024 * 1024 bytes, measured on the raw file. Base64 makes the payload a third larger: a
// file at the limit becomes 13981016 characters.
constexpr std::size_t kMaxImageBytes = 10485760;
constexpr std::size_t kDescriptionChars = 16000;

}  // namespace

// Derives the paste command from the copy command, so both use the same program and selection.
// {"xclip", "-selection", "clipboard"} gains "-o" and prints the selection instead of taking it.
// wl-copy has a separate paste program, so its arguments are dropped. A returned command is never
// empty, which read_clipboard relies on when it takes front().
std::optional<std::vector<std::string>> clipboard_read_command(platform::Environment const& env) {
  auto const copy = system::clipboard_command(env);
  if (!copy || copy->empty()) return std::nullopt;
  if (copy->front() == "wl-copy") return std::vector<std::string>{"wl-paste", "--no-newline"};
  std::vector<std::string> paste = *copy;
  paste.emplace_back("-o");
  return paste;
}

ToolOutcome read_clipboard(platform::Environment const& env, std::stop_token cancel) {
  auto const command = clipboard_read_command(env);
  if (!command) return error_outcome("Could not read clipboard: no clipboard program for this session (no display)");
  ProcessLaunch launch;
  launch.program = command->front();
  launch.args.assign(command->begin() + 1, command->end());
  // The display the session names, also when the run's environment is not the process's own.
  for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY"})
    if (auto const value = env.get(name)) launch.env.emplace_back(name, *value);
  // With a limit of 24 hours, the stop token is the practical way to end a paste program that
  // hangs.
  auto const ran = run_process(launch, std::chrono::hours(24), std::move(cancel));
  if (!ran) return error_outcome(fmt::format("Could not read clipboard: {}", ran.error()));
  // Checked before the exit code, so that a cancelled read carries the Cancelled status and isn't
  // reported as a failed command.
  if (ran->cancelled) {
    ToolOutcome outcome = error_outcome(std::string(kToolCallCancelled));
    outcome.status = ToolOutcomeStatus::Cancelled;
    return outcome;
  }
  // A run that ended without an exit code is reported as -1, which can't be mistaken for success.
  return command_output_outcome_from_texts(ran->exit_code.value_or(-1), command_output_text(ran->stdout_text),
                                           command_output_text(ran->stderr_text));
}

ToolOutcome write_clipboard(Json const& args, DesktopToolServices const& services) {
  auto text = require_string_arg(args, "text");
  if (!text) return error_outcome(std::move(text).error());
  // Counts code points, not bytes, so text outside ASCII gets the same allowance.
  if (utils::count_code_points(*text) > kClipboardChars)
    return error_outcome(fmt::format("Clipboard text exceeds the {}-character limit", kClipboardChars));
  // A missing callback produces the same kind of error value as a failing one, so both take the
  // single error path below.
  auto const written = services.write_clipboard ? services.write_clipboard(std::move(*text))
                                                : tl::make_unexpected(std::string("no clipboard service in this run"));
  if (!written) return error_outcome(fmt::format("Could not write clipboard: {}", written.error()));
  return ok_outcome("Clipboard updated");
}

ToolOutcome notify(Json const& args, DesktopToolServices const& services) {
  auto title = require_string_arg(args, "title");
  if (!title) return error_outcome(std::move(title).error());
  std::string body;
  // The body is optional: when it is absent or not a string, the notification is shown with an
  // empty body.
  if (auto const it = args.find("body"); it != args.end() && it->is_string()) body = it->get<std::string>();
  if (auto refused = check_char_limit("Notification title", *title, kTitleChars)) return std::move(*refused);
  if (auto refused = check_char_limit("Notification body", body, kBodyChars)) return std::move(*refused);
  auto const shown = services.show_notification
                         ? services.show_notification(*title, body)
                         : tl::make_unexpected(std::string("no notification service in this run"));
  if (!shown) return error_outcome(fmt::format("Could not show notification: {}", shown.error()));
  return ok_outcome("Notification delivered");
}

ToolOutcome describe_images(Json const& args, std::filesystem::path const& working_folder,
                            DesktopToolServices const& services, std::stop_token cancel) {
  auto prompt = require_string_arg(args, "prompt");
  if (!prompt) return error_outcome(std::move(prompt).error());
  auto const paths = args.find("paths");
  if (paths == args.end() || !paths->is_array()) return error_outcome("`paths` must be a non-empty array");
  if (paths->empty() || paths->size() > kMaxImages)
    return error_outcome(fmt::format("`paths` must contain between 1 and {} images", kMaxImages));
  std::vector<runtime::AgentVisionImage> images;
  // The first bad entry ends the call, so the model is asked about all the images or none.
  for (Json const& entry : *paths) {
    if (!entry.is_string() || entry.get<std::string>().empty())
      return error_outcome("Every image path must be a non-empty string");
    std::filesystem::path const path = resolve_tool_path(working_folder, entry.get<std::string>());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    // An empty file gets past this test: inserting an empty buffer sets the fail bit on `bytes`,
    // not on `in`. The size check below refuses it.
    if (!in || in.bad()) return error_outcome(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::string const data = bytes.str();
    if (data.empty() || data.size() > kMaxImageBytes)
      return error_outcome(fmt::format("{} must be between 1 byte and {} bytes", path.string(), kMaxImageBytes));
    // The type comes from the file's content, so a PNG named photo.jpg is sent as image/png.
    auto const mime = prompt::sniff_image_mime(data);
    if (!mime) return error_outcome(fmt::format("{} is not a supported image", path.string()));
    images.push_back({std::string(*mime), utils::base64_encode(data)});
  }
  // Tested after the images, so a bad path is reported even when there is no client.
  if (!services.vision) return error_outcome("Vision client is unavailable");
  auto const answer = services.vision->describe_images(images, *prompt, std::move(cancel));
  if (!answer) return error_outcome(runtime::describe_llm_error(answer.error()));
  return ok_outcome(truncate_chars(*answer, kDescriptionChars));
}

void register_clipboard_read(ToolBodies& bodies) {
  bodies.add("os.clipboard.read", [](ToolCallPayload const&, ToolContext& context) {
    // Without an environment in the context, the process's own decides which display is read.
    platform::Environment const& env =
        context.environment != nullptr ? *context.environment : platform::process_environment();
    return read_clipboard(env, context.cancel);
  });
}

// The lambdas share ownership of `services`, keeping it alive as long as the registered bodies.
// The pointer must not be null, since each call dereferences it.
void register_desktop_tools(ToolBodies& bodies, std::shared_ptr<DesktopToolServices const> services) {
  bodies.add("os.clipboard.write",
             [services](ToolCallPayload const& call, ToolContext&) { return write_clipboard(call.args, *services); });
  bodies.add("os.notify",
             [services](ToolCallPayload const& call, ToolContext&) { return notify(call.args, *services); });
  bodies.add("vision.describe", [services](ToolCallPayload const& call, ToolContext& context) {
    return describe_images(call.args, context.working_folder, *services, context.cancel);
  });
}

namespace {

// Works on a copy, so the context's own services stay unchanged. The vision client is always
// replaced by the call's model client, even when the desktop services carry one; a null model
// client makes describe_images answer that vision is unavailable.
DesktopToolServices services_of(ToolContext const& context) {
  DesktopToolServices services = context.desktop ? *context.desktop : DesktopToolServices{};
  services.vision = context.model_client;
  return services;
}

}  // namespace

// Nothing is captured: the services are put together anew on every call, and the temporary lives
// until the tool function has returned.
void register_desktop_tools(ToolBodies& bodies) {
  bodies.add("os.clipboard.write", [](ToolCallPayload const& call, ToolContext& context) {
    return write_clipboard(call.args, services_of(context));
  });
  bodies.add("os.notify",
             [](ToolCallPayload const& call, ToolContext& context) { return notify(call.args, services_of(context)); });
  bodies.add("vision.describe", [](ToolCallPayload const& call, ToolContext& context) {
    return describe_images(call.args, context.working_folder, services_of(context), context.cancel);
  });
}

}  // namespace qc::agent::tools::desktop

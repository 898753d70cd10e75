#pragma once

// The desktop family: set_artifact_html and clear_artifact_html (the artifact scheme's store),
// update_tray_status (the tray's status block), open_dialog and save_dialog (the back-end's file
// dialogs, judged by how fast they came back).

#include "lib/dispatcher.h"
#include "platform/shell/answer.h"

#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::lib {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The `options` argument of both dialog commands; every field optional.
struct DialogOpenOptions {
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> defaultPath;
  std::optional<std::vector<DialogFilter>> filters;
};

// Reads the record: an object (other keys ignored, null reads as absent) or an array of the four
// values in order; a filter is an object or an array of its two values. The error is the JSON
// reader's reason.
[[nodiscard]] tl::expected<DialogOpenOptions, std::string> decode_dialog_open_options(shell::Json const& j);

// "open_dialog (folder)", "open_dialog (files)", "open_dialog (file)" or "save_dialog".
[[nodiscard]] std::string_view dialog_label(bool save, DialogOpenOptions const& options);

inline constexpr std::string_view kDialogFailed = "The system file dialog could not be opened";
inline constexpr std::chrono::nanoseconds kDialogFailureWindow{300'000'000};

// Judges a dialog's answer: chosen paths answer; nothing chosen within the failure window is the
// error; nothing later is a cancel (null).
[[nodiscard]] shell::Answer judge_dialog(std::string_view label, bool as_list,
                                         std::optional<std::vector<std::string>> const& chosen,
                                         std::chrono::nanoseconds elapsed);

void register_desktop_commands(Dispatcher& dispatcher);

}  // namespace qc::lib

#pragma once

// The chat-template repair for models of the outside runner Vodurid Local: rewrites
// <data>/vodurid-local/models/<modelId>/chat_template.jinja once so that tools and tool calls
// render with and without their 'function' wrapper. A marker line at the top makes the repair
// idempotent. Also the one-step file replacement the repair ends with.

#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::vodurid_template {

inline constexpr std::string_view kLogTarget = "app_lib::core::vodurid_template";
// A Jinja comment with whitespace control on both sides: it renders as nothing.
inline constexpr std::string_view kMarkerLine =
    "{#- quorix-chat: Vodurid Local hands tools and tool calls over without their 'function' wrapper -#}\n";
inline constexpr std::string_view kInvalidModelId = "Invalid Vodurid Local model id";

// MoveFileExW's MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, the Windows form of
// move_file_replace.
inline constexpr std::uint32_t kWindowsMoveFlags = 0x1 | 0x8;

// 1 to 128 bytes and exactly one normal path component: no "/" (nor NUL), not "." or "..".
[[nodiscard]] bool is_single_path_component(std::string_view id);
// The Windows form of the same rule: "\" and "/" both separate, and a drive prefix ("C:")
// makes the text no plain component.
[[nodiscard]] bool is_windows_single_path_component(std::string_view id);

// Moves `from` over `to` in one step (rename) and flushes the folder, so that the move has
// reached the disk when it returns. On failure `from` is left in place.
[[nodiscard]] tl::expected<void, utils::OsError> move_file_replace(std::filesystem::path const& from,
                                                                   std::filesystem::path const& to);

// The template text after the two rewrites and with the marker line, or nothing when there is
// nothing to do (already marked, or no name['function'] access).
[[nodiscard]] std::optional<std::string> repaired_template(std::string_view text);

// <data>/vodurid-local/models/<id>/chat_template.jinja
[[nodiscard]] std::filesystem::path template_path(std::filesystem::path const& data_folder, std::string_view model_id);

struct RepairOptions {
  std::function<tl::expected<void, utils::OsError>(std::filesystem::path const&, std::filesystem::path const&)> move =
      &move_file_replace;
};

// true: rewritten; false: nothing to do. Errors: "Invalid Vodurid Local model id",
// "Could not read the chat template: <error>", "Could not update the chat template: <error>".
[[nodiscard]] tl::expected<bool, std::string> repair_chat_template(std::filesystem::path const& data_folder,
                                                                   std::string_view model_id,
                                                                   RepairOptions const& options = {});

}  // namespace qc::vodurid_template

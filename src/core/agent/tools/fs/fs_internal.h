#pragma once

// What the file tools' sources share inside the family.

#include "core/agent/tools/fs/fs_tools.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qc::agent::tools {

// read_tool_text_file into a buffer the caller reuses.
[[nodiscard]] tl::expected<void, std::string> read_text_bytes_into(std::filesystem::path const& path,
                                                                   std::string& bytes);
// The same from the open file; `path` names it in the messages.
[[nodiscard]] tl::expected<void, std::string> read_text_bytes_from(int fd, std::filesystem::path const& path,
                                                                   std::string& bytes);
// The same, the file reached through the roots.
[[nodiscard]] tl::expected<void, std::string> read_text_bytes_into(ToolRoots const& roots,
                                                                   std::filesystem::path const& path,
                                                                   std::string& bytes);
// decode_tool_text's test without a copy.
[[nodiscard]] tl::expected<void, std::string> check_tool_text(std::filesystem::path const& path,
                                                              std::string_view bytes);

// The place of the open folder as the kernel knows it now; none when it cannot tell (the folder
// was removed, or /proc is not mounted).
[[nodiscard]] std::optional<std::filesystem::path> open_folder_place(int folder);

// Moves `name` of the open folder into the user's trash (the freedesktop.org Trash
// specification): the home trash when the item lies on the file system of the local application
// data folder, else the trash at the top of its own file system; the .trashinfo file names the
// item's real place. The error text is the operating system's.
[[nodiscard]] tl::expected<void, std::string> move_to_trash(int folder, std::string const& name,
                                                            platform::Environment const& env);

ToolOutcome fs_read(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_list(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_glob(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_grep(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_hash(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_write(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_mkdir(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_edit(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_trash(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_diff(ToolCallPayload const& call, ToolContext& context);
ToolOutcome fs_patch(ToolCallPayload const& call, ToolContext& context);

}  // namespace qc::agent::tools

#pragma once

// What the file tools' sources share inside the family.

#include "core/agent/tools/fs/fs_tools.h"

namespace qc::agent::tools {

// read_tool_text_file into a buffer the caller reuses.
[[nodiscard]] tl::expected<void, std::string> read_text_bytes_into(std::filesystem::path const& path,
                                                                   std::string& bytes);
// decode_tool_text's test without a copy.
[[nodiscard]] tl::expected<void, std::string> check_tool_text(std::filesystem::path const& path,
                                                              std::string_view bytes);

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

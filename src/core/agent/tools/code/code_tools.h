#pragma once

// The three read-only code tools: `os.code.symbols` (the definitions of one file),
// `os.code.find` (definitions across the workspace roots, from each root's index file, refreshed
// by file time and size on every call) and `os.code.refs` (identifier uses outside comments and
// strings in a folder's or one file's sources).

#include "code-index/src/index.h"
#include "core/agent/tools/tool_bodies.h"

#include <filesystem>
#include <string_view>

namespace qc::agent::tools {

inline constexpr std::string_view kCodeTarget = "app_lib::core::agent::tools::code";

struct CodeIndexRefresh {
  code_index::FileMap files;
  bool truncated = false;  // a cap dropped files
};

// Brings the root's index up to date: loads `<folder>/<digest>.json`, walks the root (hidden
// entries skipped, ignore files honoured, links not followed, up to 12 threads), reuses the
// entries of unchanged files, indexes new and changed ones, drops the missing, applies the caps
// and stores the result through `<digest>.json.tmp`. Never fails: a store that fails logs
// "[code-index] could not cache <root>: <error>" and the map is answered all the same.
// Refreshes of one root in this process take turns, so the file is always one refresh's whole
// output.
[[nodiscard]] CodeIndexRefresh refresh_code_index(std::filesystem::path const& index_folder,
                                                  std::filesystem::path const& root,
                                                  code_index::IndexLimits const& limits = {});

// The body of all three tools.
[[nodiscard]] ToolOutcome run_code_tool(ToolCallPayload const& call, ToolContext& context);

// Registers `os.code.symbols`, `os.code.find` and `os.code.refs`.
void register_code_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools

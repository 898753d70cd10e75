#pragma once

// The path policy of agent tool calls: argument shapes, attachment references, canonical path
// arguments written back into the call, the affected resources with their access kinds, and the
// containment test against the run's roots.

#include "core/agent/policy/gate.h"
#include "core/agent/tools/tool_call.h"
#include "core/agent/tools/tool_context.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {
class Environment;
}

namespace qc::agent::path_policy {

using tools::Json;

struct PathPolicyOutcome {
  Json args;                                        // the arguments with every path argument resolved
  std::vector<policy::ApprovalResource> resources;  // kind "path", in recording order
  std::optional<policy::FolderAccessRequest> folder_request;
  bool escapes_roots = false;  // some resource lies outside every root it may use
};

// The access kinds that the read-only roots also serve.
[[nodiscard]] bool is_read_only_access(std::string_view operation);

// Checks one call against the run's working folder, read-only roots (also the attachment roots)
// and connected roots. An error text fails the call.
[[nodiscard]] tl::expected<PathPolicyOutcome, std::string> check_tool_call_paths(
    std::filesystem::path const& working_folder, std::span<std::filesystem::path const> read_only_roots,
    tools::ConnectedRoots const& connected_roots, tools::ToolCallPayload const& call, platform::Environment const& env);

// "~" expanded, a relative path joined to the base, "." and ".." folded, then canonical: the
// path itself when it exists, else its nearest existing ancestor with the missing names
// appended. A link (also a dangling one) is always resolved, never kept as a name. Errors: "Could
// not resolve home directory", "Could not resolve path '<path>': <error>", "Could not find an
// existing ancestor for '<path>'".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_tool_path(std::string_view text,
                                                                                 std::filesystem::path const& base,
                                                                                 platform::Environment const& env);

// The canonical file that "attachment://<name>" names in exactly one of the roots.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_attachment_reference(
    std::string_view reference, std::span<std::filesystem::path const> roots);

// "." dropped, ".." removing the last kept component (nothing at a root); no file system.
[[nodiscard]] std::filesystem::path normalize_path_lexically(std::filesystem::path const& path);

// "root-" followed by the lower-case hex SHA-256 of the path's text (lossy UTF-8).
[[nodiscard]] std::string workspace_root_id(std::filesystem::path const& path);

}  // namespace qc::agent::path_policy

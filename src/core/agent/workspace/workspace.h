#pragma once

// The agent workspace commands: what the front end may see of a workspace root. The root is a
// folder text resolved like a turn's working folder (absent or blank: the default agent workspace,
// created when missing); every other command names a target relative to it, which must be made
// of plain names and "." only, must exist, and must still lie inside the canonical root once links
// are resolved. Nothing is written. The functions read the file system: run them on the blocking
// pool.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {
class Environment;
}

namespace qc::agent::workspace {

inline constexpr std::uint64_t kDefaultReadLimit = 524'288;
inline constexpr std::uint64_t kMaxReadLimit = 1'048'576;

struct AgentWorkspaceRootRequest {
  std::optional<std::string> path;
};

struct AgentWorkspaceRequest {
  std::optional<std::string> workingDir;
  std::optional<std::string> rootId;
  std::optional<std::string> rootPath;
  std::optional<std::string> relativePath;  // also read from the key "path"
  std::optional<std::uint64_t> maxBytes;
};

struct AgentWorkspaceRoot {
  std::string rootId;
  std::string path;
  std::string name;
};

enum class EntryKind : std::uint8_t { Directory, File, Unknown };

struct AgentWorkspaceEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::Unknown;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modifiedMs;
};

struct AgentWorkspaceFile {
  std::string path;
  std::string absolutePath;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modifiedMs;
  std::string extension;
};

struct AgentWorkspaceText {
  std::string path;
  std::string content;
  bool truncated = false;
};

// The requests' readers: unknown keys ignored, null is absent, `path` and `relativePath` together
// are a duplicate field, `maxBytes` a non-negative integer. The error is the reader's reason.
[[nodiscard]] tl::expected<AgentWorkspaceRootRequest, std::string> read_workspace_root_request(
    nlohmann::ordered_json const& j);
[[nodiscard]] tl::expected<AgentWorkspaceRequest, std::string> read_workspace_request(nlohmann::ordered_json const& j);

// The answers' JSON, members in their order.
[[nodiscard]] nlohmann::ordered_json workspace_root_json(AgentWorkspaceRoot const& root);
[[nodiscard]] nlohmann::ordered_json workspace_entries_json(std::vector<AgentWorkspaceEntry> const& entries);
[[nodiscard]] nlohmann::ordered_json workspace_file_json(AgentWorkspaceFile const& file);
[[nodiscard]] nlohmann::ordered_json workspace_text_json(AgentWorkspaceText const& text);

// Where the commands look: the data folder (for the default workspace) and the environment ("~").
struct WorkspaceContext {
  std::filesystem::path data_folder;
  platform::Environment const* environment = nullptr;  // not owned; absent: the process environment
};

// The canonical root and target of a request. Errors: the root's (resolve_agent_working_dir),
// "Workspace root identifier does not match its canonical path", "Workspace path must be relative
// and stay inside the workspace" ("..", a leading separator, a drive prefix; "/" and "\" both
// separate), "Could not resolve workspace path: <error>", "Workspace path escapes the selected
// Agent workspace".
struct WorkspaceTarget {
  std::filesystem::path root;
  std::filesystem::path target;
};
[[nodiscard]] tl::expected<WorkspaceTarget, std::string> resolve_workspace_target(WorkspaceContext const& context,
                                                                                  AgentWorkspaceRequest const& request,
                                                                                  std::string_view relative_path);

// The components of `target` below `root`, joined with "/"; empty for the root itself.
[[nodiscard]] std::string workspace_relative_path(std::filesystem::path const& root,
                                                  std::filesystem::path const& target);

// Whole milliseconds since 1970; nothing for a time before it.
[[nodiscard]] std::optional<std::uint64_t> workspace_modified_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The listing order: folders first, then by Unicode lower-case name in code-point order; ties
// keep their order (the sort is stable). `lower_name` is the entry's precomputed key.
struct SortableEntry {
  AgentWorkspaceEntry entry;
  std::string lower_name;
};
[[nodiscard]] bool compare_workspace_entries(SortableEntry const& a, SortableEntry const& b);

// The name in Unicode lower case (full mappings of the root locale).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The extension rule of stat: after the last "." (none without one, or for a single leading
// one), ASCII letters lower-cased, empty when not valid UTF-8.
[[nodiscard]] std::string workspace_extension(std::string_view file_name);

// The longest valid UTF-8 prefix of `bytes` when its only fault is a character cut at the end;
// nothing when it holds an invalid sequence. Valid text is answered whole.
[[nodiscard]] std::optional<std::size_t> utf8_prefix_if_only_cut(std::string_view bytes);

[[nodiscard]] tl::expected<AgentWorkspaceRoot, std::string> agent_workspace_root(
    WorkspaceContext const& context, AgentWorkspaceRootRequest const& request);
[[nodiscard]] tl::expected<std::vector<AgentWorkspaceEntry>, std::string> agent_workspace_list(
    WorkspaceContext const& context, AgentWorkspaceRequest const& request);
[[nodiscard]] tl::expected<AgentWorkspaceFile, std::string> agent_workspace_stat(WorkspaceContext const& context,
                                                                                 AgentWorkspaceRequest const& request);
[[nodiscard]] tl::expected<AgentWorkspaceText, std::string> agent_workspace_read_text(
    WorkspaceContext const& context, AgentWorkspaceRequest const& request);
[[nodiscard]] tl::expected<std::string, std::string> agent_workspace_resolve_path(WorkspaceContext const& context,
                                                                                  AgentWorkspaceRequest const& request);

}  // namespace qc::agent::workspace

#pragma once

// Where the agent keeps its per-thread files and how folder texts from the front end become
// canonical folders: the session-id rule, the threads folder and one thread's folder (the thread
// store's own joins), the default agent workspace, "~" expansion, a turn's working folder and
// the check of one granted folder. The resolving helpers read the file system: callers run them
// on the blocking pool.

#include "core/threads/thread_store.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::platform {
class Environment;
}

namespace qc::agent::runtime {

using threads::agent_thread_dir;
using threads::threads_dir;

inline constexpr std::size_t kMaxSessionIdBytes = 128;

// 1 to 128 bytes and one plain name component: no separator ("/" or "\"), not "." or "..", no
// drive prefix ("C:x"), no NUL. Errors: "session_id must be a non-empty path component",
// "session_id must be a safe single path component".
[[nodiscard]] tl::expected<void, std::string> validate_session_id(std::string_view session_id);

// <data folder>/agent-workspace (a join only).
[[nodiscard]] std::filesystem::path agent_workspace_dir(std::filesystem::path const& data_folder);

// "~" is the home folder, "~/rest" and "~\rest" the rest inside it ("Could not resolve home
// directory" without one); any other text is the path as written.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> expand_home_path(std::string_view text,
                                                                                platform::Environment const& env);

// The fix-ups the front end's Windows paths need, as text rules (never applied to paths of this
// system): "\?\rest" regains its lost backslash ("\\?\rest"), and a slash before a drive letter
// is dropped ("/C:/Users" -> "C:/Users").
[[nodiscard]] std::string windows_path_fixups(std::string_view text);

// The canonical absolute path of an existing directory: the text ("~" expanded; relative texts
// against the current folder; "." and ".." folded lexically), or, when the text is absent or
// blank, <data folder>/agent-workspace created with its parents. Errors: "Failed to create default
// Agent workspace '<folder>': <error>", "Invalid working directory '<path>': <error>", "Working
// directory is not a directory: <path>", "Could not resolve working directory: <error>", the home
// and current-folder errors as they are.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_agent_working_dir(
    std::filesystem::path const& data_folder, std::optional<std::string_view> text, platform::Environment const& env);

// The canonical path of one existing directory. Errors (the path as given, then the system's
// text): "Could not resolve directory '<path>': <error>", "Could not inspect directory '<path>':
// <error>", "Path is not a directory: <path>".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> canonicalize_agent_roots(
    std::filesystem::path const& path);

}  // namespace qc::agent::runtime

#pragma once

// The synchronous file-system commands of the front end and their path resolver. Each command
// is a plain function; the binding file (src/lib/commands/filesystem.cpp) reads the arguments
// and encodes the answers. Failures are the command's error text: "<command> error: Invalid
// argument" for a missing or empty element, the fixed texts named below, or the operating
// system's "<message> (os error <code>)".
//
// Only `rm` confines its target to the data folder; every other command acts on the path it is
// given (the page is the application's own, admitted by the dispatcher).

#include "platform/known_folders/environment.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qc::filesystem {

inline constexpr std::string_view kCommandsTarget = "app_lib::core::filesystem::commands";

// read_file_chunk answers at most this many bytes per call.
inline constexpr std::uint64_t kMaxChunkBytes = 8'388'608;

// The data folder, asked only when a step needs it (the data folder resolver of the settings).
using DataFolder = std::function<tl::expected<std::filesystem::path, std::string>()>;

// The commands' path resolver.
//   - "file:/…" or "file:\…": the file-URL prefix is dropped, then every leading "\", every
//     leading "/" and every leading "\" again, and the rest is joined onto the data folder
//     ("file:/models/a.gguf" -> <data folder>/models/a.gguf).
//   - any other text is a path as it stands: a plain absolute path stays absolute ("/C:/x" is a
//     legal Linux path and is not treated as a Windows drive path).
//   - a path whose first component is "http:" or "https:" comes back unchanged;
//   - otherwise the canonical form (links resolved) when the path exists, else the path itself,
//     lexically normalised. A missing relative path stays relative to the working folder.
// Fails only when the data folder is needed and cannot be determined.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_fs_path(DataFolder const& data_folder,
                                                                               std::string_view text);

// `FileStat`: {isDirectory, size}; size is 0 for a folder.
struct FileStat {
  bool isDirectory = false;
  std::uint64_t size = 0;
};

using Args = std::vector<std::string>;

// join_path: element 0 resolved, later elements joined verbatim (an absolute element replaces
// what came before).
[[nodiscard]] tl::expected<std::string, std::string> join_path(DataFolder const& data_folder, Args const& args);
// mkdir: the folder and its missing ancestors; an existing folder is no error.
[[nodiscard]] tl::expected<void, std::string> mkdir(DataFolder const& data_folder, Args const& args);
// exists_sync: whether the path's status can be read with links followed (a dangling link is
// false).
[[nodiscard]] tl::expected<bool, std::string> exists_sync(DataFolder const& data_folder, Args const& args);
// readdir_sync: the full path of every entry, in listing order; unreadable entries skipped.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> readdir_sync(DataFolder const& data_folder,
                                                                               Args const& args);
// read_file_sync: the whole file, which must be UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] tl::expected<std::string, std::string> read_file_sync(DataFolder const& data_folder, Args const& args);
// read_file_chunk: at most kMaxChunkBytes from `offset`; nothing past the end.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> read_file_chunk(DataFolder const& data_folder,
                                                                                   std::string_view path,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t length);
// write_file_sync: creates or truncates element 0 and writes element 1; both must be non-empty.
[[nodiscard]] tl::expected<void, std::string> write_file_sync(DataFolder const& data_folder, Args const& args);
// rm: a file, or a folder with everything in it, at or beneath the data folder (canonical forms
// compared).
[[nodiscard]] tl::expected<void, std::string> rm(DataFolder const& data_folder, Args const& args);
// mv: one rename; an existing destination file is replaced.
[[nodiscard]] tl::expected<void, std::string> mv(DataFolder const& data_folder, Args const& args);
// create_symlink: a symbolic link at `link` holding `target`, else a hard link; answers the kind
// made, "symlink" or "hardlink". Both texts are used verbatim.
[[nodiscard]] tl::expected<std::string, std::string> create_symlink(std::string_view target, std::string_view link);
// file_stat: links followed.
[[nodiscard]] tl::expected<FileStat, std::string> file_stat(DataFolder const& data_folder, std::string_view path);
// get_os_home_dir: the user's profile folder.
[[nodiscard]] tl::expected<std::string, std::string> get_os_home_dir(platform::Environment const& env);

// The twelve variables get_env_vars may read.
[[nodiscard]] bool is_allowed_env_var(std::string_view name);
// get_env_vars: every allowed, set, valid-UTF-8 and not blank variable of `keys`, untrimmed.
[[nodiscard]] std::map<std::string, std::string> get_env_vars(platform::Environment const& env,
                                                              std::vector<std::string> const& keys);

// The text form of a path in answers and error texts: lossy UTF-8.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

}  // namespace qc::filesystem

#pragma once

// Whole-file reading, appending and replacing. Failures come back as values carrying the
// operating system's error text ("<message> (os error <code>)").

#include "utils/os_error.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::utils {

// Mode bits of a new normal file. Files that hold secrets are created with kSecretFileMode.
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr mode_t kSecretFileMode = 0600;

// Replaces the whole content of `path` with `bytes` so that a reader (or a crash) sees either
// the old content or the new one, never a mix or a truncated file:
//   1. a temporary file with a unique name is created beside the target (same folder, so the
//      rename stays on one file system), with the target's current mode bits when the target
//      exists and `mode` otherwise;
//   2. the bytes are written and flushed to disk (fsync);
//   3. the temporary file is renamed over the target in one step;
//   4. the folder is flushed (fsync) so that the rename itself is durable.
// On any failure the temporary file is removed and the target keeps its old content.
// A symbolic link at `path` is followed: the file it points to is replaced and the link stays.
// The folder must exist.
[[nodiscard]] tl::expected<void, OsError> replace_file(std::filesystem::path const& path, std::string_view bytes,
                                                       mode_t mode = kDefaultFileMode);

// Reads the whole file as bytes.
[[nodiscard]] tl::expected<std::string, OsError> read_file(std::filesystem::path const& path);

// Appends `bytes` to the end of the file in one write call per chunk (O_APPEND), creating the
// file with `mode` (less the umask) when it does not exist. The folder must exist.
[[nodiscard]] tl::expected<void, OsError> append_file(std::filesystem::path const& path, std::string_view bytes,
                                                      mode_t mode = kDefaultFileMode);

// Writes `bytes` over the file in place: it is created with `mode` (less the umask) when it does
// not exist, else truncated and rewritten, keeping its inode, mode and links. A reader (or a
// crash) may see it empty or partly written; use replace_file where that matters. For files
// that other programs watch or hold open by inode. The folder must exist.
[[nodiscard]] tl::expected<void, OsError> write_in_place(std::filesystem::path const& path, std::string_view bytes,
                                                         mode_t mode = 0666);

}  // namespace qc::utils

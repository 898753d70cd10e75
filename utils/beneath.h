#pragma once

// Reaching files beneath a root folder (the data folder) so that no symbolic link leads a write
// out of it. A path is first judged by its canonical form (links resolved, missing names kept),
// which must lie inside the root's canonical form; the folders of that canonical path are then
// opened one at a time from a handle on the root, never following a link, so a link swapped in
// after the check is refused (ELOOP or ENOTDIR) rather than followed. The root itself may be a
// link: it is the user's choice of where the data lives.

#include "utils/file.h"
#include "utils/os_error.h"
#include "utils/process.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::utils {

// The canonical place of `path` relative to the canonical `root` (empty for the root itself),
// or nullopt when it lies outside.
[[nodiscard]] std::optional<std::filesystem::path> confined_relative(std::filesystem::path const& root,
                                                                     std::filesystem::path const& path);

enum class MissingFolders { Fail, Create };

// A handle on the folder `relative` (no "." or ".." components) beneath `root`; every folder on
// the way is opened with O_NOFOLLOW and, with MissingFolders::Create, made when missing.
[[nodiscard]] tl::expected<UniqueFd, OsError> open_folder_beneath(std::filesystem::path const& root,
                                                                  std::filesystem::path const& relative,
                                                                  MissingFolders missing);

// Opens `relative` ("/"-separated, no "." or ".." components; empty for `folder` itself) below the open folder
// `folder` with `flags` (O_CLOEXEC is added) and, with O_CREAT, `mode`. No symbolic link is
// followed, on the way or at the end, and the open never leaves `folder`: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, on a kernel without it, one O_NOFOLLOW open per
// component. A link fails with ELOOP (or ENOTDIR where a folder was expected).
[[nodiscard]] tl::expected<UniqueFd, OsError> open_beneath(int folder, std::string_view relative, int flags,
                                                           mode_t mode = 0);

// The folder that holds `path` and the final name, for the *_at writes of utils/file.h.
struct ConfinedPlace {
  UniqueFd folder;
  std::string name;
};

// The place of `path` beneath `root`: "<path> leads outside <root>" when its canonical form is
// not inside, else the folder handle (missing folders handled as asked) or its error text.
[[nodiscard]] tl::expected<ConfinedPlace, std::string> confined_place(std::filesystem::path const& root,
                                                                      std::filesystem::path const& path,
                                                                      MissingFolders missing);

// The writes of utils/file.h on a name inside an open folder (a handle from
// open_folder_beneath), never through a link: a symbolic link at `name` makes append_file_at
// fail (ELOOP) and is replaced, not followed, by replace_file_at. `name` is a single component.
// (Defined in file.cpp, beside the path-based forms.)
[[nodiscard]] tl::expected<void, OsError> replace_file_at(int folder, std::string const& name, std::string_view bytes,
                                                          mode_t mode = kDefaultFileMode);
[[nodiscard]] tl::expected<void, OsError> append_file_at(int folder, std::string const& name, std::string_view bytes,
                                                         mode_t mode = kDefaultFileMode);

}  // namespace qc::utils

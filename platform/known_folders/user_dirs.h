#pragma once

// The user's Desktop, Documents and Downloads folders, as xdg-user-dirs records them in
// <roaming application data>/user-dirs.dirs:
//
//   XDG_DESKTOP_DIR="$HOME/Desktop"
//   XDG_DOCUMENTS_DIR="/data/papers"
//
// A value is "$HOME" followed by the rest of the path, or an absolute path; a value that names
// the home folder itself switches the folder off (none). A folder the file does not name (or a
// missing file) is <home>/Desktop, <home>/Documents or <home>/Downloads.

#include "platform/known_folders/environment.h"
#include "platform/known_folders/known_folders.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::platform {

enum class UserDir : std::uint8_t { Desktop, Documents, Downloads };

// The folder, none when it is switched off, or an error when no home folder is known.
[[nodiscard]] tl::expected<std::optional<std::filesystem::path>, KnownFolderError> user_dir(Environment const& env,
                                                                                            UserDir which);

// The value of one folder in the text of a user-dirs.dirs file: the path with "$HOME" replaced,
// an empty path when the entry switches the folder off, none when the text has no usable entry.
[[nodiscard]] std::optional<std::filesystem::path> parse_user_dirs_entry(std::string_view text, UserDir which,
                                                                         std::filesystem::path const& home);

}  // namespace qc::platform

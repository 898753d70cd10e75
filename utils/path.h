#pragma once

// Path helpers shared by the file-system commands, archives, YAML files, downloads and the agent.
// All of them except canonicalize_allowing_missing are pure text rules.

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::utils {

// When the text has more than two characters, starts with "/" or "\", its second character is
// an ASCII letter and its third a colon, drops the first character ("/C:/Users/x" ->
// "C:/Users/x"); otherwise returns the text unchanged.
[[nodiscard]] std::string strip_slash_before_drive(std::string_view text);

// Drops a leading "file://" (seven characters), else a leading "file:/" or "file:\" loses its
// first five characters ("file:"); the result then goes through strip_slash_before_drive.
// Case-sensitive; no host part and no percent-decoding: "file:///tmp/a b" -> "/tmp/a b".
[[nodiscard]] std::filesystem::path strip_file_url_prefix(std::string_view text);

// Lexical normalisation of a POSIX path, without touching the file system: a leading "/" is the
// root, empty components and "." are skipped, ".." removes the last name kept so far and does
// nothing when there is none (it never climbs above the root or above the start of a relative
// path), names are joined with "/". "/a/./b/../c" -> "/a/c", "../x" -> "x", "/.." -> "/",
// "a/b/" -> "a/b", "" and "." -> "". Backslashes are ordinary characters.
[[nodiscard]] std::filesystem::path normalize_path(std::filesystem::path const& path);

// The same normalisation for a Windows path written as text (separators "\" and "/", "\" only
// after a verbatim prefix), joined with "\":
//   "\\?\C:" becomes "C:"; "\\?\UNC\server\share" becomes "\\server\share"; any other
//   verbatim prefix "\\?\name" is dropped; a drive "C:", a UNC prefix "\\server\share" and a
//   device prefix "\\.\name" stay as written.
// "C:\a\.\b\..\c" -> "C:\a\c", "..\x" -> "x", "C:\.." -> "C:\", "\\?\C:\a" -> "C:\a",
// "\\?\UNC\srv\share\a" -> "\\srv\share\a", "C:a" stays "C:a".
[[nodiscard]] std::string normalize_windows_path(std::string_view text);

// True when `child` lies at or below `root`: both are normalised (normalize_path), then the
// root's components must be the leading components of the child's, compared exactly (names are
// case-sensitive, as on Linux file systems). Equal paths count as inside; "/data" does not
// contain "/database"; "/a" is not inside the relative "a". An empty root contains nothing.
// Links are not resolved.
[[nodiscard]] bool path_is_inside(std::filesystem::path const& child, std::filesystem::path const& root);

// The canonical form (realpath) of the path when it exists. Otherwise the canonical form of the
// deepest existing ancestor with the missing names appended ("/models/new/a.gguf" where only
// "/models" exists gives realpath("/models") + "/new/a.gguf"). When no ancestor resolves, or the
// walk meets a path without a final name (one ending in ".." or the root), the path comes back
// unchanged. Reads the file system.
[[nodiscard]] std::filesystem::path canonicalize_allowing_missing(std::filesystem::path const& path);

}  // namespace qc::utils

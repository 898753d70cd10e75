#pragma once

// The file tools: reading, listing, glob, grep and hashing; writing, folders, exact edits and
// the trash; diffs and multi-file patches; and the text of documents. One body,
// `run_fs_tool`, serves every name; path arguments arrive resolved by the path policy and are
// joined onto the working folder as given.

#include "core/agent/tools/tool_bodies.h"
#include "utils/beneath.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools {

inline constexpr std::uint64_t kTextToolLimit = 1048576;
inline constexpr std::size_t kFsOutputChars = 16000;

// --- The folders a call reaches ---------------------------------------------------------------

// The folders a call may reach, each canonical: the working folder, the run's connected roots
// and, for reading, its read-only roots. A body reaches every file from a handle on the folder
// that holds it, one folder at a time, following no link (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS): the path policy approved a canonical path, so a link found on it now was
// swapped in since, and the call fails (ELOOP) instead of acting elsewhere. Errors carry the
// operating system's text; a path below none of the folders gets
// "outside the folders this call may reach".
class ToolRoots {
 public:
  enum class Use : std::uint8_t { Read, Write };

  ToolRoots() = default;
  // Each folder known by its canonical form and by the form given.
  explicit ToolRoots(std::vector<std::filesystem::path> const& folders);
  [[nodiscard]] static ToolRoots of_call(ToolContext const& context, Use use);

  // The folder that holds the path (the deepest one) and the path below it, with "." and ".."
  // folded.
  struct Rooted {
    std::filesystem::path root;
    std::filesystem::path relative;  // empty for the root itself
    int handle = -1;                 // the root, opened when the roots were made (O_PATH)
  };
  [[nodiscard]] tl::expected<Rooted, utils::OsError> locate(std::filesystem::path const& path) const;
  // The file or folder at the path, opened with `flags`.
  [[nodiscard]] tl::expected<utils::UniqueFd, utils::OsError> open(std::filesystem::path const& path, int flags,
                                                                   mode_t mode = 0) const;
  // The folder that holds the path (made, with its missing parents, when asked) and its name;
  // EINVAL for a root itself.
  [[nodiscard]] tl::expected<utils::ConfinedPlace, utils::OsError> place(std::filesystem::path const& path,
                                                                         utils::MissingFolders missing) const;
  // Whether the open folder really lies in one of the folders (its place as the kernel knows it).
  [[nodiscard]] bool holds_open_folder(int folder) const;

 private:
  struct Root {
    std::filesystem::path path;
    // Opened once for all the call's files; shared, so the roots can be copied.
    std::shared_ptr<utils::UniqueFd> handle;
    int error = 0;  // why it could not be opened
  };
  std::vector<Root> m_folders;
};

// --- Display forms -----------------------------------------------------------------------

// The path as text with every backslash made "/" (lossy UTF-8).
[[nodiscard]] std::string to_slash_path(std::filesystem::path const& path);
// The path relative to the root when its text begins with the root's text plus "/" (a plain
// text comparison), else the whole path; both with forward slashes.
[[nodiscard]] std::string relative_display_path(std::filesystem::path const& path, std::filesystem::path const& root);

// --- Text files ---------------------------------------------------------------------------

// The file's bytes, at most kTextToolLimit of them: "<path>: <error>" when it cannot be opened
// or read, "<path>: file exceeds the 1048576 byte text-tool limit" when it holds more. It reads
// at most one byte past the limit whatever the file claims, so a device cannot fill memory, and
// opens without blocking, so a FIFO cannot hang the call.
[[nodiscard]] tl::expected<std::string, std::string> read_tool_text_file(std::filesystem::path const& path);
// The same, the file reached through the roots.
[[nodiscard]] tl::expected<std::string, std::string> read_tool_text_file(ToolRoots const& roots,
                                                                         std::filesystem::path const& path);
// "<path>: binary files are not supported" for a zero byte, "<path>: file is not valid UTF-8
// text" for invalid UTF-8, else the text.
[[nodiscard]] tl::expected<std::string, std::string> decode_tool_text(std::filesystem::path const& path,
                                                                      std::string bytes);

// --- Writing -------------------------------------------------------------------------------

// Replaces the file's whole content: a new temporary ".<name>.quorix-<uuid>.tmp" beside it
// (O_EXCL, the target's mode), written and synced, renamed over the target, then the folder
// synced. A crash leaves the old bytes or the new ones; a failure removes the temporary file.
// Errors: "<path> has no parent", "<path> has no file name", "<path>: <error>".
[[nodiscard]] tl::expected<void, std::string> write_file_via_temp_rename(std::filesystem::path const& target,
                                                                         std::string_view content);
// The same for the file `name` in the open folder; `target` is the path the messages show. A
// link at `name` fails the write (ELOOP) and is left as it is.
[[nodiscard]] tl::expected<void, std::string> write_file_via_temp_rename_at(int folder, std::string const& name,
                                                                            std::filesystem::path const& target,
                                                                            std::string_view content);

// --- Search --------------------------------------------------------------------------------

// `os.fs.grep`'s work: the matching lines of the file or of the text files below the folder
// that the ignore rules keep, "<display path>:<line>:<text>" each, cut to 16000 characters;
// "No matches" when none. Every file is read through the roots.
[[nodiscard]] tl::expected<std::string, std::string> grep_files(ToolRoots const& roots, std::string_view pattern,
                                                                std::filesystem::path const& search_path,
                                                                std::filesystem::path const& display_root);

// --- Diff and patch ------------------------------------------------------------------------

// The unified diff of two text files with 3 lines of context, under the two labels; empty
// when equal.
[[nodiscard]] tl::expected<std::string, std::string> diff_text_files(ToolRoots const& roots,
                                                                     std::filesystem::path const& a,
                                                                     std::filesystem::path const& b,
                                                                     std::string_view label_a,
                                                                     std::string_view label_b);

// One path's state during a patch run: its bytes before (none: the patch creates it) and its
// text after the sections so far (none: the patch deletes it).
struct PatchFileState {
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// Tests every section of a multi-file unified diff against the files it names and, with
// `apply`, writes the results (each through write_file_via_temp_rename), restoring the earlier
// writes when a later one fails. Answers the success summary or the error message. The names
// are resolved against the working folder (links that exist are resolved, as the path policy
// resolves them) and every file is reached through the roots: by default the working folder.
[[nodiscard]] tl::expected<std::string, std::string> apply_unified_patch(std::string_view patch,
                                                                         std::filesystem::path const& working_folder,
                                                                         bool apply);
[[nodiscard]] tl::expected<std::string, std::string> apply_unified_patch(ToolRoots const& roots, std::string_view patch,
                                                                         std::filesystem::path const& working_folder,
                                                                         bool apply);

// --- The family ----------------------------------------------------------------------------

// Turns a document file into its plain text (the document parser's display text on failure).
using DocumentTextReader =
    std::function<tl::expected<std::string, std::string>(std::filesystem::path const& path, std::string_view type)>;

// The body of every file tool; `documents` serves os.fs.read_document (none: that tool answers
// that no document parser is available).
[[nodiscard]] ToolOutcome run_fs_tool(ToolCallPayload const& call, ToolContext& context,
                                      DocumentTextReader const* documents = nullptr);

// Registers the eleven file tools, and os.fs.read_document when a reader is given.
void register_fs_tools(ToolBodies& bodies, DocumentTextReader documents = {});

}  // namespace qc::agent::tools

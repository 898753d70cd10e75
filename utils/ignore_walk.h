#pragma once

// The ignore-aware folder walker: every entry below a root that a user's ignore rules keep, as
// git and the common search tools read them.
//
//   - Hidden names (a leading ".") are skipped, files and folders alike; the root itself is
//     never tested.
//   - ".ignore" files apply everywhere; ".gitignore" files, the repository's exclude file
//     (".git/info/exclude") and the global excludes (git's `core.excludesFile`, else
//     "$XDG_CONFIG_HOME/git/ignore", else "~/.config/git/ignore") only inside a git work tree (a
//     folder holding ".git", or one below it).
//   - The ignore files of the root's parent folders count too (".gitignore" ones only up to the
//     work tree's top).
//   - Precedence: a ".ignore" match beats a ".gitignore" one, which beats the exclude file,
//     which beats the global excludes; within one kind the deepest file decides and within one
//     file the last matching line, so "!" lines can re-include. An ignored folder is not
//     entered, so nothing below it can be re-included.
//   - Symbolic links are reported as links and never followed.
//
// Folders that cannot be read are skipped. Paths are the root's text joined with "/" and the
// entry names; nothing is made canonical.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::utils {

enum class WalkEntryKind : std::uint8_t { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string path;       // root + "/" + the relative path
  std::size_t depth = 1;  // 1 for the root's own entries
  WalkEntryKind kind = WalkEntryKind::File;
};

struct WalkOptions {
  // Where the global excludes are looked up; absent: the process environment's.
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
  // Checked between folders; a requested stop ends the walk early.
  std::stop_token stop{};
};

// Each kept entry in pre-order, the entries of a folder sorted by name as bytes; a folder is
// reported before its contents. Because of the order, the paths come out sorted component by
// component. The callback may answer false to stop the walk.
void walk_ignoring(std::string const& root, WalkOptions const& options,
                   std::function<bool(WalkEntry const&)> const& on_entry);

// The same entries, from `threads` threads at once (0: one per core, at most 12); the callback
// is called concurrently from them and the order is unspecified. Returns when every entry has
// been reported (or the callback answered false, or the stop was requested).
void walk_ignoring_parallel(std::string const& root, WalkOptions const& options, std::size_t threads,
                            std::function<bool(WalkEntry const&)> const& on_entry);

// One ignore file's rules, for tests and for callers that test single paths.
class IgnoreRules {
 public:
  explicit IgnoreRules(std::string_view file_text);
  enum class Verdict : std::uint8_t { None, Ignore, Keep };
  // The verdict of the last line that matches the path relative to the file's folder.
  [[nodiscard]] Verdict match(std::string_view relative_path, bool is_directory) const;
  [[nodiscard]] bool empty() const;

  struct Rule;

 private:
  std::shared_ptr<std::vector<Rule> const> m_rules;
};

}  // namespace qc::utils

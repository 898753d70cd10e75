/*
 * Moves the data folder by copying it and then storing the new path. change_app_data_folder goes
 * through its refusals and creates the target first, then stops the core link, copies, and writes
 * the settings last, so a failure on the way leaves them naming the old folder. copy_data_tree
 * starts the recursive copy_tree with an empty stack of resolved folders, which the recursion uses
 * to recognise links leading back up. The old folder is read, not changed.
 */
#include "core/app/data_folder_change.h"

#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/quote.h"

#include <algorithm>

namespace qc::app {

namespace fs = std::filesystem;

namespace {

// Component-wise prefix test, exactly as written (case included).
bool starts_with_components(fs::path const& path, fs::path const& prefix) {
  // Whole components are compared, so "/a/bc" does not count as lying in "/a/b" although the text
  // begins the same.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last component; comparing that one too would
    // make "/a/b/c" miss its own parent.
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool is_excluded_name(fs::path const& name) {
  std::string const n = name.string();
  return std::any_of(std::begin(kCopyExcludedNames), std::end(kCopyExcludedNames),
                     [&](std::string_view x) { return n == x; });
}

// `stack` holds the resolved folders being copied, outermost first.
tl::expected<void, std::error_code> copy_tree(fs::path const& source, fs::path const& target, fs::path const& relative,
                                              std::vector<fs::path> const& excluded, std::vector<fs::path>& stack) {
  std::error_code ec;
  // An existing target is merged into. The test does not ask whether it is a folder: a plain file
  // there gets past this point and makes a later copy_file below it fail.
  if (!fs::exists(target, ec)) {
    if (ec) return tl::make_unexpected(ec);
    fs::create_directories(target, ec);
    if (ec) return tl::make_unexpected(ec);
  }
  // Kept in resolved form, because a folder reached through a link has to compare equal to the
  // same folder reached directly.
  fs::path const resolved = fs::canonical(source, ec);
  if (ec) return tl::make_unexpected(ec);
  stack.push_back(resolved);
  fs::directory_iterator it(source, ec);
  if (ec) return tl::make_unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::make_unexpected(ec);
    fs::path const name = it->path().filename();
    if (is_excluded_name(name)) continue;
    fs::path const rel = relative / name;
    // The match is on the whole relative path: "quorix-core/instance.lock" is skipped, while
    // "threads/instance.lock" would be copied.
    if (std::find(excluded.begin(), excluded.end(), rel) != excluded.end()) continue;
    // Looks at the entry itself; a plain status() would follow the link and hide that it is one.
    fs::file_status const own = it->symlink_status(ec);
    if (ec) return tl::make_unexpected(ec);
    if (fs::is_symlink(own)) {
      fs::file_status const pointed = fs::status(it->path(), ec);
      if (ec) return tl::make_unexpected(ec);
      if (fs::is_directory(pointed)) {
        // A link back to a folder being copied would copy it into itself without end.
        fs::path const to = fs::canonical(it->path(), ec);
        if (ec) return tl::make_unexpected(ec);
        // The stack holds just the chain of open folders, so two links to one folder outside that
        // chain give two copies.
        if (std::find(stack.begin(), stack.end(), to) != stack.end()) continue;
        if (auto r = copy_tree(it->path(), target / name, rel, excluded, stack); !r) return r;
        continue;
      }
    } else if (fs::is_directory(own)) {
      if (auto r = copy_tree(it->path(), target / name, rel, excluded, stack); !r) return r;
      continue;
    }
    fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return tl::make_unexpected(ec);
  }
  // Once finished, this folder may be copied again through a link found later. The early error
  // returns skip the pop, which is harmless because an error ends the whole copy.
  stack.pop_back();
  return {};
}

}  // namespace

tl::expected<void, std::error_code> copy_data_tree(fs::path const& source, fs::path const& target,
                                                   fs::path const& relative, std::vector<fs::path> const& excluded) {
  std::vector<fs::path> stack;
  return copy_tree(source, target, relative, excluded, stack);
}

bool is_same_or_inside(fs::path const& path, fs::path const& folder) {
  if (starts_with_components(path, folder)) return true;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a new folder that has
  // not been created yet can still be tested.
  fs::path const a = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  fs::path const b = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  return starts_with_components(a, b);
}

tl::expected<void, std::string> change_app_data_folder(SettingsContext const& settings,
                                                       DataFolderServices const& services,
                                                       std::string const& new_data_folder) {
  auto current = get_velmo_data_folder_path(settings);
  if (!current) return tl::make_unexpected(std::move(current).error());
  fs::path const c = *current;
  fs::path const p = fs::path(new_data_folder);
  std::error_code ec;
  // Must be read before the new folder is created: with a missing current folder "/x" and a new
  // one "/x/in", creating the latter also creates "/x".
  bool const current_exists = fs::exists(c, ec);
  if (current_exists && is_same_or_inside(p, c))
    return tl::make_unexpected(std::string("New data folder cannot be a subdirectory of the current data folder"));
  if (!fs::exists(p, ec)) {
    fs::create_directories(p, ec);
    if (ec) return tl::make_unexpected("Failed to create new data folder: " + utils::os_error(ec).message);
  }
  if (current_exists) {
    if (services.shutdown_core_link) services.shutdown_core_link();
    QC_LOG_INFO(kLogTarget, "Copying data from {} to {}", utils::quoted_path(c), utils::quoted_path(p));
    std::vector<fs::path> excluded(std::begin(kCopyExcludedPaths), std::end(kCopyExcludedPaths));
    if (auto copied = copy_data_tree(c, p, fs::path(), excluded); !copied) {
      if (services.restart_core_link) services.restart_core_link();
      return tl::make_unexpected("Failed to copy data to new folder: " + utils::os_error(copied.error()).message);
    }
  } else {
    QC_LOG_INFO(kLogTarget, "Current data folder does not exist, nothing to copy");
  }
  // The configuration is read, changed in one field and written back, so the other settings are
  // carried over.
  auto config = get_app_configurations(settings);
  if (!config) return tl::make_unexpected(std::move(config).error());
  config->data_folder = new_data_folder;
  return update_app_configuration(settings, std::move(*config));
}

}  // namespace qc::app

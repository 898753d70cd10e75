/*
 * Wipes the application's data folder back to first-start state while carrying over engine
 * backends, the scope key, the autostart preference and the distinct id. The order carries the
 * safety: refuse first, then close and stop whatever may use the files, park the backends by
 * rename, delete, and rename them back. Fresh settings are written after that, and the restart
 * request comes last. Failures after the refusal stage are logged and do not stop the sequence.
 * Removing and renaming go through replaceable services, with the file system functions as
 * defaults.
 */
#include "core/app/data_folder_change.h"

#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/quote.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace qc::app {

namespace fs = std::filesystem;

namespace {

// The error_code overload reports failure as a value the retry loop can act on; a folder that is
// already gone counts as success.
std::error_code default_remove(fs::path const& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec;
}

// A rename onto a non-empty directory fails, so a backends folder that is still in place is never
// overwritten on the way back.
std::error_code default_rename(fs::path const& from, fs::path const& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// An empty file gives an empty string, while nullopt means the file could not be opened or read;
// the caller writes a key back only in the first case.
std::optional<std::string> read_bytes(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

tl::expected<void, std::string> write_key(fs::path const& file, std::string const& bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return tl::make_unexpected(utils::last_os_error().message);
  out << bytes;
  // Buffered bytes may reach the disk only here, so the stream is checked once more after closing
  // to catch a late write error.
  out.close();
  if (!out) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

// A fresh folder only this user can enter, inside the data folder: on the same file system as
// the engine folders, so parking is a rename, and under a name nobody can predict.
tl::expected<fs::path, std::string> make_park_folder(fs::path const& data_folder) {
  // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and
  // afterwards holds the real path.
  std::string pattern = (data_folder / ".factory-reset-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return tl::make_unexpected(utils::last_os_error().message);
  return fs::path(pattern);
}

struct Parked {
  std::string engine;
  fs::path at;
};

}  // namespace

// The root counts as a component and the empty part after a trailing slash does not: "/proc" gives
// 2, "/home/u" and "/home/u/" both give 3.
std::size_t path_component_count(fs::path const& path) {
  std::size_t n = 0;
  for (auto const& part : path)
    if (!part.empty()) ++n;
  return n;
}

// Returns an error only when the data folder cannot be determined or is refused. Most service
// callbacks may be empty and are then skipped or defaulted, but pause is called without a check.
tl::expected<void, std::string> factory_reset(SettingsContext const& settings, DataFolderServices const& services) {
  auto const remove_folder = services.remove_folder ? services.remove_folder : default_remove;
  auto const rename_folder = services.rename_folder ? services.rename_folder : default_rename;

  // 1. What the fresh settings keep.
  auto config = get_app_configurations(settings);
  // Unreadable settings do not block a reset; the defaults then supply the preference and the id.
  AppConfiguration const kept = config ? *config : default_app_configuration();

  // The refusal comes before anything is closed or stopped, so a refused reset leaves the
  // application running as it was.
  auto folder = get_velmo_data_folder_path(settings);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  fs::path const d = *folder;
  std::error_code ec;
  // A folder that does not exist is not refused: there is nothing to delete, and the reset goes on
  // to write fresh settings.
  bool const exists = fs::exists(d, ec);
  if (exists && path_component_count(d) < 3) {
    std::string message = "Refusing factory reset: path is too close to filesystem root: " + d.string();
    QC_LOG_ERROR(kSystemLogTarget, "{}", message);
    return tl::make_unexpected(std::move(message));
  }

  // 2.-8. Windows, MCP servers, the core link.
  if (services.close_windows) services.close_windows();
  QC_LOG_INFO(kSystemLogTarget, "Factory reset, removing data folder: {}", utils::quoted_path(d));
  if (services.stop_all_mcp_servers) services.stop_all_mcp_servers();
  if (services.clear_mcp_servers) services.clear_mcp_servers();
  if (services.remove_own_lock_files)
    if (auto removed = services.remove_own_lock_files(); !removed)
      QC_LOG_WARN(kSystemLogTarget, "Failed to cleanup lock files: {}", removed.error());
  if (services.shutdown_core_link) services.shutdown_core_link();
  services.pause(kResetSettlePause);

  // Declared outside the block because the key is read before the deletion and written only after
  // the new data folder is known.
  std::optional<std::string> scope_key;
  if (exists) {
    // 9.2 Park the backends. An engine folder whose backends could not be parked stays.
    std::vector<Parked> parked;
    // Engines named here are skipped by the delete loop, since removing their folder would take
    // the unparked backends with it.
    std::vector<std::string> kept_engines;
    std::optional<fs::path> park;
    for (std::string_view engine : kResetKeptEngines) {
      fs::path const backends = d / engine / "backends";
      if (!fs::is_directory(backends, ec)) continue;
      // Made on first need, so a data folder without backends gets no park folder; after a failure
      // the next engine tries again.
      if (!park) {
        auto made = make_park_folder(d);
        if (!made) {
          QC_LOG_WARN(kSystemLogTarget, "Failed to preserve {} backends: {}", engine, made.error());
          kept_engines.emplace_back(engine);
          continue;
        }
        park = *made;
      }
      fs::path const at = *park / engine;
      if (auto failed = rename_folder(backends, at)) {
        QC_LOG_WARN(kSystemLogTarget, "Failed to preserve {} backends: {}", engine, utils::os_error(failed).message);
        kept_engines.emplace_back(engine);
        continue;
      }
      QC_LOG_INFO(kSystemLogTarget, "Preserved {} backends to temp dir", engine);
      parked.push_back({std::string(engine), at});
    }

    // 9.3 The scope key.
    scope_key = read_bytes(d / kScopeKeyFile);

    // 9.4 Folders, each in up to five attempts.
    for (std::string_view name : kResetFolders) {
      if (std::find(kept_engines.begin(), kept_engines.end(), name) != kept_engines.end()) {
        QC_LOG_WARN(kSystemLogTarget, "Keeping {} because its backends could not be preserved", name);
        continue;
      }
      fs::path const target = d / name;
      // symlink_status does not follow links, so a link to a directory is left alone instead of
      // being handed to the remover.
      if (!fs::is_directory(fs::symlink_status(target, ec))) continue;
      // The pause falls only between attempts. When the last one fails, the error is logged and
      // the loop moves on to the next folder.
      for (int attempt = 1; attempt <= kResetRemoveAttempts; ++attempt) {
        std::error_code const failed = remove_folder(target);
        if (!failed) {
          if (attempt > 1) QC_LOG_INFO(kSystemLogTarget, "Removed {} on attempt {}", name, attempt);
          break;
        }
        if (attempt < kResetRemoveAttempts) {
          QC_LOG_WARN(kSystemLogTarget, "Failed to remove {} (attempt {}/{}): {}", name, attempt, kResetRemoveAttempts,
                      utils::os_error(failed).message);
          services.pause(kResetRetryPause);
        } else {
          QC_LOG_ERROR(kSystemLogTarget, "Failed to remove {} after {} attempts: {}", name, kResetRemoveAttempts,
                       utils::os_error(failed).message);
        }
      }
    }

    // 9.5 Files.
    for (std::string_view name : kResetFiles) {
      fs::path const target = d / name;
      if (!fs::is_regular_file(fs::symlink_status(target, ec))) continue;
      // remove returns false with no error when the file has vanished in the meantime, and that
      // case needs no warning.
      if (!fs::remove(target, ec) && ec)
        QC_LOG_WARN(kSystemLogTarget, "Failed to remove {}: {}", name, utils::os_error(ec).message);
    }

    // 9.6 The backends go back; what cannot go back stays parked, never deleted.
    bool all_back = true;
    for (Parked const& p : parked) {
      std::error_code ignored;
      // The delete loop may have removed the engine folder, and the rename needs an existing
      // parent. An error here can be ignored because the rename would then fail and be logged.
      fs::create_directories(d / p.engine, ignored);
      if (auto failed = rename_folder(p.at, d / p.engine / "backends")) {
        all_back = false;
        QC_LOG_WARN(kSystemLogTarget, "Failed to restore {} backends: {}", p.engine, utils::os_error(failed).message);
        continue;
      }
      QC_LOG_INFO(kSystemLogTarget, "Restored {} backends after factory reset", p.engine);
    }
    // Plain remove deletes only an empty directory, so even here it cannot take parked backends
    // with it.
    if (park && all_back) fs::remove(*park, ec);
  }

  // 10. Fresh settings with the kept preference and id.
  AppConfiguration fresh = default_app_configuration();
  // The default folder, not d: after a reset of a moved data folder the application starts again
  // in the default place.
  fresh.data_folder = resolve_default_data_folder(settings);
  fresh.autostart_preference = kept.autostart_preference;
  fresh.distinct_id = kept.distinct_id;

  // 11. The scope key, into the new data folder.
  if (scope_key) {
    // write_key creates the folder if needed, which matters when the default folder differs from
    // the one just reset.
    if (auto written = write_key(fs::path(fresh.data_folder) / kScopeKeyFile, *scope_key); !written)
      QC_LOG_WARN(kSystemLogTarget, "Failed to keep the TensorRT-LLM models' scope key: {}", written.error());
    else
      QC_LOG_INFO(kSystemLogTarget, "Kept the TensorRT-LLM models' scope key across the factory reset");
  }

  // 12.-13. Settings, then the restart.
  (void)update_app_configuration(settings, std::move(fresh));
  if (services.request_restart) services.request_restart();
  return {};
}

}  // namespace qc::app

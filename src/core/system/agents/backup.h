#pragma once

// Records of what a connection replaced in another tool's file, kept beside it as
// "<file name>.quorix-chat-backup.json", so that a disconnect puts back exactly what was there,
// and only where the file still holds what was written. Backup files may hold keys: they are
// created 0600 and replaced whole (never rewritten in place).

#include "core/system/agents/config_file.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kBackupSuffix = ".quorix-chat-backup.json";
inline constexpr std::string_view kBackupAbout =
    "Quorix Chat keeps the values it replaced here and puts them back when you disconnect.";
inline constexpr std::string_view kLogTargetKeyBackup = "app_lib::core::system::json_key_backup";

[[nodiscard]] std::filesystem::path backup_file_path(std::filesystem::path const& config_path);

struct BackupEntry {
  JsonKeyPath path;
  bool existed = false;
  Json previous;  // null when absent
  Json written;
  // What the connection before this one wrote at `path`, while the configuration may still hold
  // it: the backup is written before the configuration, and a writer that dies between the two
  // leaves the earlier value in the file. It counts as ours until settle_config_backup() drops
  // it once the configuration is written. Kept in the file as `writtenBefore`.
  std::optional<Json> written_before;

  // Whether `value` is what a connection wrote here.
  [[nodiscard]] bool is_ours(Json const& value) const {
    return value == written || (written_before && value == *written_before);
  }
};

struct Backup {
  std::string about;
  std::uint32_t version = 1;
  bool file_existed = false;
  std::vector<JsonKeyPath> created;
  std::vector<BackupEntry> entries;
};

[[nodiscard]] Json backup_to_json(Backup const& backup);
[[nodiscard]] tl::expected<Backup, std::string> backup_from_json(Json const& value);

// Unreadable or malformed backups are logged as warnings and read as absent.
[[nodiscard]] std::optional<Backup> read_config_backup(std::filesystem::path const& config_path);
[[nodiscard]] tl::expected<void, std::string> write_config_backup(std::filesystem::path const& config_path,
                                                                  Backup const& backup);

void restore_backup_entries(Json& document, std::vector<BackupEntry> const& entries);
// Whether the configuration file should be deleted rather than written.
[[nodiscard]] bool restore_config_from_backup(Json& document, Backup const& backup);

using PlannedChange = std::pair<JsonKeyPath, Json>;

[[nodiscard]] std::vector<PlannedChange> entries_still_ours(std::vector<JsonKeyPath> const& managed,
                                                            std::vector<PlannedChange> const& planned,
                                                            std::vector<BackupEntry> const& old_entries,
                                                            Json const& document);

// Connects: reads the old backup, undoes it, applies the plan (with the carried-over managed
// values), writes the backup, and leaves the changed document in `document` for the caller to
// write. `file_existed` is whether the configuration file existed.
[[nodiscard]] tl::expected<void, std::string> apply_changes_with_backup(std::filesystem::path const& config_path,
                                                                        Json& document, bool file_existed,
                                                                        std::vector<PlannedChange> planned,
                                                                        std::vector<JsonKeyPath> const& managed);
// After the configuration was written: the values of the connection before no longer count as
// ours. A failure is logged; the backup then keeps accepting them, which loses nothing.
void settle_config_backup(std::filesystem::path const& config_path);

// --- KeyBackup ----------------------------------------------------------------------------------

struct KeyBackupEntry {
  std::vector<std::string> path;
  std::optional<Json> before;
  std::optional<Json> ours;
  friend bool operator==(KeyBackupEntry const&, KeyBackupEntry const&) = default;
};

struct KeyBackup {
  std::vector<KeyBackupEntry> keys;
  std::vector<Json> seeded;
  // The configuration's permission bits before a connection made it private (it wrote a secret
  // into it); given back once no secret is left. Kept in the file as `fileMode`, absent otherwise.
  std::optional<std::uint32_t> file_mode;
};

[[nodiscard]] std::optional<KeyBackup> read_json_key_backup(std::filesystem::path const& config_path);
[[nodiscard]] std::vector<KeyBackupEntry> merge_key_backup(Json const& current, Json const& updated,
                                                           std::vector<std::vector<std::string>> const& managed,
                                                           std::vector<KeyBackupEntry> const& old_entries);
[[nodiscard]] tl::expected<void, std::string> write_key_backup(std::filesystem::path const& config_path,
                                                               KeyBackup const& backup);
void restore_key_backup(Json& document, std::vector<KeyBackupEntry> const& entries);

// {<name>: previous}, or the backup removed when there is no previous value.
[[nodiscard]] tl::expected<void, std::string> write_single_key_backup(std::filesystem::path const& config_path,
                                                                      std::string_view name,
                                                                      std::optional<Json> const& previous);

[[nodiscard]] bool field_is_quorix_chat(Json const& value, std::string_view member);

}  // namespace qc::agents

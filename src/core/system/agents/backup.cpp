/*
 * Keeps a record, in a file beside a configuration file, of what edits to that configuration
 * replaced, so that they can be undone while values changed since then are left alone.
 * apply_changes_with_backup edits the in-memory document and writes the record; the caller saves
 * the configuration itself, and settle_config_backup then drops what was needed only until that
 * save. restore_config_from_backup reverses the edits. The KeyBackup functions do the same job
 * with plain string paths and a different JSON layout, and write_single_key_backup stores just one
 * named value. All three layouts use the path from backup_file_path, so one configuration can hold
 * only one of them at a time.
 */
#include "core/system/agents/backup.h"

#include "utils/log.h"
#include "utils/text.h"

#include <algorithm>
#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

// The suffix goes after the full file name, extension included, so two configurations in one
// directory that differ only in extension get separate backups.
fs::path backup_file_path(fs::path const& config_path) {
  std::string const name = config_path.filename().string();
  return config_path.parent_path() / (name + std::string(kBackupSuffix));
}

Json backup_to_json(Backup const& backup) {
  Json entries = Json::array();
  for (auto const& e : backup.entries) {
    Json entry{{"path", e.path}, {"existed", e.existed}, {"written", e.written}};
    // A null previous value is left out. The "existed" flag still tells a key that held null from
    // a key that was absent.
    if (!e.previous.is_null()) entry["previous"] = e.previous;
    if (e.written_before) entry["writtenBefore"] = *e.written_before;
    entries.push_back(std::move(entry));
  }
  Json created = Json::array();
  for (auto const& p : backup.created) created.push_back(p);
  return Json{{"about", std::string(kBackupAbout)},
              {"version", backup.version},
              {"fileExisted", backup.file_existed},
              {"created", std::move(created)},
              {"entries", std::move(entries)}};
}

namespace {

// Accepts an array whose segments are strings or objects with a string "id", and rejects the whole
// path at the first other segment. The `where` text only serves the error message.
tl::expected<JsonKeyPath, std::string> key_path_from_json(Json const& value, std::string const& where) {
  if (!value.is_array()) return tl::make_unexpected(where + " is not a key path");
  JsonKeyPath path;
  for (auto const& segment : value) {
    // contains must come before the lookup, because operator[] on a const JSON object requires the
    // key to be present.
    if (!segment.is_string() && !(segment.is_object() && segment.contains("id") && segment["id"].is_string()))
      return tl::make_unexpected(where + " holds a segment that is neither a key nor an id selector");
    path.push_back(segment);
  }
  return path;
}

}  // namespace

// Strict about shape: one malformed element rejects the whole backup, so a restore does not work
// from half a record. "created" and "entries" may be missing and then stay empty, while "version"
// and "fileExisted" are required. The version is range-checked but not compared with a supported
// number.
tl::expected<Backup, std::string> backup_from_json(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("not a JSON object"));
  Backup b;
  if (auto it = value.find("about"); it != value.end()) {
    if (!it->is_string()) return tl::make_unexpected(std::string("`about` is not a string"));
    b.about = it->get<std::string>();
  }
  auto version = value.find("version");
  if (version == value.end()) return tl::make_unexpected(std::string("missing field `version`"));
  // Rejects -1, 1.0 and 4294967296 alike, so the narrowing to 32 bits below loses nothing.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffffffffu)
    return tl::make_unexpected(std::string("`version` is not an unsigned 32-bit integer"));
  b.version = version->get<std::uint32_t>();
  auto existed = value.find("fileExisted");
  if (existed == value.end()) return tl::make_unexpected(std::string("missing field `fileExisted`"));
  if (!existed->is_boolean()) return tl::make_unexpected(std::string("`fileExisted` is not a boolean"));
  b.file_existed = existed->get<bool>();
  if (auto it = value.find("created"); it != value.end()) {
    if (!it->is_array()) return tl::make_unexpected(std::string("`created` is not an array"));
    for (auto const& p : *it) {
      auto path = key_path_from_json(p, "an element of `created`");
      if (!path) return tl::make_unexpected(std::move(path).error());
      b.created.push_back(std::move(*path));
    }
  }
  if (auto it = value.find("entries"); it != value.end()) {
    if (!it->is_array()) return tl::make_unexpected(std::string("`entries` is not an array"));
    for (auto const& e : *it) {
      if (!e.is_object()) return tl::make_unexpected(std::string("an entry is not an object"));
      BackupEntry entry;
      auto p = e.find("path");
      if (p == e.end()) return tl::make_unexpected(std::string("missing field `path`"));
      auto path = key_path_from_json(*p, "`path`");
      if (!path) return tl::make_unexpected(std::move(path).error());
      entry.path = std::move(*path);
      auto ex = e.find("existed");
      if (ex == e.end() || !ex->is_boolean()) return tl::make_unexpected(std::string("missing field `existed`"));
      entry.existed = ex->get<bool>();
      // Mirrors backup_to_json, which omits a null previous value; absence here is therefore not
      // an error.
      if (auto pr = e.find("previous"); pr != e.end()) entry.previous = *pr;
      auto w = e.find("written");
      if (w == e.end()) return tl::make_unexpected(std::string("missing field `written`"));
      entry.written = *w;
      if (auto wb = e.find("writtenBefore"); wb != e.end()) entry.written_before = *wb;
      b.entries.push_back(std::move(entry));
    }
  }
  return b;
}

// Returns nothing both when there is no backup and when there is one that can't be used; only the
// second case logs a warning. Callers then carry on as if no backup had been made.
std::optional<Backup> read_config_backup(fs::path const& config_path) {
  fs::path const path = backup_file_path(config_path);
  auto text = read_config_text(path);
  if (!text) {
    QC_LOG_WARN(kLogTargetKeyBackup, "Ignoring {}", text.error());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  // The view points into `text`, which has to outlive the parsing below.
  std::string_view body = strip_bom(**text);
  Json doc = Json::object();
  // Blank text becomes an empty object instead of a parse error. It is still turned down by
  // backup_from_json, for its missing version.
  if (!utils::trim_whitespace(body).empty()) {
    auto parsed = parse_json_text(body);
    if (!parsed) {
      QC_LOG_WARN(kLogTargetKeyBackup, "Ignoring Could not parse {}: {}. Fix or remove the file and try again.",
                  path.string(), parsed.error());
      return std::nullopt;
    }
    doc = std::move(*parsed);
  }
  auto backup = backup_from_json(doc);
  if (!backup) {
    QC_LOG_WARN(kLogTargetKeyBackup, "Ignoring {}: {}", path.string(), backup.error());
    return std::nullopt;
  }
  return std::move(*backup);
}

tl::expected<void, std::string> write_config_backup(fs::path const& config_path, Backup const& backup) {
  return write_secret_file_creating_parent(backup_file_path(config_path), pretty_json(backup_to_json(backup)));
}

// Undoes the entries newest first, because a later entry's previous value was captured after the
// earlier changes had been applied. A path that is gone, or whose value is_ours doesn't accept, is
// skipped, which keeps edits made by others. Containers listed in `created` are left to
// restore_config_from_backup.
void restore_backup_entries(Json& document, std::vector<BackupEntry> const& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Json const* now = json_value_at_path(document, it->path);
    if (now == nullptr) continue;
    bool const selector = path_ends_with_id_selector(it->path);
    // Entries addressed by an id selector skip the ownership test: whatever now sits under that id
    // is removed whole, even if it was edited.
    if (!selector && !it->is_ours(*now)) continue;
    if (!it->existed || selector) {
      remove_value_at_path(document, it->path);
    } else {
      // Collects the containers made along the way, as backup.created does in
      // apply_changes_with_backup. Nothing needs them during a restore.
      std::vector<JsonKeyPath> ignored;
      set_value_at_path(document, it->path, it->previous, ignored);
    }
  }
}

namespace {
bool is_empty_container(Json const& v) { return (v.is_object() || v.is_array()) && v.empty(); }
}  // namespace

// Removes the recorded containers after the entries, since only then can they be empty; one that
// has gained other content stays. Returns true when the file did not exist before the first change
// and nothing is left in the document, so the caller can tell that the file has no content worth
// keeping.
bool restore_config_from_backup(Json& document, Backup const& backup) {
  restore_backup_entries(document, backup.entries);
  // Reverse order lets an inner container go first, which may leave the outer one empty in turn.
  for (auto it = backup.created.rbegin(); it != backup.created.rend(); ++it) {
    Json const* v = json_value_at_path(document, *it);
    if (v != nullptr && is_empty_container(*v)) remove_value_at_path(document, *it);
  }
  return !backup.file_existed && is_empty_container(document);
}

// Finds managed paths that the new plan doesn't mention but that still hold a value from the old
// backup. The caller is about to restore the old entries, which would drop these values, so they
// are returned as changes to apply again. Must run on the document before that restore.
std::vector<PlannedChange> entries_still_ours(std::vector<JsonKeyPath> const& managed,
                                              std::vector<PlannedChange> const& planned,
                                              std::vector<BackupEntry> const& old_entries, Json const& document) {
  std::vector<PlannedChange> out;
  for (auto const& path : managed) {
    bool const in_plan =
        std::any_of(planned.begin(), planned.end(), [&](PlannedChange const& c) { return c.first == path; });
    if (in_plan) continue;
    auto old =
        std::find_if(old_entries.begin(), old_entries.end(), [&](BackupEntry const& e) { return e.path == path; });
    if (old == old_entries.end()) continue;
    Json const* now = json_value_at_path(document, path);
    // Carries the value the old entry recorded as written, which can differ from the current one
    // when is_ours matched on written_before.
    if (now != nullptr && old->is_ours(*now)) out.emplace_back(path, old->written);
  }
  return out;
}

// Rolls the old backup back before applying the new plan, so each previous value is the user's and
// not one written by an earlier call. Example: the user had "a", an earlier call wrote "b", and
// the plan says "c". "b" is noted as held, the restore brings back "a", and the new entry gets
// previous "a", written "c" and written_before "b". The document stays modified even if writing
// the backup fails.
tl::expected<void, std::string> apply_changes_with_backup(fs::path const& config_path, Json& document,
                                                          bool file_existed, std::vector<PlannedChange> planned,
                                                          std::vector<JsonKeyPath> const& managed) {
  Backup backup;
  backup.about = std::string(kBackupAbout);
  backup.file_existed = file_existed;
  // The values the old connection still holds in the file, by path: until this connection's
  // configuration is written, the file may go on holding them.
  std::vector<std::pair<JsonKeyPath, Json>> held;
  if (auto old = read_config_backup(config_path)) {
    auto carried = entries_still_ours(managed, planned, old->entries, document);
    for (auto const& e : old->entries) {
      Json const* now = json_value_at_path(document, e.path);
      if (now != nullptr && !path_ends_with_id_selector(e.path) && e.is_ours(*now)) held.emplace_back(e.path, *now);
    }
    // Everything that depends on the old values, `carried` and `held`, has to be computed above
    // this line.
    restore_backup_entries(document, old->entries);
    for (auto& c : carried) planned.push_back(std::move(c));
    // The file may exist now only because an earlier call led to its creation, so the older answer
    // wins over the argument. The created list is kept for the same reason: those containers are
    // still to be cleaned up.
    backup.file_existed = old->file_existed;
    backup.created = old->created;
  }
  for (auto& [path, value] : planned) {
    BackupEntry entry;
    entry.path = path;
    // For an id selector no previous value is captured, as restoring removes the element instead
    // of putting an old one back.
    if (!path_ends_with_id_selector(path)) {
      // The value is copied before set_value_at_path runs, since afterwards it would be
      // overwritten.
      if (Json const* now = json_value_at_path(document, path)) {
        entry.existed = true;
        entry.previous = *now;
      }
    }
    set_value_at_path(document, path, value, backup.created);
    entry.written = value;
    auto const h = std::find_if(held.begin(), held.end(), [&](auto const& p) { return p.first == entry.path; });
    // Recorded only if it differs from the new value; otherwise `written` alone already identifies
    // what the file holds.
    if (h != held.end() && h->second != entry.written) entry.written_before = h->second;
    backup.entries.push_back(std::move(entry));
  }
  return write_config_backup(config_path, backup);
}

// Call this once the new configuration has been saved. From then on the file no longer holds the
// older values, so a match on them would wrongly count as ours. Failure is logged and not reported
// to the caller.
void settle_config_backup(fs::path const& config_path) {
  auto backup = read_config_backup(config_path);
  if (!backup) return;
  bool changed = false;
  // The exchange stands left of the || so that it runs for each entry. With `changed` first,
  // short-circuiting would leave later entries uncleared after the first hit.
  for (auto& e : backup->entries) changed = std::exchange(e.written_before, std::nullopt).has_value() || changed;
  if (!changed) return;
  if (auto r = write_config_backup(config_path, *backup); !r)
    QC_LOG_WARN(kLogTargetKeyBackup, "Could not settle {}: {}", backup_file_path(config_path).string(), r.error());
}

// --- KeyBackup ----------------------------------------------------------------------------------

namespace {

// Descends through objects only; an array or scalar on the way gives nullptr. An empty path gives
// the document root. The pointer is into `doc` and lasts only as long as that value stays in
// place.
Json const* value_at_keys(Json const& doc, std::vector<std::string> const& path) {
  Json const* cur = &doc;
  for (auto const& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// An empty optional means the key is absent, while a key holding null gives a filled optional. The
// merge and restore comparisons below rely on that difference.
std::optional<Json> optional_at(Json const& doc, std::vector<std::string> const& path) {
  if (Json const* v = value_at_keys(doc, path)) return *v;
  return std::nullopt;
}

}  // namespace

// Any malformed element of "keys" rejects the whole backup, whereas a bad "seeded" or "fileMode"
// is just left out. A failed read returns nothing without a warning.
std::optional<KeyBackup> read_json_key_backup(fs::path const& config_path) {
  fs::path const path = backup_file_path(config_path);
  auto text = read_config_text(path);
  if (!text || !*text) return std::nullopt;
  auto unreadable = [&]() -> std::optional<KeyBackup> {
    QC_LOG_WARN(kLogTargetKeyBackup, "Ignoring an unreadable {}", path.string());
    return std::nullopt;
  };
  auto doc = parse_json_text(**text);
  if (!doc || !doc->is_object()) return unreadable();
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return unreadable();
  KeyBackup backup;
  for (auto const& k : *keys) {
    if (!k.is_object()) return unreadable();
    auto p = k.find("path");
    if (p == k.end() || !p->is_array()) return unreadable();
    KeyBackupEntry entry;
    for (auto const& s : *p) {
      if (!s.is_string()) return unreadable();
      entry.path.push_back(s.get<std::string>());
    }
    // A missing "before" or "ours" stays an empty optional, meaning the key was absent at that
    // point; an explicit null is kept as a value.
    if (auto b = k.find("before"); b != k.end()) entry.before = *b;
    if (auto o = k.find("ours"); o != k.end()) entry.ours = *o;
    backup.keys.push_back(std::move(entry));
  }
  if (auto s = doc->find("seeded"); s != doc->end() && s->is_array())
    for (auto const& v : *s) backup.seeded.push_back(v);
  if (auto m = doc->find("fileMode"); m != doc->end() && m->is_number_unsigned() && m->get<std::uint64_t>() <= 07777)
    backup.file_mode = m->get<std::uint32_t>();
  return backup;
}

// Works out the backup for going from `current` to `updated` while keeping the user's original
// values across repeated updates. Old entries for paths outside `managed` are carried over
// unchanged.
std::vector<KeyBackupEntry> merge_key_backup(Json const& current, Json const& updated,
                                             std::vector<std::vector<std::string>> const& managed,
                                             std::vector<KeyBackupEntry> const& old_entries) {
  std::vector<KeyBackupEntry> out;
  for (auto const& path : managed) {
    auto now = optional_at(current, path);
    auto next = optional_at(updated, path);
    auto old = std::find_if(old_entries.begin(), old_entries.end(), [&](auto const& e) { return e.path == path; });
    // If the document still holds what was written last time, the older original stays; otherwise
    // the current value is the user's. With before "x", ours "y" and an update to "z", a current
    // "y" gives before "x", but a current "w" gives before "w".
    std::optional<Json> before = (old != old_entries.end() && old->ours == now) ? old->before : now;
    // When the update brings back the original there is nothing to undo, so no entry is kept.
    if (before != next) out.push_back({path, before, next});
  }
  for (auto const& e : old_entries)
    if (std::find(managed.begin(), managed.end(), e.path) == managed.end()) out.push_back(e);
  return out;
}

tl::expected<void, std::string> write_key_backup(fs::path const& config_path, KeyBackup const& backup) {
  Json keys = Json::array();
  for (auto const& e : backup.keys) {
    Json entry{{"path", e.path}};
    // Absent values are omitted, not written as null, so that reading them back gives empty
    // optionals again.
    if (e.before) entry["before"] = *e.before;
    if (e.ours) entry["ours"] = *e.ours;
    keys.push_back(std::move(entry));
  }
  Json doc{{"keys", std::move(keys)}};
  if (!backup.seeded.empty()) doc["seeded"] = backup.seeded;
  if (backup.file_mode) doc["fileMode"] = *backup.file_mode;
  // Replaced whole, so a crash never leaves a truncated record of the user's values.
  return write_secret_file_creating_parent(backup_file_path(config_path), pretty_json(doc));
}

void restore_key_backup(Json& document, std::vector<KeyBackupEntry> const& entries) {
  for (auto const& e : entries) {
    // An empty path means the root, and restoring it would replace the whole document.
    if (e.path.empty()) continue;
    // Restores only if the present state equals what was written. Both sides may be empty: a key
    // that was removed and is still missing gets its old value back.
    if (optional_at(document, e.path) != e.ours) continue;
    if (!e.before) {
      // Remove the key, then each enclosing object that became empty (the root stays).
      for (std::size_t depth = e.path.size(); depth > 0; --depth) {
        // For path a.b.c the rounds use parents a.b, a and the root: c is erased, then b if it is
        // now empty, then a. The climb stops at the first object that still has content.
        std::vector<std::string> const parent_path(e.path.begin(),
                                                   e.path.begin() + static_cast<std::ptrdiff_t>(depth - 1));
        Json* parent = const_cast<Json*>(value_at_keys(document, parent_path));
        if (parent == nullptr || !parent->is_object()) break;
        auto const& key = e.path[depth - 1];
        if (depth == e.path.size()) {
          parent->erase(key);
        } else if (auto it = parent->find(key); it != parent->end() && it->is_object() && it->empty()) {
          parent->erase(it);
        } else {
          break;
        }
      }
    } else {
      Json* cur = &document;
      for (std::size_t i = 0; i < e.path.size(); ++i) {
        // Happens only when `ours` is empty, because a matching value proves that each step is
        // already an object. Missing steps are created, and a scalar or array in the way is
        // replaced.
        if (!cur->is_object()) *cur = Json::object();
        cur = &(*cur)[e.path[i]];
      }
      *cur = *e.before;
    }
  }
}

// With no previous value, any backup left from before is deleted so that it can't be restored
// later. Errors from that deletion are ignored and success is returned.
tl::expected<void, std::string> write_single_key_backup(fs::path const& config_path, std::string_view name,
                                                        std::optional<Json> const& previous) {
  fs::path const path = backup_file_path(config_path);
  if (!previous) {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  Json doc = Json::object();
  doc[std::string(name)] = *previous;
  return write_secret_file_creating_parent(path, pretty_json(doc));
}

// False for a non-object, a missing member or a non-string. The type check must precede get_ref,
// which throws on a mismatch.
bool field_is_quorix_chat(Json const& value, std::string_view member) {
  if (!value.is_object()) return false;
  auto it = value.find(member);
  return it != value.end() && it->is_string() && it->get_ref<std::string const&>() == "quorix-chat";
}

}  // namespace qc::agents

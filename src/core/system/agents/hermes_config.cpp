/*
 * Connects Hermes to the local API server and undoes that again. hermes_config_dir picks the
 * profile folder from HERMES_HOME and the active_profile file. Connecting reads config.yaml, .env
 * and any earlier record, works out all edits in memory, and only then writes the record, .env and
 * config.yaml in that order. Disconnecting uses the record to take back our edits and deletes it
 * last. The text edits themselves are done by the hermes_* text functions; the code here handles
 * folders, files, the record's JSON form and errors.
 */
#include "core/system/agents/hermes_config.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/log_target.h"
#include "utils/log.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// The cast matters: std::isalnum is undefined for negative values, which bytes above 127 can be
// where char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// "Failed to read config.yaml: <error>" carries the OS error alone.
std::string cause(std::string const& toolkit_error) {
  // Searches from the end, so with nested prefixes such as "a: b: c" only "c" remains.
  std::size_t const colon = toolkit_error.rfind(": ");
  return colon == std::string::npos ? toolkit_error : toolkit_error.substr(colon + 2);
}

}  // namespace

// One pass from left to right. A value that is put in is not scanned again, so a "$" or "%" inside
// it stays literal and expansion cannot loop.
std::string expand_hermes_home(std::string_view v, NameLookup const& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    char const c = v[i];
    if (c == '$' && i + 1 < v.size() && v[i + 1] == '{') {
      std::size_t const close = v.find('}', i + 2);
      // "${}" has an empty name and is not looked up. A "${" that fails here does not reach the
      // $NAME branch; it is copied one character at a time.
      if (close != std::string_view::npos && close > i + 2) {
        if (auto value = lookup(v.substr(i + 2, close - i - 2))) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    } else if (c == '$') {
      // Takes the longest run of name characters: "$HOME_x" looks up HOME_x, not HOME.
      std::size_t j = i + 1;
      while (j < v.size() && is_name_char(v[j])) ++j;
      if (j > i + 1)
        if (auto value = lookup(v.substr(i + 1, j - i - 1))) {
          out += *value;
          i = j;
          continue;
        }
    } else if (c == '%') {
      // "%%" has an empty name and stays. After an unknown name only the first "%" is copied, so
      // the closing one may open the next reference: in "%NOPE%B%" the part "%B%" is still tried.
      std::size_t const close = v.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1)
        if (auto value = lookup(v.substr(i + 1, close - i - 1))) {
          out += *value;
          i = close + 1;
          continue;
        }
    }
    out += c;
    ++i;
  }
  return out;
}

// The value stored for the user comes before the one in the program's own environment, which
// serves when the stored one is missing, blank or cannot be read. A value of white space alone
// counts as unset.
tl::expected<fs::path, std::string> hermes_config_dir(AgentEnvironment const& env) {
  std::optional<std::string> value;
  if (auto stored = env.store().read(platform::EnvScope::User, "HERMES_HOME"); stored && *stored)
    value = expand_stored_value(**stored, [&](std::string_view n) { return env.process().get(n); });
  if (!value || utils::trim_whitespace(*value).empty()) value = non_empty_env_var(env, "HERMES_HOME");
  if (value && utils::trim_whitespace(*value).empty()) value.reset();
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  std::optional<fs::path> hermes_home;
  if (value) {
    std::string const expanded =
        expand_hermes_home(utils::trim_whitespace(*value), [&](std::string_view n) { return env.process().get(n); });
    hermes_home = expand_home(expanded, *home);
  }
  fs::path const root = *home / ".hermes";
  // HERMES_HOME already names one profile, as in /data/profiles/p, so active_profile is not
  // consulted.
  if (hermes_home && hermes_home->parent_path().filename() == "profiles") return *hermes_home;
  fs::path const base = hermes_home.value_or(root);
  // A HERMES_HOME at or below ~/.hermes takes its active profile from ~/.hermes; one elsewhere has
  // its own active_profile file. With root /home/u/.hermes, /data/h gives the relative path
  // ../../../data/h, which starts with ".." and so lies outside. The root itself gives "." and
  // counts as under it.
  fs::path active_holder = root;
  if (hermes_home) {
    auto const rel = hermes_home->lexically_normal().lexically_relative(root.lexically_normal());
    bool const under_root = !rel.empty() && *rel.begin() != "..";
    if (!under_root) active_holder = *hermes_home;
  }
  if (auto text = read_config_text(active_holder / "active_profile"); text && *text) {
    std::string_view name = strip_bom(**text);
    if (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
    name = utils::trim_whitespace(name);
    std::error_code ec;
    // A name whose folder does not exist falls back to the base folder. The error code keeps
    // is_directory from throwing.
    if (!name.empty() && name != "default" && fs::is_directory(base / "profiles" / std::string(name), ec))
      return base / "profiles" / std::string(name);
  }
  return base;
}

// Returns nothing both for a missing record and for a malformed one, and only the second is
// logged. One wrong type rejects the whole record, so an undo never works from half of it.
std::optional<HermesBackup> read_hermes_backup(fs::path const& config_path) {
  fs::path const path = backup_file_path(config_path);
  auto text = read_config_text(path);
  if (!text || !*text) return std::nullopt;
  auto unreadable = [&]() -> std::optional<HermesBackup> {
    QC_LOG_WARN(kCommands, "Ignoring an unreadable {}", path.string());
    return std::nullopt;
  };
  auto doc = parse_json_text(**text);
  if (!doc || !doc->is_object()) return unreadable();
  HermesBackup backup;
  if (auto c = doc->find("created"); c != doc->end()) {
    if (!c->is_array()) return unreadable();
    for (auto const& m : *c) {
      if (!m.is_string()) return unreadable();
      backup.created.push_back(m.get<std::string>());
    }
  }
  if (auto m = doc->find("model"); m != doc->end()) {
    if (!m->is_object()) return unreadable();
    if (auto h = m->find("header"); h != m->end()) {
      if (!h->is_string()) return unreadable();
      backup.header = h->get<std::string>();
    }
    if (auto keys = m->find("keys"); keys != m->end()) {
      if (!keys->is_object()) return unreadable();
      for (auto const& [name, rec] : keys->items()) {
        if (!rec.is_object()) return unreadable();
        HermesKeyRecord r;
        auto ours = rec.find("ours");
        if (ours == rec.end() || !ours->is_string()) return unreadable();
        r.ours = ours->get<std::string>();
        // An absent "before" differs from an empty list: the field stays unset, and
        // hermes_backup_text leaves it out again when writing.
        if (auto b = rec.find("before"); b != rec.end()) {
          if (!b->is_array()) return unreadable();
          std::vector<std::string> lines;
          for (auto const& l : *b) {
            if (!l.is_string()) return unreadable();
            lines.push_back(l.get<std::string>());
          }
          r.before = std::move(lines);
        }
        backup.keys[name] = std::move(r);
      }
    }
  }
  return backup;
}

// Must stay in step with read_hermes_backup: a key or type changed here alone would make the
// record unreadable on disconnecting.
std::string hermes_backup_text(HermesBackup const& backup) {
  Json keys = Json::object();
  for (auto const& [name, rec] : backup.keys) {
    Json r{{"ours", rec.ours}};
    if (rec.before) r["before"] = *rec.before;
    keys[name] = std::move(r);
  }
  Json model{{"keys", std::move(keys)}};
  if (backup.header) model["header"] = *backup.header;
  return pretty_json(Json{{"created", backup.created}, {"model", std::move(model)}});
}

tl::expected<void, std::string> configure_hermes_agent(AgentEnvironment& env, ConfigureArgs const& args) {
  auto dir = hermes_config_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const config = *dir / "config.yaml";
  fs::path const env_file = *dir / ".env";
  auto text = read_config_text(config);
  if (!text) return tl::make_unexpected("Failed to read config.yaml: " + cause(text.error()));
  // Passed to the edit so that connecting twice keeps the user's lines from before the first time,
  // not our own.
  auto const earlier = read_hermes_backup(config);

  HermesValues values;
  values.api_url = args.api_url;
  values.model = args.model.value_or("");
  values.api_key = key_or(args, "quorix");
  // When context_of gives nothing, the length HermesValues starts with is kept.
  if (auto c = context_of(args)) values.context_length = *c;
  HermesEdit edit = hermes_configure_text(text->value_or(""), values, earlier);

  std::optional<HermesEnvEdit> env_edit;
  auto env_text = read_config_text(env_file);
  if (!env_text) return tl::make_unexpected("Failed to read .env: " + cause(env_text.error()));
  // A missing .env is not created, and hermes_env_add may also decline, in which case .env is not
  // written.
  if (*env_text) env_edit = hermes_env_add(**env_text);
  if (env_edit) {
    edit.backup.created.insert(edit.backup.created.end(), env_edit->created.begin(), env_edit->created.end());
    // std::unique drops only equal neighbours, so the list is sorted first. A mark found both in
    // the config edit and in the .env edit is then stored once.
    std::sort(edit.backup.created.begin(), edit.backup.created.end());
    edit.backup.created.erase(std::unique(edit.backup.created.begin(), edit.backup.created.end()),
                              edit.backup.created.end());
  }

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return tl::make_unexpected("Failed to create Hermes home directory: " + ec.message());
  // The record goes first, so that no changed file is ever left without one.
  if (auto r = write_secret_file_creating_parent(backup_file_path(config), hermes_backup_text(edit.backup)); !r)
    return tl::make_unexpected(
        fmt::format("Failed to write {}: {}", backup_file_path(config).string(), cause(r.error())));
  if (env_edit)
    if (auto r = write_file_replacing(env_file, env_edit->text); !r)
      return tl::make_unexpected("Failed to write .env: " + cause(r.error()));
  if (auto r = write_file_replacing(config, edit.text); !r)
    return tl::make_unexpected("Failed to write config.yaml: " + cause(r.error()));
  QC_LOG_INFO(kCommands, "Hermes Agent configured: model={}, base_url={}, context_length={}, dir={}", values.model,
              utils::scrub(values.api_url), values.context_length, dir->string());
  return {};
}

// Also works without a record: hermes_undo_text then judges by the text alone what is ours.
tl::expected<void, std::string> clear_hermes_config(fs::path const& dir) {
  fs::path const config = dir / "config.yaml";
  fs::path const backup_path = backup_file_path(config);
  auto text = read_config_text(config);
  if (!text) return tl::make_unexpected("Failed to read config.yaml: " + cause(text.error()));
  if (*text) {
    auto const backup = read_hermes_backup(config);
    std::string const undone = hermes_undo_text(**text, backup);
    // An unchanged file is not rewritten.
    if (undone != **text) {
      // A file left with nothing in it is removed.
      auto r = undone.empty() ? remove_file_if_exists(config) : write_file_replacing(config, undone);
      if (!r) return tl::make_unexpected("Failed to write config.yaml: " + cause(r.error()));
    }
    // Which lines we added to .env is known only from the record, so without one .env is left
    // alone.
    if (backup) {
      fs::path const env_file = dir / ".env";
      if (auto env_text = read_config_text(env_file); env_text && *env_text) {
        std::string const env_undone = hermes_env_undo(**env_text, backup->created);
        if (env_undone != **env_text)
          if (auto r = write_file_replacing(env_file, env_undone); !r)
            return tl::make_unexpected("Failed to write .env: " + cause(r.error()));
      }
    }
  }
  // Deleted last: if an earlier write fails, the record is still there for another try.
  if (auto r = remove_file_if_exists(backup_path); !r)
    return tl::make_unexpected(fmt::format("Failed to remove {}: {}", backup_path.string(), cause(r.error())));
  QC_LOG_INFO(kCommands, "Hermes Agent disconnected: {}", dir.string());
  return {};
}

tl::expected<void, std::string> clear_hermes_agent_config(AgentEnvironment& env) {
  auto dir = hermes_config_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  return clear_hermes_config(*dir);
}

}  // namespace qc::agents

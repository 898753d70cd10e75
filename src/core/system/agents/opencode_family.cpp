/*
 * Connects the Kilo, OpenCode, MiMo and Pi agents to the local API server by editing their JSON
 * config files, and takes those edits out again. Connecting reads a file, records in a backup
 * beside it what the owned keys held, then sets the keys and writes the file. Disconnecting puts
 * the recorded values back, or removes keys that had none, and then deletes the backup. Both
 * directions rely on lists of owned key paths, each with a test that tells our value from one the
 * user has set since. The backup must be recorded before the document is edited and must outlive
 * the restored file's write.
 */
#include "core/system/agents/opencode_family.h"

#include "core/system/agents/backup.h"
#include "utils/file.h"
#include "utils/json5.h"
#include "utils/log.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

using Keys = std::vector<std::string>;

// The test gets the whole document and not just the value at the path, because ownership of one
// key can depend on another.
struct OwnedKeyPath {
  Keys path;
  std::function<bool(Json const&)> ours;
};

// Returns nullptr when a key is missing or something on the way is not an object. A key that is
// present with a null value still gives a pointer. The pointer leads into the document, so it must
// not be used after an edit that could move or erase the value.
Json const* at_keys(Json const& doc, Keys const& path) {
  Json const* cur = &doc;
  for (auto const& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Creates missing objects on the way and replaces anything there that is not an object. Setting
// provider.quorix in {"provider": 3} gives {"provider": {"quorix": ...}}.
void set_keys(Json& doc, Keys const& path, Json value) {
  Json* cur = &doc;
  for (auto const& k : path) {
    if (!cur->is_object()) *cur = Json::object();
    cur = &(*cur)[k];
  }
  *cur = std::move(value);
}

// Makes no checks: the path must be non-empty and every parent must already be an object, since
// operator[] would otherwise insert null members or throw.
void remove_keys_exact(Json& doc, Keys const& path) {
  Json* cur = &doc;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) cur = &(*cur)[path[i]];
  cur->erase(path.back());
}

// Does nothing when a parent is missing or is not an object. The path must not be empty. Removing
// provider.quorix from {"provider": {"quorix": {}}} leaves {}, while a second provider would keep
// the "provider" object in place.
void remove_keys(Json& doc, Keys const& path) {
  Json* cur = &doc;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object()) return;
    auto it = cur->find(path[i]);
    if (it == cur->end()) return;
    cur = &*it;
  }
  if (cur->is_object()) cur->erase(path.back());
  // An object on the path that the removal left empty goes too (the root stays).
  for (std::size_t depth = path.size() - 1; depth > 0; --depth) {
    // The prefixes are tried from the longest down, so an outer object is looked at only after the
    // inner one that may have been its last member is gone. The first prefix that still has
    // content ends the loop.
    Keys const parent(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    Json const* v = at_keys(doc, parent);
    if (v == nullptr || !v->is_object() || !v->empty()) break;
    remove_keys_exact(doc, parent);
  }
}

// The type is checked before get_ref, which throws on a value that is not a string.
bool string_member_is(Json const& doc, Keys const& path, std::string_view value) {
  Json const* v = at_keys(doc, path);
  return v != nullptr && v->is_string() && v->get_ref<std::string const&>() == value;
}

// The display name decides. A "quorix" entry whose name the user has changed counts as theirs and
// is left in place by a disconnect.
bool family_provider_is_ours(Json const& d) {
  return string_member_is(d, {"provider", "quorix", "name"}, "Quorix Chat");
}

// The two owned paths of the family, and the "$schema" the connection added: ours while it is
// our schema and the provider is still ours, so a disconnect takes it out again (a user's
// "$schema" is recorded and put back like the other values).
std::vector<OwnedKeyPath> family_owned(std::string const& schema_url) {
  // Any model with the "quorix/" prefix is ours, whichever model it names: "quorix/m" is,
  // "other/x" is not.
  return {{{"model"},
           [](Json const& d) {
             Json const* m = at_keys(d, {"model"});
             return m != nullptr && m->is_string() && m->get_ref<std::string const&>().starts_with("quorix/");
           }},
          {{"provider", "quorix"}, family_provider_is_ours},
          {{"$schema"}, [schema_url](Json const& d) {
             return string_member_is(d, {"$schema"}, schema_url) && family_provider_is_ours(d);
           }}};
}

// An entry with a name is judged by the name alone. One without a name is ours only if it has
// exactly the four keys api, apiKey, baseUrl and models, so an extra key of the user's makes it
// theirs.
std::vector<OwnedKeyPath> pi_models_owned() {
  return {{{"providers", "quorix"}, [](Json const& d) {
             Json const* p = at_keys(d, {"providers", "quorix"});
             if (p == nullptr || !p->is_object()) return false;
             if (auto n = p->find("name"); n != p->end())
               return n->is_string() && n->get<std::string>() == "Quorix Chat";
             if (p->size() != 4) return false;
             for (auto const* k : {"api", "apiKey", "baseUrl", "models"})
               if (!p->contains(k)) return false;
             return true;
           }}};
}

// Both keys hang on defaultProvider, because a model name alone does not tell whose it is. If the
// user switches the provider, defaultModel becomes theirs with it.
std::vector<OwnedKeyPath> pi_settings_owned() {
  auto ours = [](Json const& d) { return string_member_is(d, {"defaultProvider"}, "quorix"); };
  return {{{"defaultProvider"}, ours}, {{"defaultModel"}, ours}};
}

std::optional<std::string> env_value(AgentEnvironment const& env, std::string_view name) {
  return non_empty_env_var(env, name);
}

// An existing .jsonc file wins, and the .json beside it becomes the other path that is cleaned of
// our keys. Without a .jsonc the .json is chosen whether or not it exists yet. A failed file check
// counts as not there.
FamilyConfigTarget file_choice(fs::path const& folder, std::string const& name) {
  fs::path const jsonc = folder / (name + ".jsonc");
  fs::path const json = folder / (name + ".json");
  std::error_code ec;
  if (fs::is_regular_file(jsonc, ec)) return {jsonc, {json}};
  return {json, {}};
}

// A missing file starts as an empty object. A root that is an array or a plain value is refused
// here, because set_keys would replace it and lose the user's content.
tl::expected<Json, std::string> read_for_update(fs::path const& path, bool jsonc) {
  auto doc = read_family_json(path, jsonc);
  if (!doc) return tl::make_unexpected(std::move(doc).error());
  if (!*doc) return Json::object();
  if (!(*doc)->is_object()) return tl::make_unexpected(path.string() + " is not a JSON object");
  return std::move(**doc);
}

tl::expected<void, std::string> write_family_file(fs::path const& path, Json const& doc) {
  // Replaced whole through a link's target (a crash must not leave the user's file truncated).
  return write_config_file_creating_parent(path, pretty_json(doc));
}

// What a family backup keeps: the values a connection replaced, and the file's text as the user
// wrote it ("fileText"), which a disconnect that gives back all their values writes back.
struct FamilyBackup {
  // Holds the replaced values under the same nesting as in the config file, so at_keys finds them
  // by the owned path itself.
  Json previous = Json::object();
  std::optional<std::string> file_text;
};

// A backup that is missing, unreadable or not an object gives an empty result instead of an error.
// Callers then act as if nothing had been recorded, so a restore removes our keys.
FamilyBackup old_backup(fs::path const& config_path) {
  FamilyBackup out;
  auto doc = read_family_json(backup_file_path(config_path), false);
  if (!doc || !*doc || !(*doc)->is_object()) return out;
  if (auto it = (*doc)->find("previous"); it != (*doc)->end() && it->is_object()) out.previous = *it;
  if (auto it = (*doc)->find("fileText"); it != (*doc)->end() && it->is_string())
    out.file_text = it->get<std::string>();
  return out;
}

// Must run while the document is still as read, before our values go in. With model "other/x" the
// first connection records "other/x". On a second one the model is "quorix/m", which is ours, so
// "other/x" is carried over from the old backup. Had the user chosen "other/y" in between, that
// would be recorded instead.
tl::expected<void, std::string> record_config_backup(fs::path const& config_path, Json const& document,
                                                     std::vector<OwnedKeyPath> const& owned,
                                                     std::optional<std::string> text) {
  FamilyBackup const old = old_backup(config_path);
  Json previous = Json::object();
  bool any_ours = false;
  for (auto const& key : owned) {
    Json const* now = at_keys(document, key.path);
    // A key absent now is not recorded even if the old backup has a value for it: the user has
    // removed it since, and a disconnect should not bring it back.
    if (now == nullptr) continue;
    if (key.ours(document)) {
      any_ours = true;
      // When the old backup has nothing for a key of ours, nothing is recorded and a disconnect
      // removes the key.
      if (Json const* was = at_keys(old.previous, key.path)) set_keys(previous, key.path, *was);
    } else {
      set_keys(previous, key.path, *now);
    }
  }
  // The user's own text: carried over from the first connection, or this file's while it holds
  // nothing of ours.
  std::optional<std::string> file_text = old.file_text;
  // Once something of ours is in the file its text is no longer purely the user's, so it is not
  // kept as such.
  if (!file_text && !any_ours) file_text = std::move(text);
  fs::path const backup = backup_file_path(config_path);
  // With nothing to give back, an older backup is deleted so that a later disconnect cannot
  // restore stale values from it.
  if (previous.empty() && !file_text) return remove_file_if_exists(backup);
  Json doc{{"about", std::string(kFamilyBackupAbout)}, {"previous", std::move(previous)}};
  if (file_text) doc["fileText"] = std::move(*file_text);
  // The recorded provider entry and the file text can contain the user's API keys, hence the
  // writer for secret files.
  return write_secret_file_creating_parent(backup, pretty_json(doc));
}

// Changes only the document in memory; the caller writes it. Returns true when at least one key
// was ours. A key the user has changed since the connection is skipped, and its recorded value is
// not used.
bool restore_config_keys(Json& document, fs::path const& config_path, std::vector<OwnedKeyPath> const& owned) {
  Json const previous = old_backup(config_path).previous;
  std::vector<bool> ours;
  // Ownership of every key is settled before the first change. Taking out provider.quorix would
  // otherwise make the test for "$schema" fail, and restoring defaultProvider would do the same to
  // defaultModel, leaving our values behind.
  for (auto const& key : owned) ours.push_back(at_keys(document, key.path) != nullptr && key.ours(document));
  bool changed = false;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    if (!ours[i]) continue;
    changed = true;
    if (Json const* was = at_keys(previous, owned[i].path))
      set_keys(document, owned[i].path, *was);
    else
      remove_keys(document, owned[i].path);
  }
  return changed;
}

// Writes a restored document (as the user's own text when it is all theirs again), or deletes
// it when nothing of value is left in it.
tl::expected<void, std::string> write_family_or_delete(fs::path const& path, Json const& doc) {
  // The backup is read from disk again here, so callers may delete it only after this has
  // succeeded.
  if (auto text = old_backup(path).file_text; text && text_reads_as(*text, doc))
    return write_config_file_creating_parent(path, *text);
  bool vacant = is_vacant_document(doc);
  // A "$schema" judged to be ours is already gone after the restore, so one that is still here is
  // the user's and keeps the file from being deleted.
  if (vacant && doc.is_object() && doc.contains("$schema")) vacant = false;
  if (vacant) return remove_file_if_exists(path);
  return write_family_file(path, doc);
}

// Keeps our provider from lingering in the .json file when the .jsonc beside it is the one in use.
// A failure is only logged, because the work on the main file is already done by then.
void clean_other_paths(FamilyConfigTarget const& target, SchemaDescriptor const& schema) {
  for (auto const& other : target.other_paths) {
    auto result = [&]() -> tl::expected<void, std::string> {
      auto doc = read_family_json(other, true);
      if (!doc) return tl::make_unexpected(std::move(doc).error());
      if (!*doc) return {};
      // Nothing of ours was found, so the file is not rewritten and keeps its formatting.
      if (!restore_config_keys(**doc, other, family_owned(schema.schema_url))) return {};
      return write_family_or_delete(other, **doc);
    }();
    if (!result) QC_LOG_WARN(kLogTargetOpencodeFamily, "Left {} as it was: {}", other.string(), result.error());
  }
}

// Drops the overrides of every "quorix/" model, not just the current one, and tells whether there
// were any. Emptied objects stay; prune_compaction removes them.
bool remove_compaction_overrides(Json& doc) {
  Json const* overrides = at_keys(doc, {"compaction", "modelOverrides"});
  if (overrides == nullptr || !overrides->is_object()) return false;
  // The lookup above has shown that both objects exist, so operator[] cannot insert new members
  // here.
  Json& o = doc["compaction"]["modelOverrides"];
  std::size_t const before = o.size();
  for (auto it = o.begin(); it != o.end();) {
    if (it.key().starts_with("quorix/"))
      it = o.erase(it);
    else
      ++it;
  }
  return o.size() != before;
}

// The inner object goes first, since its removal may be what empties "compaction". {"compaction":
// {"modelOverrides": {}}} vanishes entirely, while any other compaction setting keeps the outer
// object.
void prune_compaction(Json& doc) {
  if (Json const* o = at_keys(doc, {"compaction", "modelOverrides"}); o && o->is_object() && o->empty())
    doc["compaction"].erase("modelOverrides");
  if (Json const* c = at_keys(doc, {"compaction"}); c && c->is_object() && c->empty()) doc.erase("compaction");
}

// A folder that already exists is not an error.
tl::expected<void, std::string> create_folder(fs::path const& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected("Failed to create " + folder.string() + ": " + utils::os_error(ec).message);
  return {};
}

}  // namespace

SchemaDescriptor kilo_schema() { return {"https://app.kilo.ai/config.json", std::nullopt}; }
SchemaDescriptor opencode_schema() { return {"https://opencode.ai/config.json", std::nullopt}; }
// The second URL is an earlier schema address: a connection replaces it with the first one, while
// any other "$schema" in the file is kept.
SchemaDescriptor mimo_schema() {
  return {"https://mimo.xiaomi.com/mimocode/config.json", "https://mimo.xiaomi.com/config.json"};
}

// Works out all the agents' locations at once, so it fails for each of them when the home
// directory cannot be determined. XDG_CONFIG_HOME replaces ~/.config as the base, and an agent's
// own variable goes before the base.
tl::expected<OpencodeFamilyPaths, std::string> opencode_family_config_path(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path const base =
      env_value(env, "XDG_CONFIG_HOME") ? fs::path(*env_value(env, "XDG_CONFIG_HOME")) : *home / ".config";
  OpencodeFamilyPaths paths;
  fs::path const kilo_dir =
      env_value(env, "KILO_CONFIG_DIR") ? fs::path(*env_value(env, "KILO_CONFIG_DIR")) : base / "kilo";
  paths.kilo = {kilo_dir / "kilo.jsonc", {}};
  // The folder variable goes before the file variable. A file named by OPENCODE_CONFIG is used
  // exactly as given, with no second path to clean.
  if (auto dir = env_value(env, "OPENCODE_CONFIG_DIR"))
    paths.opencode = file_choice(*dir, "opencode");
  else if (auto file = env_value(env, "OPENCODE_CONFIG"))
    paths.opencode = {fs::path(*file), {}};
  else
    paths.opencode = file_choice(base / "opencode", "opencode");
  fs::path mimo_dir = base / "mimocode";
  // A relative MIMOCODE_HOME is ignored and the folder under the base is used.
  if (auto mimo_home = env_value(env, "MIMOCODE_HOME"); mimo_home && fs::path(*mimo_home).is_absolute())
    mimo_dir = fs::path(*mimo_home) / "config";
  paths.mimo = file_choice(mimo_dir, "mimocode");
  if (auto pi = env_value(env, "PI_CODING_AGENT_DIR"))
    paths.pi_dir = expand_home(*pi, *home);
  else
    paths.pi_dir = *home / ".pi" / "agent";
  return paths;
}

// Tells three outcomes apart: no value when the file does not exist, a document, or an error text.
// The document can have any root type, so callers that need an object check for it.
tl::expected<std::optional<Json>, std::string> read_family_json(fs::path const& path, bool jsonc) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    // Only a file that does not exist counts as absent. Other failures, such as a denied read, are
    // errors, so that an existing file is not taken for an empty one and overwritten.
    if (bytes.error().code == ENOENT) return std::optional<Json>{};
    return tl::make_unexpected("Could not read " + path.string() + ": " + bytes.error().message);
  }
  if (!utils::is_valid_utf8(*bytes))
    return tl::make_unexpected("Could not read " + path.string() + ": stream did not contain valid UTF-8");
  // A blank file is not valid JSON, but it holds nothing to lose, so it counts as an empty object.
  if (utils::trim_whitespace(*bytes).empty()) return std::optional<Json>(Json::object());
  if (jsonc) {
    auto parsed = utils::parse_json5(*bytes);
    if (!parsed)
      return tl::make_unexpected("Could not parse " + path.string() + ": " + parsed.error().message +
                                 ". Fix the reported location and try again.");
    return std::optional<Json>(std::move(*parsed));
  }
  auto parsed = parse_json_text(*bytes);
  if (!parsed)
    return tl::make_unexpected("Could not parse " + path.string() + ": " + parsed.error() +
                               ". Fix the reported location and try again.");
  return std::optional<Json>(std::move(*parsed));
}

// The order is folder, read, backup, edit, write, and last the cleaning of the other file. Any
// failure before the write leaves the user's config as it was.
tl::expected<void, std::string> configure_opencode_family(AgentEnvironment& env, FamilyAgent agent,
                                                          ConfigureArgs const& args) {
  auto paths = opencode_family_config_path(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  FamilyConfigTarget const& target = agent == FamilyAgent::Kilo       ? paths->kilo
                                     : agent == FamilyAgent::OpenCode ? paths->opencode
                                                                      : paths->mimo;
  SchemaDescriptor const schema = agent == FamilyAgent::Kilo       ? kilo_schema()
                                  : agent == FamilyAgent::OpenCode ? opencode_schema()
                                                                   : mimo_schema();
  if (auto r = create_folder(target.config_path.parent_path()); !r) return r;
  auto doc = read_for_update(target.config_path, true);
  if (!doc) return tl::make_unexpected(std::move(doc).error());
  if (auto r = record_config_backup(target.config_path, *doc, family_owned(schema.schema_url),
                                    user_file_text(target.config_path));
      !r)
    return r;

  // A "$schema" of the user's own stays. Ours is set when there is none, or in place of the
  // superseded address.
  auto schema_it = doc->find("$schema");
  if (schema_it == doc->end() ||
      (schema.superseded_schema_url && schema_it->is_string() && *schema_it == *schema.superseded_schema_url))
    (*doc)["$schema"] = schema.schema_url;
  std::string const model = args.model.value_or("");
  Json entry{{"name", model}, {"reasoning", true}, {"interleaved", {{"field", "reasoning_content"}}}};
  // Without a context length the limits are left out rather than written as guesses.
  if (auto c = context_of(args)) entry["limit"] = {{"context", *c}, {"output", output_token_limit(*c)}};
  Json models = Json::object();
  models[model] = std::move(entry);
  Json provider{
      {"name", "Quorix Chat"},
      {"npm", "@ai-sdk/openai-compatible"},
      {"options",
       {{"baseURL", args.api_url}, {"apiKey", key_or(args, "quorix")}, {"timeout", false}, {"headerTimeout", false}}},
      {"models", std::move(models)}};
  // Replaces the whole entry instead of merging into it, so no model or option of an earlier
  // connection stays behind. An entry of the user's under this name is in the backup by now.
  set_keys(*doc, {"provider", "quorix"}, std::move(provider));
  (*doc)["model"] = "quorix/" + model;
  if (auto r = write_family_file(target.config_path, *doc); !r) return r;
  // Comes after the write, so that a failed write does not also strip our keys from the other
  // file.
  clean_other_paths(target, schema);
  char const* label = agent == FamilyAgent::Kilo       ? "KiloCode"
                      : agent == FamilyAgent::OpenCode ? "OpenCode"
                                                       : "MiMo Code";
  QC_LOG_INFO("app_lib::core::system::commands", "{} configured: config={}, baseURL={}, model={}", label,
              target.config_path.string(), utils::scrub(args.api_url), model);
  return {};
}

// Edits two files, each with its own backup. models.json goes first, so that settings.json does
// not name a provider that could not be written. If settings.json then fails, the error is
// returned with models.json already changed.
tl::expected<void, std::string> configure_pi(AgentEnvironment& env, ConfigureArgs const& args) {
  auto paths = opencode_family_config_path(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  fs::path const& dir = paths->pi_dir;
  if (auto r = create_folder(dir); !r) return r;
  std::string const model = args.model.value_or("");
  auto const context = context_of(args);

  fs::path const models_path = dir / "models.json";
  auto models = read_for_update(models_path, false);
  if (!models) return tl::make_unexpected(std::move(models).error());
  if (auto r = record_config_backup(models_path, *models, pi_models_owned(), user_file_text(models_path)); !r) return r;
  Json model_entry{{"id", model}};
  if (context) {
    model_entry["contextWindow"] = *context;
    model_entry["maxTokens"] = output_token_limit(*context);
  }
  set_keys(*models, {"providers", "quorix"},
           Json{{"name", "Quorix Chat"},
                {"api", "openai-completions"},
                {"apiKey", key_or(args, "quorix")},
                {"baseUrl", args.api_url},
                {"models", Json::array({std::move(model_entry)})}});
  if (auto r = write_family_file(models_path, *models); !r) return r;

  fs::path const settings_path = dir / "settings.json";
  auto settings = read_for_update(settings_path, false);
  if (!settings) return tl::make_unexpected(std::move(settings).error());
  if (auto r = record_config_backup(settings_path, *settings, pi_settings_owned(), user_file_text(settings_path)); !r)
    return r;
  (*settings)["defaultProvider"] = "quorix";
  (*settings)["defaultModel"] = model;
  // Overrides of earlier models go first, otherwise each change of model would leave one behind.
  bool const removed = remove_compaction_overrides(*settings);
  if (context) {
    // A quarter of the context is held in reserve, and the recent tokens kept are the same amount
    // up to 20000. A context of 4096 gives 1024 and 1024; 131072 gives 32768 and 20000.
    std::uint32_t const reserve = *context / 4;
    set_keys(*settings, {"compaction", "modelOverrides", "quorix/" + model},
             Json{{"reserveTokens", reserve}, {"keepRecentTokens", std::min<std::uint32_t>(reserve, 20000)}});
  } else if (removed) {
    // Prunes only after our own removal, so an empty "compaction" object the user wrote is left
    // alone.
    prune_compaction(*settings);
  }
  if (auto r = write_family_file(settings_path, *settings); !r) return r;
  QC_LOG_INFO("app_lib::core::system::commands", "Pi configured: dir={}, baseUrl={}, model={}", dir.string(),
              utils::scrub(args.api_url), model);
  return {};
}

// A missing config file is not an error; its backup is still removed. If the file cannot be read
// or parsed, this returns early with the backup kept, so the disconnect can be repeated once the
// file is mended.
tl::expected<void, std::string> disconnect_opencode_family_config(FamilyConfigTarget const& target,
                                                                  SchemaDescriptor const& schema) {
  auto doc = read_family_json(target.config_path, true);
  if (!doc) return tl::make_unexpected(std::move(doc).error());
  if (*doc && restore_config_keys(**doc, target.config_path, family_owned(schema.schema_url))) {
    if (auto r = write_family_or_delete(target.config_path, **doc); !r) return r;
  }
  // Removed only after the restored file is written, because until then it is the sole record of
  // the user's values.
  if (auto r = remove_file_if_exists(backup_file_path(target.config_path)); !r) return r;
  clean_other_paths(target, schema);
  return {};
}

tl::expected<void, std::string> disconnect_opencode_family(AgentEnvironment& env, FamilyAgent agent) {
  auto paths = opencode_family_config_path(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  switch (agent) {
    case FamilyAgent::Kilo:
      return disconnect_opencode_family_config(paths->kilo, kilo_schema());
    case FamilyAgent::OpenCode:
      return disconnect_opencode_family_config(paths->opencode, opencode_schema());
    case FamilyAgent::MiMo:
      return disconnect_opencode_family_config(paths->mimo, mimo_schema());
  }
  // Reached only if the value matches none of the enumerators.
  return {};
}

// Undoes the two files in the order they were configured. An error in models.json ends the call
// before settings.json is touched.
tl::expected<void, std::string> disconnect_pi(AgentEnvironment& env) {
  auto paths = opencode_family_config_path(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  fs::path const models_path = paths->pi_dir / "models.json";
  auto models = read_family_json(models_path, false);
  if (!models) return tl::make_unexpected(std::move(models).error());
  if (*models && restore_config_keys(**models, models_path, pi_models_owned())) {
    if (auto r = write_family_or_delete(models_path, **models); !r) return r;
  }
  if (auto r = remove_file_if_exists(backup_file_path(models_path)); !r) return r;

  fs::path const settings_path = paths->pi_dir / "settings.json";
  auto settings = read_family_json(settings_path, false);
  if (!settings) return tl::make_unexpected(std::move(settings).error());
  if (*settings) {
    bool changed = restore_config_keys(**settings, settings_path, pi_settings_owned());
    // The overrides are not among the owned keys and have no recorded values. They are recognised
    // by their prefix and removed even when the user has since switched to another default
    // provider.
    if ((**settings).is_object() && remove_compaction_overrides(**settings)) {
      prune_compaction(**settings);
      changed = true;
    }
    // Without a change the file is not written, so its text and formatting stay as they are.
    if (changed) {
      if (auto r = write_family_or_delete(settings_path, **settings); !r) return r;
    }
  }
  return remove_file_if_exists(backup_file_path(settings_path));
}

}  // namespace qc::agents

/*
 * Points Cline, Droid and Copilot at a given API address and model by changing their JSON
 * settings, and undoes this on disconnect. For Cline and Droid, the earlier values go into a
 * backup record before the settings change, and disconnect restores from that record. A repeated
 * configure carries the old record forward, so that values written here are not mistaken for the
 * user's. Copilot needs no record: its entries are recognised by name and filtered out, and
 * variables from an earlier scheme are cleared as well. Entries that belong to others are kept.
 */
#include "core/system/agents/cline_droid_copilot.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/local_api.h"
#include "core/system/agents/log_target.h"
#include "utils/console.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixTail = ". Fix or remove the file and try again.";

tl::expected<void, std::string> write_json_replacing(fs::path const& path, Json const& doc) {
  return write_file_replacing(path, pretty_json(doc));
}

// A backup that cannot be read counts as none.
std::optional<Json> read_backup(fs::path const& config_path) {
  auto doc = read_json_config(backup_file_path(config_path));
  // The outer test catches a read or parse error, the inner one a missing file. A blank file still
  // gives an empty object, which callers see as a record without members.
  if (!doc || !*doc) return std::nullopt;
  return std::move(**doc);
}

tl::expected<void, std::string> delete_backup(fs::path const& config_path) {
  return remove_file_if_exists(backup_file_path(config_path), "Could not delete");
}

// Present and not null: set; otherwise remove.
void set_from_recorded(Json& object, std::string const& key, Json const* recorded) {
  // Configure records null for a value that was absent, so null here means going back to having no
  // such key.
  if (recorded != nullptr && !recorded->is_null())
    object[key] = *recorded;
  else
    object.erase(key);
}

// The pointer leads into `v` and is valid only while `v` is neither changed nor destroyed. A
// member that holds null gives a pointer to that null, not nullptr.
Json const* member(Json const& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool json_equal_opt(Json const* a, Json const* b) {
  // Two absent values are equal, but an absent value differs from one that is present and null.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// A restored document is written, or deleted when nothing of value is left in it.
tl::expected<void, std::string> write_or_delete(fs::path const& path, Json const& doc) {
  if (is_vacant_document(doc)) return remove_file_if_exists(path, "Could not delete");
  return write_json_replacing(path, doc);
}

std::optional<fs::path> env_path(AgentEnvironment const& env, fs::path const& home, std::string_view name) {
  if (auto v = read_user_env_var(env, name)) return expand_home(*v, home);
  return std::nullopt;
}

// The entry counts as ours while its address and model both equal what the record says was
// written. If either has changed since, or there is no record, it is treated as the user's.
bool cline_provider_is_ours(Json const& doc, Json const* backup) {
  Json const* settings = json_value_at_path(doc, json_key_path({"providers", "openai-compatible", "settings"}));
  if (settings == nullptr || !settings->is_object() || backup == nullptr) return false;
  Json const* written = member(*backup, "written");
  if (written == nullptr) return false;
  return json_equal_opt(member(*settings, "baseUrl"), member(*written, "baseUrl")) &&
         json_equal_opt(member(*settings, "model"), member(*written, "model"));
}

bool droid_id_is_ours(Json const* v) {
  // The prefix alone is compared because the rest of the id is the entry's position, which differs
  // between files.
  return v != nullptr && v->is_string() && v->get_ref<std::string const&>().starts_with(kDroidSelectorPrefix);
}

bool display_name_is_ours(Json const& element) {
  Json const* name = member(element, "displayName");
  // An element that is not an object has no such member and so counts as someone else's.
  return name != nullptr && name->is_string() && name->get<std::string>() == "Quorix Chat";
}

tl::expected<void, std::string> ensure_list(Json& doc, std::string const& key, fs::path const& path) {
  auto it = doc.find(key);
  // Null is treated like a missing key and becomes an empty list. A value of another type is
  // refused, so the user's data is not overwritten.
  if (it == doc.end() || it->is_null()) {
    doc[key] = Json::array();
    return {};
  }
  if (!it->is_array())
    return tl::make_unexpected(
        fmt::format("`{}` in {} is not a list. Fix or remove it and try again.", key, path.string()));
  return {};
}

}  // namespace

// An empty optional means that there is no file, while a blank file reads as an empty object.
// Anything but an object, such as "[]", is an error, so callers can use key access on the result
// without checking its type.
tl::expected<std::optional<Json>, std::string> read_json_config(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(std::move(text).error());
  if (!*text) return std::optional<Json>{};
  std::string_view const body = strip_bom(**text);
  if (utils::trim_whitespace(body).empty()) return std::optional<Json>(Json::object());
  auto parsed = parse_json_text(body);
  if (!parsed)
    return tl::make_unexpected("Could not parse " + path.string() + ": " + parsed.error() + std::string(kFixTail));
  if (!parsed->is_object()) return tl::make_unexpected(path.string() + " is not a JSON object" + std::string(kFixTail));
  return std::optional<Json>(std::move(*parsed));
}

// --- Cline ------------------------------------------------------------------------------------

tl::expected<fs::path, std::string> cline_providers_path(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // The most specific variable wins: the file itself, then the data folder, then the root folder.
  // With just CLINE_DIR=/c the result is /c/data/settings/providers.json.
  if (auto p = env_path(env, *home, "CLINE_PROVIDER_SETTINGS_PATH")) return *p;
  if (auto p = env_path(env, *home, "CLINE_DATA_DIR")) return *p / "settings" / "providers.json";
  if (auto p = env_path(env, *home, "CLINE_DIR")) return *p / "data" / "settings" / "providers.json";
  return *home / ".cline" / "data" / "settings" / "providers.json";
}

// The provider entry is written by the `cline auth` command, not here. This function records the
// earlier state, runs the command, and then sets the token limits in the file the command leaves
// behind.
tl::expected<void, std::string> configure_cline(AgentEnvironment& env, ConfigureArgs const& args) {
  auto path = cline_providers_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto current = read_json_config(*path);
  if (!current) return tl::make_unexpected(std::move(current).error());
  auto const old_backup = read_backup(*path);
  std::string const model = args.model.value_or("");

  Json previous;
  // When the file still holds what the last configure wrote, the older "previous" is kept. If a
  // first run recorded entry P, a second run with another model records P again; otherwise
  // disconnect would restore the first run's settings.
  if (old_backup && *current && cline_provider_is_ours(**current, &*old_backup) && member(*old_backup, "previous")) {
    previous = *member(*old_backup, "previous");
  } else {
    Json const empty = Json::object();
    Json const& doc = *current ? **current : empty;
    Json const* last = member(doc, "lastUsedProvider");
    Json const* entry = json_value_at_path(doc, json_key_path({"providers", "openai-compatible"}));
    // Null stands for "was not there"; on disconnect it makes set_from_recorded erase the key.
    previous = Json{{"lastUsedProvider", last ? *last : Json(nullptr)}, {"entry", entry ? *entry : Json(nullptr)}};
  }

  // Recorded before the login changes anything; a failed login puts the old record back.
  fs::path const backup_path = backup_file_path(*path);
  // The raw text is kept rather than the parsed document, so a failed login puts back the same
  // record, even one that does not parse.
  auto const old_backup_bytes = read_config_text(backup_path);
  Json const backup{{"previous", previous}, {"written", {{"baseUrl", args.api_url}, {"model", model}}}};
  if (auto r = write_json_replacing(backup_path, backup); !r) return r;
  // This is a best effort: its own results are discarded so that the caller gets the login's
  // error. Without an earlier record, the new one is deleted.
  auto undo_record = [&] {
    if (old_backup_bytes && *old_backup_bytes)
      (void)write_file_replacing(backup_path, **old_backup_bytes);
    else
      (void)remove_file_if_exists(backup_path);
  };

  utils::SpawnOptions options;
  options.argv = {"cline",     "auth", "--provider", "openai-compatible", "--apikey", key_or(args, "local"),
                  "--modelid", model,  "--baseurl",  args.api_url};
  set_agent_path_env(env, options);
  auto run = utils::run_capture_with(std::move(options));
  // Not being able to start the command and a failing exit status are separate errors, and both
  // put the old record back.
  if (!run) {
    undo_record();
    return tl::make_unexpected("Failed to spawn 'cline': " + run.error().message);
  }
  if (!run->status.success()) {
    undo_record();
    std::string text(utils::trim_whitespace(utils::decode_console_output(run->stderr_bytes)));
    // Standard output is used for the message only when standard error is blank.
    if (text.empty()) text = std::string(utils::trim_whitespace(utils::decode_console_output(run->stdout_bytes)));
    return tl::make_unexpected("`cline auth` failed: " + text);
  }

  // The command may have rewritten the file, so the copy read earlier is out of date. From here on
  // the new record stays even if a step fails, because the login has already taken effect and
  // disconnect needs it.
  auto after = read_json_config(*path);
  if (!after) return tl::make_unexpected(std::move(after).error());
  if (*after) {
    Json doc = **after;
    Json const before = doc;
    Json const* settings = json_value_at_path(doc, json_key_path({"providers", "openai-compatible", "settings"}));
    if (settings != nullptr && settings->is_object()) {
      // The check above proved that this path exists, so the chained access creates no new
      // members.
      Json& s = doc["providers"]["openai-compatible"]["settings"];
      if (auto c = context_of(args)) {
        s["contextWindow"] = *c;
        s["maxTokens"] = output_token_limit(*c);
      } else {
        // Limits left from an earlier configure with a known context would not fit the new model,
        // so they are removed.
        s.erase("contextWindow");
        s.erase("maxTokens");
      }
    }
    // The file is left alone when the limits already match.
    if (doc != before) {
      if (auto r = write_json_replacing(*path, doc); !r) return r;
    }
  }
  QC_LOG_INFO(kCommands, "Cline configured: baseUrl={}, model={}", utils::scrub(args.api_url), model);
  return {};
}

tl::expected<void, std::string> disconnect_cline(AgentEnvironment& env) {
  auto path = cline_providers_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto const backup = read_backup(*path);
  // Without a record there is no telling what to restore, so the settings stay as they are and
  // this counts as success.
  if (!backup) return {};
  auto current = read_json_config(*path);
  if (!current) return tl::make_unexpected(std::move(current).error());
  // The settings file is gone, so there is nothing to restore and just the record is cleared away.
  if (!*current) return delete_backup(*path);
  Json doc = std::move(**current);
  // If the user has changed the address or model since, the document is left alone, but the record
  // is still deleted below.
  if (cline_provider_is_ours(doc, &*backup)) {
    Json const empty = Json::object();
    Json const* prev = member(*backup, "previous");
    Json const& previous = prev && prev->is_object() ? *prev : empty;
    // The last used provider goes back only if it still names this entry; a provider chosen later
    // is kept.
    if (Json const* last = member(doc, "lastUsedProvider"); last && last->is_string() && *last == "openai-compatible")
      set_from_recorded(doc, "lastUsedProvider", member(previous, "lastUsedProvider"));
    if (Json const* providers = member(doc, "providers"); providers && providers->is_object())
      set_from_recorded(doc["providers"], "openai-compatible", member(previous, "entry"));
    if (auto r = write_or_delete(*path, doc); !r) return r;
  }
  // The record goes last: if writing the settings fails, it is still there for another attempt.
  return delete_backup(*path);
}

// --- Droid ------------------------------------------------------------------------------------

fs::path droid_settings_path(fs::path const& home) { return home / ".factory" / "settings.json"; }

tl::expected<void, std::string> configure_droid(AgentEnvironment& env, ConfigureArgs const& args) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path const path = droid_settings_path(*home);
  auto read = read_json_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  Json doc = *read ? std::move(**read) : Json::object();
  auto const old_backup = read_backup(path);

  // These pointers lead into `doc`, so `previous` has to copy what it needs before the edits below
  // change the document.
  Json const* session = member(doc, "sessionDefaultSettings");
  Json const* selector = session && session->is_object() ? member(*session, "model") : nullptr;
  Json previous;
  Json const* written_selector =
      old_backup ? json_value_at_path(*old_backup, json_key_path({"written", "defaultModel"})) : nullptr;
  // A selector equal to the one written last time is ours, not the user's choice, so the older
  // "previous" is carried forward. A different selector was chosen since and is recorded afresh.
  if (selector && old_backup && written_selector && *written_selector == *selector && member(*old_backup, "previous")) {
    previous = *member(*old_backup, "previous");
  } else {
    // The second value is a flag, not the settings themselves. It tells disconnect whether the
    // object existed before, and so whether it may be removed once empty.
    previous = Json{{"defaultModel", selector ? *selector : Json(nullptr)},
                    {"sessionDefaultSettings", doc.contains("sessionDefaultSettings")}};
  }

  // Key access inserts null for a missing key, and null is not an array, so a missing list starts
  // out empty.
  if (!doc["customModels"].is_array()) doc["customModels"] = Json::array();
  Json& custom = doc["customModels"];
  // The size means "append". With two foreign entries the position is 2 and the id ends in "2"; if
  // our entry already sits at 1, it is replaced there and the id ends in "1".
  std::size_t position = custom.size();
  for (std::size_t i = 0; i < custom.size(); ++i)
    if (display_name_is_ours(custom[i])) {
      position = i;
      break;
    }
  std::string const id = std::string(kDroidSelectorPrefix) + std::to_string(position);
  Json entry{{"model", args.model.value_or("")},
             {"id", id},
             {"index", position},
             {"displayName", "Quorix Chat"},
             {"baseUrl", args.api_url},
             {"apiKey", key_or(args, "quorix")},
             {"provider", "generic-chat-completion-api"}};
  if (auto c = context_of(args)) {
    std::uint32_t const o = output_token_limit(*c);
    entry["maxOutputTokens"] = o;
    // The context is divided between input and output: with a context of 32000 and an output limit
    // of 8000, 24000 remain. This relies on the output limit not exceeding the context.
    entry["maxContextLimit"] = *c - o;
  }
  if (position == custom.size())
    custom.push_back(std::move(entry));
  else
    custom[position] = std::move(entry);
  // A top-level selector is removed only if it carries our prefix; the new one goes into the
  // session defaults instead.
  if (droid_id_is_ours(member(doc, "model"))) doc.erase("model");
  // An existing object keeps its other members, since just "model" is replaced in it.
  if (!doc["sessionDefaultSettings"].is_object()) doc["sessionDefaultSettings"] = Json::object();
  doc["sessionDefaultSettings"]["model"] = id;

  // Recorded before settings.json changes, so a crash between the two never loses it.
  Json const backup{{"previous", previous}, {"written", {{"defaultModel", id}}}};
  if (auto r = write_json_replacing(backup_file_path(path), backup); !r) return r;
  if (auto r = write_json_replacing(path, doc); !r) return r;
  QC_LOG_INFO(kCommands, "Droid configured: baseUrl={}, model={}, selector={}", utils::scrub(args.api_url),
              args.model.value_or(""), id);
  return {};
}

// Unlike the Cline version, this works without a record, because the entries are recognised by
// display name and id prefix. The record is needed just to bring back the earlier selector.
tl::expected<void, std::string> disconnect_droid(AgentEnvironment& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path const path = droid_settings_path(*home);
  auto const backup = read_backup(path);
  auto read = read_json_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  if (!*read) return delete_backup(path);
  Json doc = std::move(**read);
  // The untouched copy lets the end of the function tell whether anything changed, so a file
  // without our entries is not rewritten.
  Json const copy = doc;
  if (auto it = doc.find("customModels"); it != doc.end() && it->is_array()) {
    // The elements that stay are moved into a new list in their old order, which then replaces the
    // original.
    Json kept = Json::array();
    for (auto& e : *it)
      if (!display_name_is_ours(e)) kept.push_back(std::move(e));
    *it = std::move(kept);
  }
  // This removal comes before the lookup below, as erasing a member may invalidate an iterator
  // into the document.
  if (droid_id_is_ours(member(doc, "model"))) doc.erase("model");
  if (auto it = doc.find("sessionDefaultSettings");
      it != doc.end() && it->is_object() && droid_id_is_ours(member(*it, "model"))) {
    // With no record, or a null in it, the selector is erased instead of restored.
    Json const* recorded = backup ? json_value_at_path(*backup, json_key_path({"previous", "defaultModel"})) : nullptr;
    set_from_recorded(*it, "model", recorded);
    Json const* had =
        backup ? json_value_at_path(*backup, json_key_path({"previous", "sessionDefaultSettings"})) : nullptr;
    // The object is removed only when it is empty and the record says that configure created it.
    // An object the user had before stays, even if empty.
    if (it->empty() && had && *had == false) doc.erase(it);
  }
  if (doc != copy) {
    if (auto r = write_or_delete(path, doc); !r) return r;
  }
  return delete_backup(path);
}

// --- Copilot ------------------------------------------------------------------------------------

tl::expected<fs::path, std::string> copilot_providers_path(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // A path to the file itself wins over a folder, to which the file name is added; the default
  // lies under the home folder.
  if (auto p = env_path(env, *home, "COPILOT_PROVIDERS_CONFIG")) return *p;
  if (auto p = env_path(env, *home, "COPILOT_HOME")) return *p / "providers.json";
  return *home / ".copilot" / "providers.json";
}

// The same marker line opens and closes a block, so each one flips `inside`. With M as the marker,
// the lines a, M, export COPILOT_MODEL=x, M, b leave a and b. An empty result tells the caller to
// leave the file alone.
std::optional<std::string> without_copilot_blocks(std::string_view text) {
  std::string out;
  bool inside = false, any_marker = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The line includes its newline, so kept text is copied with its original endings and a last
    // line without a newline gains none.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view const line = text.substr(pos, end - pos);
    pos = end;
    std::string_view bare = line;
    // The ending, "\n" or "\r\n", is removed for comparison only.
    if (bare.ends_with("\n")) bare.remove_suffix(1);
    if (bare.ends_with("\r")) bare.remove_suffix(1);
    if (bare == kCopilotLegacyMarker) {
      inside = !inside;
      any_marker = true;
      continue;
    }
    if (!inside) {
      out.append(line);
      continue;
    }
    // Blank lines and COPILOT_ exports are the expected content. Any other line inside a block may
    // be the user's, so the whole file is given up rather than partly edited.
    if (utils::trim_whitespace(bare).empty() || bare.starts_with("export COPILOT_")) continue;
    return std::nullopt;
  }
  // No marker means nothing to remove. A block still open at the end has no known limit, and
  // removing it could take the user's lines with it.
  if (!any_marker || inside) return std::nullopt;
  return out;
}

// Works in two stages: marked blocks in the shell startup files, then variables stored for the
// user. An error stops it, but files already rewritten stay that way, and a later call finds no
// blocks left in them.
tl::expected<void, std::string> remove_legacy_copilot_env(AgentEnvironment& env, fs::path const& home) {
  bool changed = false;
  for (auto const* name : {".zshenv", ".bash_profile", ".bashrc"}) {
    fs::path const path = home / name;
    auto text = read_config_text(path);
    if (!text) return tl::make_unexpected(std::move(text).error());
    if (!*text) continue;
    auto kept = without_copilot_blocks(**text);
    if (!kept) continue;
    if (auto r = write_file_replacing(path, *kept); !r) return r;
    changed = true;
  }
  if (changed)
    QC_LOG_INFO(kLogTargetCopilot, "Removed the Copilot variables an earlier Quorix Chat put in the shell rc");

  auto const port = read_local_api_server_state(env.settings()).port;
  // A read error looks like a missing variable here, so the test below fails and nothing is
  // removed.
  auto stored = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env.store().read(platform::EnvScope::User, name);
    if (!v || !*v) return std::nullopt;
    return **v;
  };
  auto const type = stored("COPILOT_PROVIDER_TYPE");
  auto const offline = stored("COPILOT_OFFLINE");
  auto const url = stored("COPILOT_PROVIDER_BASE_URL");
  // Type, offline flag and address must all match before a variable is touched. If one is missing
  // or different, the variables are taken to be the user's own, and this is not an error.
  if (!type || utils::trim_whitespace(*type) != "openai" || !offline || utils::trim_whitespace(*offline) != "true" ||
      !url || !is_local_network_url(*url, port))
    return {};
  // The values are collected before the first removal because the last loop still needs them for
  // its comparison.
  std::vector<std::pair<std::string, std::string>> selected;
  for (auto const* name : {"COPILOT_PROVIDER_BASE_URL", "COPILOT_PROVIDER_TYPE", "COPILOT_MODEL", "COPILOT_OFFLINE",
                           "COPILOT_PROVIDER_API_KEY"})
    if (auto v = stored(name)) selected.emplace_back(name, *v);
  for (auto const& [name, value] : selected)
    if (auto r = env.store().remove_user(name); !r)
      return tl::make_unexpected("Could not remove the Copilot variables Quorix Chat set: " + r.error());
  // The running program's variable goes only if it equals the stored value; one set differently
  // for this session stays.
  for (auto const& [name, value] : selected)
    if (env.process().get(name) == value) env.process().remove(name);
  QC_LOG_INFO(kLogTargetCopilot, "Removed the Copilot variables an earlier Quorix Chat set for the user");
  return {};
}

tl::expected<void, std::string> configure_copilot(AgentEnvironment& env, ConfigureArgs const& args) {
  auto path = copilot_providers_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto read = read_json_config(*path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  Json doc = *read ? std::move(**read) : Json::object();
  // Both lists are checked before the file is written, so a value of the wrong type leaves the
  // file as it was.
  if (auto r = ensure_list(doc, "providers", *path); !r) return r;
  Json provider{{"name", "quorix-chat"}, {"type", "openai"}, {"baseUrl", args.api_url}};
  // The whole entry is replaced, so configuring without a key also drops a key from an earlier
  // run.
  if (args.api_key && !args.api_key->empty()) provider["apiKey"] = *args.api_key;
  {
    // The new entry takes the place of our first one and further ones are dropped: a, ours, b,
    // ours becomes a, new, b.
    Json out = Json::array();
    bool placed = false;
    for (auto& e : doc["providers"]) {
      if (field_is_quorix_chat(e, "name")) {
        if (!placed) out.push_back(provider);
        placed = true;
        continue;
      }
      out.push_back(std::move(e));
    }
    if (!placed) out.push_back(provider);
    doc["providers"] = std::move(out);
  }
  if (auto r = ensure_list(doc, "models", *path); !r) return r;
  Json model{{"id", args.model.value_or("")}, {"provider", "quorix-chat"}};
  if (auto c = context_of(args)) {
    std::uint32_t const o = output_token_limit(*c);
    model["maxContextWindowTokens"] = *c;
    // Prompt and output tokens together make up the context window, so the prompt gets what the
    // output leaves.
    model["maxPromptTokens"] = *c - o;
    model["maxOutputTokens"] = o;
  }
  {
    Json out = Json::array();
    // Remembers where our first model stood, counted in kept elements. From a, ours, ours, b the
    // kept list is a, b and the index is 1, which gives a, new, b.
    std::optional<std::size_t> first;
    for (auto& e : doc["models"]) {
      if (field_is_quorix_chat(e, "provider")) {
        if (!first) first = out.size();
        continue;
      }
      out.push_back(std::move(e));
    }
    if (first)
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*first), model);
    else
      out.push_back(model);
    doc["models"] = std::move(out);
  }
  if (auto r = write_json_replacing(*path, doc); !r) return r;
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // The old variables are cleared once the new settings are in place. An error here is returned
  // although the providers file has already been written.
  if (auto r = remove_legacy_copilot_env(env, *home); !r) return r;
  QC_LOG_INFO(kCommands, "Copilot configured: base_url={}, model={}, providers={}", utils::scrub(args.api_url),
              args.model.value_or(""), path->string());
  return {};
}

tl::expected<void, std::string> disconnect_copilot(AgentEnvironment& env) {
  auto path = copilot_providers_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto read = read_json_config(*path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  if (*read) {
    Json doc = std::move(**read);
    Json const before = doc;
    auto drop = [&](char const* list, char const* field) {
      // A missing key or a value that is not a list is skipped without an error, so disconnect
      // does not fail on it.
      auto it = doc.find(list);
      if (it == doc.end() || !it->is_array()) return;
      Json kept = Json::array();
      for (auto& e : *it)
        if (!field_is_quorix_chat(e, field)) kept.push_back(std::move(e));
      *it = std::move(kept);
    };
    drop("providers", "name");
    drop("models", "provider");
    // The file is touched only if one of the lists lost an entry.
    if (doc != before) {
      if (auto r = write_or_delete(*path, doc); !r) return r;
    }
  }
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // This runs even when there is no providers file, so variables from the earlier scheme are
  // cleared in that case too.
  return remove_legacy_copilot_env(env, *home);
}

}  // namespace qc::agents

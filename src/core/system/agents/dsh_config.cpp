/*
 * Connects DeepSeek Harness to the local API server and takes that connection back. configure_dsh
 * checks its arguments and prepares both YAML edits in memory before it writes, so that a YAML
 * file it cannot parse or edit stops it with nothing changed; then it writes the profile's record,
 * the profile, settings.yaml and .env in that order. disconnect_dsh goes through the same files,
 * removes the provider named "quorix" and puts back the default model kept in the records. That
 * provider name is how both sides recognise their own entries.
 */
#include "core/system/agents/dsh_config.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/env_block.h"
#include "core/system/agents/log_target.h"
#include "utils/log.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// The two patch ids serve twice: as the `id` of a patch in the profile and as a top-level key of
// settings.yaml. The longer names are used for the profile alone.
constexpr char const* kProviderPatch = "llm-pi-ai";
constexpr char const* kProviderPatchName = "@deepseek-ai/dsh-llm-pi-ai";
constexpr char const* kModelPatch = "agent-default-model";
constexpr char const* kModelPatchName = "@deepseek-ai/dsh-agent-default-model";

OrderedJson provider_mapping(ConfigureArgs const& args, bool key_given) {
  OrderedJson p;
  p["displayName"] = "Quorix Chat";
  p["api"] = "openai-completions";
  p["baseURL"] = args.api_url;
  // Only the variable's name goes into the YAML files; the key itself is stored in .env. Without a
  // key the reference is left out too, so it cannot point at a variable that was never set.
  if (key_given) p["apiKeyEnv"] = "QUORIX_API_KEY";
  OrderedJson model;
  model["id"] = args.model.value_or("");
  // Without a known context size both limits are left out instead of being written as 0. With
  // 65536 the output limit comes to 8192.
  if (auto c = context_of(args)) {
    model["contextWindow"] = *c;
    model["maxTokens"] = output_token_limit(*c);
  }
  // The list holds the one selected model, so configuring again with another model replaces it and
  // does not add to it.
  p["models"] = OrderedJson::array({model});
  return p;
}

OrderedJson default_model_mapping(ConfigureArgs const& args) {
  OrderedJson m;
  m["provider"] = "quorix";
  m["model"] = args.model.value_or("");
  return m;
}

// Makes sure `key` holds a mapping (a missing or null one becomes empty).
tl::expected<OrderedJson*, std::string> mapping_at(OrderedJson& parent, std::string const& key,
                                                   std::string const& label, std::string_view where) {
  // A value of another type is refused and not overwritten, since it is the user's. The returned
  // pointer leads into `parent`: use it before keys are added to or removed from `parent`, which
  // may move the value.
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) parent[key] = OrderedJson::object();
  OrderedJson& v = parent[key];
  if (!v.is_object())
    return tl::make_unexpected(
        fmt::format("`{}` in {} is not a mapping. Fix or remove it and try again.", label, where));
  return &v;
}

// The keys are added in the order in which they are to appear in the profile.
OrderedJson new_patch(char const* id, char const* name, OrderedJson config) {
  OrderedJson p;
  p["id"] = id;
  p["name"] = name;
  p["config"] = std::move(config);
  return p;
}

// The records keep the user's key order, so that a restored mapping reads as it did.
std::string pretty_ordered(OrderedJson const& v) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw from dump.
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// A record that is absent, unreadable, malformed or not an object counts as no record, so a
// damaged one cannot block a connect or disconnect. The `false` makes the parser return a
// discarded value instead of throwing.
std::optional<OrderedJson> read_json_backup(fs::path const& config) {
  auto text = read_config_text(backup_file_path(config));
  if (!text || !*text) return std::nullopt;
  auto doc = OrderedJson::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// A null pointer means that nothing was recorded; a pointer to a JSON null means it was recorded
// that no default existed. The pointer leads into `backup`, which must outlive it.
OrderedJson const* previous_default(std::optional<OrderedJson> const& backup, char const* section) {
  if (!backup) return nullptr;
  auto s = backup->find(section);
  if (s == backup->end() || !s->is_object()) return nullptr;
  auto d = s->find("defaultModel");
  return d == s->end() ? nullptr : &*d;
}

// The .env is rewritten only to add or remove our block; one left empty by the removal goes.
tl::expected<void, std::string> update_env_block(fs::path const& path,
                                                 std::optional<std::pair<std::string, std::string>> const& entry) {
  auto before = read_config_text(path);
  bool const has_block = before && *before && (*before)->find(kManagedBlockBegin) != std::string::npos;
  // Nothing to remove: the file is absent or has no block of ours, so it is neither created nor
  // rewritten. A file that could not be read does not return here but goes on to the call below.
  if (!entry && before && !has_block) return {};
  if (auto r = write_env_managed_block(path, entry); !r) return r;
  if (!entry)
    if (auto after = read_config_text(path); after && *after && (*after)->empty()) return remove_file_if_exists(path);
  return {};
}

// Tells whether a patch has lost its last setting, so that the disconnect can drop it whole. A
// patch with any further key stays.
bool only_id_and_name(OrderedJson const& patch) {
  for (auto const& [k, v] : patch.items())
    if (k != "id" && k != "name") return false;
  return true;
}

tl::expected<OrderedJson, std::string> read_settings(fs::path const& path, std::string const& text) {
  auto doc = yaml_to_json(text);
  if (!doc)
    return tl::make_unexpected("Could not parse " + path.string() + ": " + doc.error() +
                               ". Fix or remove the file and try again.");
  // An empty file, or one with comments alone, parses as null and is taken as an empty mapping, to
  // which sections can be added.
  if (doc->is_null()) return OrderedJson::object();
  if (!doc->is_object()) return tl::make_unexpected(std::string("settings.yaml top level is not a YAML mapping"));
  return std::move(*doc);
}

}  // namespace

// A non-empty DSH_HOME wins over `.dsh` in the user's home. The home folder is looked up in either
// case, as the variable's value may need it for expansion, so a missing home is an error even when
// the variable is set.
tl::expected<fs::path, std::string> dsh_home_dir(AgentEnvironment const& env) {
  auto value = read_user_env_var(env, "DSH_HOME");
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  if (value && !value->empty()) return expand_home(*value, *home);
  return *home / ".dsh";
}

fs::path dsh_profile_path(fs::path const& home) { return home / "profiles" / "web" / "cordis.patch.yml"; }

// A file that exists but cannot be read or split is an error and not "nothing", or configure_dsh
// would take it for absent and write a new profile over it.
tl::expected<std::optional<DshProfile>, std::string> read_dsh_profile(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(std::move(text).error());
  if (!*text) return std::optional<DshProfile>{};
  auto profile = split_dsh_profile(**text, path.string());
  if (!profile) return tl::make_unexpected(std::move(profile).error());
  return std::optional<DshProfile>(std::move(*profile));
}

// Can be run again while connected: our provider and default model are replaced in place, and the
// records keep the user's default from before the first run.
tl::expected<void, std::string> configure_dsh(AgentEnvironment& env, ConfigureArgs const& args) {
  auto home = dsh_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // A key of blanks is no key. The provider then has no `apiKeyEnv`, and a block left in .env by
  // an earlier run is removed at the end.
  std::string const key(utils::trim_whitespace(args.api_key.value_or("")));
  bool const key_given = !key.empty();
  if (utils::trim_whitespace(args.api_url).empty())
    return tl::make_unexpected(std::string("No local server URL. Start the local API server and try again."));
  if (utils::trim_whitespace(args.model.value_or("")).empty())
    return tl::make_unexpected(std::string(
        "No model selected. DeepSeek Harness rejects a provider with an empty model list, which would also disable "
        "any other provider configured in that section."));
  // The key goes into .env as a bare `QUORIX_API_KEY=...` line, where a `#`, a quote or white
  // space could change what is read back. The cast is needed because isspace is undefined for
  // negative char values.
  if (key_given)
    for (char c : key)
      if (c == '#' || c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c)))
        return tl::make_unexpected(
            std::string("QUORIX_API_KEY contains characters that cannot be stored in a .env file"));

  OrderedJson const provider = provider_mapping(args, key_given);
  OrderedJson const default_model = default_model_mapping(args);

  // settings.yaml, prepared.
  fs::path const settings_path = *home / "settings.yaml";
  auto settings_text = read_config_text(settings_path);
  if (!settings_text) return tl::make_unexpected(std::move(settings_text).error());
  // Both stay empty unless there is something to do: without a settings.yaml none is created, and
  // without a default model of the user's no record is written for it.
  std::optional<std::string> new_settings;
  std::optional<OrderedJson> settings_previous;
  if (*settings_text) {
    auto doc = read_settings(settings_path, **settings_text);
    if (!doc) return tl::make_unexpected(std::move(doc).error());
    auto llm = mapping_at(*doc, kProviderPatch, kProviderPatch, "settings.yaml");
    if (!llm) return tl::make_unexpected(llm.error());
    auto providers = mapping_at(**llm, "providers", "llm-pi-ai.providers", "settings.yaml");
    if (!providers) return tl::make_unexpected(providers.error());
    (**providers)["quorix"] = provider;
    // The default model is replaced only where settings.yaml already has this section; none is
    // added. When the section is already ours, from an earlier run, settings_previous stays empty
    // and the user's default recorded by that run is not overwritten.
    if (auto it = doc->find(kModelPatch); it != doc->end()) {
      bool const ours = it->is_object() && it->contains("provider") && (*it)["provider"] == "quorix";
      if (!ours) settings_previous = *it;
      *it = default_model;
    }
    new_settings = json_to_yaml(*doc);
  }

  // The patch list.
  fs::path const profile_path = dsh_profile_path(*home);
  auto read = read_dsh_profile(profile_path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  DshProfile profile = *read ? std::move(**read) : DshProfile{};
  std::string const label = profile_path.string();
  if (auto i = find_dsh_patch(profile.patches, kProviderPatch, kProviderPatchName)) {
    // An edit can be refused, for instance when the patch holds `!!js` tags. Nothing has been
    // written at this point, so returning leaves the files as they were.
    auto patch = edit_dsh_patch(profile, *i, label);
    if (!patch) return tl::make_unexpected(patch.error());
    auto config = mapping_at(**patch, "config", kProviderPatch, "the dsh profile");
    if (!config) return tl::make_unexpected(config.error());
    auto providers = mapping_at(**config, "providers", "llm-pi-ai.providers", "the dsh profile");
    if (!providers) return tl::make_unexpected(providers.error());
    (**providers)["quorix"] = provider;
  } else {
    OrderedJson providers;
    providers["quorix"] = provider;
    OrderedJson config;
    config["providers"] = providers;
    // A new patch has no source text to keep, so it is marked as changed and written from its
    // value.
    profile.patches.push_back(DshPatch{new_patch(kProviderPatch, kProviderPatchName, config), std::nullopt, {}, true});
  }
  // Stays null when there is no default model patch or when it has no `config`. The disconnect
  // reads that as "nothing to restore".
  OrderedJson recorded = nullptr;
  if (auto i = find_dsh_patch(profile.patches, kModelPatch, kModelPatchName)) {
    OrderedJson const& v = profile.patches[*i].value;
    // A copy, taken before the patch is opened for editing, as the assignment below overwrites
    // this very value.
    OrderedJson const copy = v.contains("config") ? v["config"] : OrderedJson(nullptr);
    auto patch = edit_dsh_patch(profile, *i, label);
    if (!patch) return tl::make_unexpected(patch.error());
    (**patch)["config"] = default_model;
    recorded = copy;
  } else {
    profile.patches.push_back(DshPatch{new_patch(kModelPatch, kModelPatchName, default_model), std::nullopt, {}, true});
  }
  auto const old_backup = read_json_backup(profile_path);
  // Points into old_backup, which was read before the new record replaces that file further down.
  OrderedJson const* old_written = old_backup && old_backup->contains("written") ? &(*old_backup)["written"] : nullptr;
  // The default found now may be the one an earlier run wrote. Say the first run found {other,
  // big} and wrote {quorix, qwen}: the second finds {quorix, qwen}, equal to "written", and goes
  // back to {other, big} for its record. If the user picked another model in between, the two
  // differ and that choice becomes the new record.
  if (old_written && old_written->is_object() && old_written->contains("defaultModel") &&
      (*old_written)["defaultModel"] == recorded && !recorded.is_null()) {
    if (OrderedJson const* prev = previous_default(old_backup, "previous")) recorded = *prev;
  }

  // The records go before the files they protect.
  OrderedJson profile_backup;
  profile_backup["previous"]["defaultModel"] = recorded;
  profile_backup["written"]["defaultModel"] = default_model;
  if (auto r = write_secret_file_creating_parent(backup_file_path(profile_path), pretty_ordered(profile_backup)); !r)
    return r;
  // Should this write fail, the profile still holds the user's own default. It differs from
  // "written" in the fresh record, so the next run records it anew.
  if (auto r = write_file_replacing(profile_path, dsh_profile_text(profile)); !r) return r;

  if (new_settings) {
    // This record has no "written" part, as settings.yaml goes by the provider name alone to tell
    // our default from the user's.
    if (settings_previous) {
      OrderedJson record;
      record["previous"]["defaultModel"] = *settings_previous;
      if (auto r = write_secret_file_creating_parent(backup_file_path(settings_path), pretty_ordered(record)); !r)
        return r;
    }
    // settings.yaml is written anew from its values, which loses comments and layout, so the text
    // from before is kept beside it. An existing copy is left alone, or a second run would replace
    // the user's text with ours. The copy is a convenience: failing to make it does not stop the
    // connection.
    fs::path const copy = *home / "settings.yaml.quorix-backup";
    std::error_code ec;
    if (!(*settings_text)->empty() && !fs::exists(copy, ec)) (void)write_config_file(copy, **settings_text);
    if (auto r = write_config_file(settings_path, *new_settings); !r) return r;
  }

  // Without a key the entry stays empty, which asks for the removal of the block and not for an
  // empty value.
  std::optional<std::pair<std::string, std::string>> entry;
  if (key_given) entry = std::pair{std::string("QUORIX_API_KEY"), key};
  if (auto r = update_env_block(*home / ".env", entry); !r) return r;
  // The log tells only whether a key was given, not the key, and the URL is scrubbed.
  QC_LOG_INFO(kCommands, "DeepSeek Harness configured: baseURL={}, model={}, profile={}, key={}",
              utils::scrub(args.api_url), args.model.value_or(""), profile_path.string(), key_given ? "yes" : "no");
  return {};
}

tl::expected<void, std::string> disconnect_dsh(AgentEnvironment& env) {
  auto home = dsh_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path const profile_path = dsh_profile_path(*home);
  auto const backup = read_json_backup(profile_path);
  auto read = read_dsh_profile(profile_path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  std::string const label = profile_path.string();
  if (*read) {
    DshProfile profile = std::move(**read);
    bool changed = false;
    if (auto i = find_dsh_patch(profile.patches, kProviderPatch, kProviderPatchName)) {
      // The patch is first looked at without opening it for editing. One that does not hold our
      // provider then keeps its text, and its tags cannot make the disconnect fail.
      OrderedJson const& v = profile.patches[*i].value;
      OrderedJson const* providers =
          v.contains("config") && v["config"].is_object() && v["config"].contains("providers")
              ? &v["config"]["providers"]
              : nullptr;
      if (providers && providers->is_object() && providers->contains("quorix")) {
        auto patch = edit_dsh_patch(profile, *i, label);
        if (!patch) return tl::make_unexpected(patch.error());
        OrderedJson& config = (**patch)["config"];
        // Containers are removed from the inside out as they become empty. For a patch that held
        // only our provider, `providers` goes, then `config`, and with just id and name left the
        // patch itself; with another provider beside ours the removal stops at the first step.
        config["providers"].erase("quorix");
        if (config["providers"].empty()) config.erase("providers");
        if (config.empty()) (**patch).erase("config");
        if (only_id_and_name(**patch)) profile.patches.erase(profile.patches.begin() + static_cast<std::ptrdiff_t>(*i));
        changed = true;
      }
    }
    // Searched only now, because dropping the provider patch above may have moved this one to a
    // lower index.
    if (auto i = find_dsh_patch(profile.patches, kModelPatch, kModelPatchName)) {
      OrderedJson const& v = profile.patches[*i].value;
      // A default that names another provider was chosen by the user since, and stays.
      if (v.contains("config") && v["config"].is_object() && v["config"].contains("provider") &&
          v["config"]["provider"] == "quorix") {
        auto patch = edit_dsh_patch(profile, *i, label);
        if (!patch) return tl::make_unexpected(patch.error());
        OrderedJson const* prev = previous_default(backup, "previous");
        // No record and a recorded null are treated alike: the `config` we wrote is removed, and
        // with it a patch that has nothing else.
        if (prev && !prev->is_null())
          (**patch)["config"] = *prev;
        else
          (**patch).erase("config");
        if (only_id_and_name(**patch)) profile.patches.erase(profile.patches.begin() + static_cast<std::ptrdiff_t>(*i));
        changed = true;
      }
    }
    if (changed) {
      // A list left empty with nothing else in the file goes with it.
      bool const vacant = profile.patches.empty() && utils::trim_whitespace(profile.prefix).empty();
      auto r =
          vacant ? remove_file_if_exists(profile_path) : write_file_replacing(profile_path, dsh_profile_text(profile));
      if (!r) return r;
    }
  }
  // The record goes only after the profile has been restored. An error further up returns before
  // this line and leaves the record for the next attempt.
  if (auto r = remove_file_if_exists(backup_file_path(profile_path), "Could not delete"); !r) return r;

  fs::path const settings_path = *home / "settings.yaml";
  auto settings_text = read_config_text(settings_path);
  if (!settings_text) return tl::make_unexpected(std::move(settings_text).error());
  if (*settings_text) {
    auto doc = read_settings(settings_path, **settings_text);
    if (!doc) return tl::make_unexpected(std::move(doc).error());
    bool changed = false;
    // Unlike in the profile, mappings that become empty here are left in place.
    if (auto llm = doc->find(kProviderPatch); llm != doc->end() && llm->is_object()) {
      if (auto providers = llm->find("providers");
          providers != llm->end() && providers->is_object() && providers->contains("quorix")) {
        providers->erase("quorix");
        changed = true;
      }
    }
    // `contains` comes before the lookup because `[]` on a mutable object would insert a missing
    // key.
    if (auto it = doc->find(kModelPatch);
        it != doc->end() && it->is_object() && it->contains("provider") && (*it)["provider"] == "quorix") {
      // With a record the section gets the recorded value back, even a null; without one the whole
      // section is removed.
      auto const settings_backup = read_json_backup(settings_path);
      if (OrderedJson const* prev = previous_default(settings_backup, "previous"))
        *it = *prev;
      else
        doc->erase(it);
      changed = true;
    }
    if (changed)
      if (auto r = write_config_file(settings_path, json_to_yaml(*doc)); !r) return r;
  }
  if (auto r = remove_file_if_exists(backup_file_path(settings_path), "Could not delete"); !r) return r;

  // An empty entry removes the managed block, and a .env that held nothing else is deleted.
  return update_env_block(*home / ".env", std::nullopt);
}

}  // namespace qc::agents

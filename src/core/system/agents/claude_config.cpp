/*
 * Points Claude Code and OpenClaude at the API server and undoes that again. Connecting builds a
 * list of planned values, lets the backup code record what they replace, writes the settings and
 * then settles the backup; disconnecting restores from that backup. Where no backup can be read,
 * ownership is judged from the content instead, by a server URL or a profile id. The backup has to
 * reach the disk before the settings it describes, and it is deleted only after the undo has
 * succeeded. OpenClaude's profile file is handled as one whole value, apart from its main
 * settings.
 */
#include "core/system/agents/claude_config.h"

#include "utils/log.h"
#include "utils/scrub.h"

#include <fmt/format.h>

#include <ctime>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlaceholderKey = "quorix";
// Names relative to the home folder; remove_legacy_claude_code_env() looks through each of them
// for marked blocks.
constexpr std::array<std::string_view, 5> kLegacyShellFiles{".zshenv", ".zshrc", ".bash_profile", ".bashrc",
                                                            ".profile"};

// Log form of an optional value: Some("m") when set and None when not, so an empty string can be
// told from no value.
std::string shown(std::optional<std::string> const& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }
std::string shown(std::optional<std::uint32_t> const& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::optional<fs::path> claude_dir(AgentEnvironment const& env, fs::path const& home) {
  return expand_home_absolute(home, non_empty_env_var(env, "CLAUDE_CONFIG_DIR"));
}

// Builds the values to write without touching any file. Whatever is planned here is recorded by
// apply_changes_with_backup(), so a setting added to this list is restored at disconnect without
// further code.
std::vector<PlannedChange> claude_changes(ConfigureArgs const& args) {
  std::vector<PlannedChange> plan;
  plan.emplace_back(env_key_path("ANTHROPIC_BASE_URL"), args.api_url);
  plan.emplace_back(env_key_path("ANTHROPIC_AUTH_TOKEN"), key_or(args, kPlaceholderKey));
  for (auto const* name : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_VODURID"})
    plan.emplace_back(env_key_path(name), "");
  plan.emplace_back(env_key_path("CLAUDE_CODE_DISABLE_TERMINAL_TITLE"), "1");
  if (auto c = context_of(args)) {
    plan.emplace_back(env_key_path("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), std::to_string(*c));
    plan.emplace_back(env_key_path("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), std::to_string(output_token_limit(*c)));
  }
  // Without a model nothing is planned for these keys, and the values of an earlier connection can
  // be carried over through claude_managed_paths().
  if (args.model && !args.model->empty()) {
    for (auto const* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                             "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
      plan.emplace_back(env_key_path(name), *args.model);
    plan.emplace_back(json_key_path({"model"}), *args.model);
  }
  return plan;
}

// The same five paths that claude_changes() plans only when a model is given. Keep the two in
// step: a path left out here would fall back to the user's value on a reconnect without a model,
// while the others kept ours.
std::vector<JsonKeyPath> claude_managed_paths() {
  return {env_key_path("ANTHROPIC_MODEL"), env_key_path("ANTHROPIC_DEFAULT_OPUS_MODEL"),
          env_key_path("ANTHROPIC_DEFAULT_SONNET_MODEL"), env_key_path("ANTHROPIC_DEFAULT_HAIKU_MODEL"),
          json_key_path({"model"})};
}

// Disconnect step shared by both agents' main settings: restore from the backup (deleting a
// file that did not exist before and is now empty) or, without one, `fallback`; write only
// when changed; then delete the backup.
tl::expected<void, std::string> undo_main_settings(fs::path const& path, std::function<void(Json&)> const& fallback) {
  auto backup = read_config_backup(path);
  auto doc = read_json_file(path);
  // A settings file that cannot be read ends the disconnect here, with the backup still in place
  // for another try.
  if (!doc) return tl::make_unexpected(std::move(doc).error());
  if (*doc) {
    Json document = std::move(**doc);
    // Compared after the undo, so a file with nothing of ours in it is not rewritten and keeps its
    // formatting.
    Json const before = document;
    bool remove = false;
    if (backup)
      remove = restore_config_from_backup(document, *backup);
    else
      fallback(document);
    if (remove) {
      if (auto r = remove_file_if_exists(path); !r) return r;
    } else if (document != before) {
      if (auto r = write_json_pretty(path, document); !r) return r;
    }
  }
  // Comes last because each failed step above returns first; deleting earlier would lose the
  // user's values if the write failed. With no settings document left there is nothing to restore,
  // and the backup simply goes.
  return remove_file_if_exists(backup_file_path(path));
}

}  // namespace

// Opening and closing fences are the same marker, so they pair up in order. With M as marker, the
// lines a, M, x, M, b become a, b; with three fences the first two form a block and the third
// stays as text.
std::optional<std::string> without_marker_blocks(std::string_view text, std::string_view marker) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Each line keeps its newline, so joining the kept lines gives back the same bytes, even when
    // the last line has no newline.
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::string out;
  bool dropped = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(marker)) {
      std::size_t j = i + 1;
      while (j < lines.size() && !lines[j].starts_with(marker)) ++j;
      // A fence with no partner is kept along with all that follows, since nothing shows where the
      // block ends and the rest of a shell file may be the user's.
      if (j < lines.size()) {
        dropped = true;
        // Moves to the closing fence; the loop's own increment then steps past it.
        i = j;
        continue;
      }
    }
    out.append(lines[i]);
  }
  // Nothing dropped is reported apart from an empty result, so callers can leave the file
  // unwritten.
  if (!dropped) return std::nullopt;
  return out;
}

tl::expected<fs::path, std::string> claude_settings_path(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // CLAUDE_CONFIG_DIR replaces the .claude folder itself, so settings.json sits directly inside
  // it.
  return claude_dir(env, *home).value_or(*home / ".claude") / "settings.json";
}

tl::expected<std::pair<fs::path, fs::path>, std::string> openclaude_config_paths(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  auto const override_dir = expand_home_absolute(*home, non_empty_env_var(env, "OPENCLAUDE_CONFIG_DIR"));
  fs::path const folder = override_dir.value_or(*home / ".openclaude");
  fs::path main = folder / ".config.json";
  std::error_code ec;
  // An existing .config.json in the folder wins. Otherwise the file is .openclaude.json, which
  // without an override lies in the home folder and not in .openclaude; the profile file stays in
  // the folder either way.
  if (!fs::exists(main, ec)) main = override_dir.value_or(*home) / ".openclaude.json";
  return std::pair{main, folder / ".openclaude-profile.json"};
}

// Cleans up a connection that has no backup. The base URL is the only proof of ownership: unless
// it points at our server, nothing is touched, not even the other keys.
void remove_claude_env_if_ours(Json& document, std::optional<LocalServerAddress> const& server) {
  if (!server) return;
  Json const* url = json_value_at_path(document, env_key_path("ANTHROPIC_BASE_URL"));
  if (url == nullptr || !url->is_string() || !is_local_server_url(*server, url->get<std::string>())) return;
  std::optional<Json> model;
  // Copied before the loop removes it, because the top-level model is erased only if it equals
  // this value. A different model there is taken as the user's choice.
  if (Json const* m = json_value_at_path(document, env_key_path("ANTHROPIC_MODEL"))) model = *m;
  for (auto const* name :
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
    remove_value_at_path(document, env_key_path(name));
  if (model && document.is_object()) {
    auto it = document.find("model");
    if (it != document.end() && *it == *model) document.erase(it);
  }
}

// Removes two older forms of the connection: marked blocks in shell files and variables in the
// user's environment. The marker is enough to identify a block, while the variables also need a
// known server that the stored base URL points to.
tl::expected<void, std::string> remove_legacy_claude_code_env(AgentEnvironment& env, fs::path const& home,
                                                              std::optional<LocalServerAddress> const& server) {
  for (auto const name : kLegacyShellFiles) {
    fs::path const path = home / std::string(name);
    auto text = read_config_text(path);
    // A shell file that is absent or unreadable is passed over, so it does not stop the cleanup of
    // the others.
    if (!text || !*text) continue;
    auto kept = without_marker_blocks(**text, kClaudeLegacyMarker);
    if (!kept) continue;
    if (auto w = write_config_file_creating_parent(path, *kept); !w)
      return tl::make_unexpected(w.error() + ". Remove the \"" + std::string(kClaudeLegacyMarker) + "\" block from " +
                                 path.string() + " by hand.");
    QC_LOG_INFO(kLogTargetClaude, "Removed the old Claude Code block from {}", path.string());
  }
  auto url = env.store().read(platform::EnvScope::User, "ANTHROPIC_BASE_URL");
  if (!url || !*url || !server || !is_local_server_url(*server, **url)) return {};
  for (auto const* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                           "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
    if (auto r = env.store().remove_user(name); !r)
      return tl::make_unexpected(fmt::format("Could not remove the user variable {}: {}", name, r.error()));
  }
  QC_LOG_INFO(kLogTargetClaude, "Removed the old Claude Code user variables");
  return {};
}

tl::expected<void, std::string> configure_claude_code(AgentEnvironment& env, ConfigureArgs const& args) {
  auto path = claude_settings_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto const server = server_address_from_url(args.api_url);
  auto plan = claude_changes(args);
  std::error_code ec;
  // Has to be asked before anything is written: the backup keeps the answer, and disconnect uses
  // it to decide whether an emptied file may be deleted.
  bool const existed = fs::exists(*path, ec);
  auto document = read_json_object_file(*path);
  if (!document) return tl::make_unexpected(std::move(document).error());
  // With no backup, values of ours may still be in the file from an earlier connection. Left
  // there, they would be recorded as the user's previous values and put back at disconnect.
  if (!read_config_backup(*path)) remove_claude_env_if_ours(*document, server);
  if (auto r = apply_changes_with_backup(*path, *document, existed, std::move(plan), claude_managed_paths()); !r)
    return r;
  if (auto r = write_json_pretty(*path, *document); !r) return r;
  // Only after the write succeeded may the backup forget the earlier connection's values; until
  // then the file can still hold them.
  settle_config_backup(*path);
  if (server) {
    auto home = user_home_dir(env);
    if (!home) return tl::make_unexpected(std::move(home).error());
    // The settings are already written, so a failed cleanup only warns here, whereas
    // disconnect_claude_code() returns it as its error.
    if (auto r = remove_legacy_claude_code_env(env, *home, server); !r)
      QC_LOG_WARN(kLogTargetCommands, "{}", r.error());
  }
  // The URL is scrubbed before logging, and the key is not logged at all.
  QC_LOG_INFO(kLogTargetCommands, "Claude Code configured: base_url={}, model={}, context={}, settings={}",
              utils::scrub(args.api_url), shown(args.model), shown(args.context_length), path->string());
  return {};
}

tl::expected<void, std::string> disconnect_claude_code(AgentEnvironment& env) {
  // No api_url is passed in here, so the address used to recognise our values comes from the app's
  // settings.
  auto const server = local_server_address(env.settings());
  auto path = claude_settings_path(env);
  if (!path) return tl::make_unexpected(std::move(path).error());
  if (auto r = undo_main_settings(*path, [&](Json& doc) { remove_claude_env_if_ours(doc, server); }); !r) return r;
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  return remove_legacy_claude_code_env(env, *home, server);
}

void remove_openclaude_profile(Json& document) {
  // The selector picks the array element by its id, so the user's other provider profiles stay.
  // The active id is cleared only when it names ours.
  remove_value_at_path(document, {Json("providerProfiles"), id_selector(kOpenclaudeProfileId)});
  if (document.is_object()) {
    auto it = document.find("activeProviderProfileId");
    if (it != document.end() && it->is_string() && it->get<std::string>() == kOpenclaudeProfileId) document.erase(it);
  }
}

// Needs both the profile name and a base URL on our server; a missing server, member or string
// type means not ours.
bool openclaude_profile_is_ours(Json const& document, std::optional<LocalServerAddress> const& server) {
  if (!document.is_object() || !server) return false;
  auto profile = document.find("profile");
  if (profile == document.end() || !profile->is_string() || profile->get<std::string>() != "quorix-chat") return false;
  Json const* url = json_value_at_path(document, json_key_path({"env", "OPENAI_BASE_URL"}));
  return url != nullptr && url->is_string() && is_local_server_url(*server, url->get<std::string>());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is never negative even before 1970: a quarter
  // second before the epoch gives second -1 and 750000000 ns, shown as 23:59:59.750.
  auto const secs = floor<seconds>(when);
  auto const nanos = duration_cast<nanoseconds>(when - secs).count();
  std::time_t const t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Tries the shortest form first: 120000000 ns is whole milliseconds and gives .120, while
    // 120500000 ns is only whole microseconds and gives .120500.
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

tl::expected<void, std::string> configure_openclaude(AgentEnvironment& env, ConfigureArgs const& args,
                                                     std::chrono::system_clock::time_point now) {
  auto paths = openclaude_config_paths(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  auto const& [main, profile_path] = *paths;
  std::string const model = args.model.value_or("");
  std::string const key = key_or(args, kPlaceholderKey);

  Json provider{{"id", std::string(kOpenclaudeProfileId)},
                {"name", "Quorix Chat"},
                {"provider", "quorix-chat"},
                {"apiKey", key},
                {"baseUrl", args.api_url},
                {"model", model}};
  if (auto c = context_of(args)) provider["maxContextLength"] = *c;
  std::vector<PlannedChange> plan;
  // A path with an id selector replaces or adds a single array element, so the backup holds that
  // one profile and not the whole list.
  plan.emplace_back(JsonKeyPath{Json("providerProfiles"), id_selector(kOpenclaudeProfileId)}, provider);
  plan.emplace_back(json_key_path({"activeProviderProfileId"}), std::string(kOpenclaudeProfileId));
  for (auto const* name : {"CLAUDE_CODE_USE_OPENAI", "OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENAI_MODEL",
                           "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_GEMINI_VERTEX"})
    plan.emplace_back(env_key_path(name), "");
  if (auto c = context_of(args)) {
    Json limits = Json::object();
    limits[model] = output_token_limit(*c);
    // The variable's value is a string, so the object that maps the model to its limit is stored
    // as JSON text.
    plan.emplace_back(env_key_path("CLAUDE_CODE_OPENAI_MAX_OUTPUT_TOKENS"), limits.dump());
  }
  std::error_code ec;
  bool const existed = fs::exists(main, ec);
  auto document = read_json_object_file(main);
  if (!document) return tl::make_unexpected(std::move(document).error());
  if (!read_config_backup(main)) remove_openclaude_profile(*document);
  // No managed paths are passed, so nothing is carried over: the token limit of an earlier
  // connection is undone when this one has no context length.
  if (auto r = apply_changes_with_backup(main, *document, existed, std::move(plan), {}); !r) return r;
  if (auto r = write_json_pretty(main, *document); !r) return r;
  settle_config_backup(main);

  auto const server = server_address_from_url(args.api_url);
  std::optional<Json> current;
  if (auto read = read_json_file(profile_path); read)
    current = std::move(*read);
  else
    QC_LOG_WARN(kLogTargetClaude, "{}", read.error());
  auto const backup = read_config_backup(profile_path);
  bool existed_profile = false;
  Json previous = nullptr;
  // The profile is still exactly what we wrote, so the first original is passed on. If the user
  // had P and we wrote Q1, a reconnect that writes Q2 still records P; otherwise Q1 would be
  // restored as the user's.
  if (backup && !backup->entries.empty() && current && *current == backup->entries.front().written) {
    existed_profile = backup->entries.front().existed;
    previous = backup->entries.front().previous;
  } else if (!current || openclaude_profile_is_ours(*current, server)) {
    existed_profile = false;
  } else {
    existed_profile = true;
    previous = *current;
  }
  Json const profile{{"profile", "quorix-chat"},
                     {"env", {{"OPENAI_BASE_URL", args.api_url}, {"OPENAI_MODEL", model}, {"OPENAI_API_KEY", key}}},
                     {"createdAt", rfc3339_utc(now)}};
  Backup profile_backup;
  profile_backup.about = std::string(kBackupAbout);
  profile_backup.file_existed = existed_profile;
  // The empty path stands for the whole document, because the profile file is replaced in full and
  // not key by key.
  profile_backup.entries.push_back(BackupEntry{{}, existed_profile, previous, profile, std::nullopt});
  // Written before the profile is overwritten, so the user's content is already on disk if the
  // next step fails.
  if (auto r = write_config_backup(profile_path, profile_backup); !r) return r;
  if (auto r = write_json_pretty(profile_path, profile); !r) return r;
  QC_LOG_INFO(kLogTargetCommands, "OpenClaude configured: baseURL={}, model={}, context={}, config={}",
              utils::scrub(args.api_url), model, shown(args.context_length), main.string());
  return {};
}

tl::expected<void, std::string> disconnect_openclaude(AgentEnvironment& env) {
  auto paths = openclaude_config_paths(env);
  if (!paths) return tl::make_unexpected(std::move(paths).error());
  auto const& [main, profile_path] = *paths;
  auto const server = local_server_address(env.settings());
  // The undo of the main settings comes first, and an error there leaves the profile file and its
  // backup as they are.
  if (auto r = undo_main_settings(main, remove_openclaude_profile); !r) return r;

  std::optional<Json> current;
  if (auto read = read_json_file(profile_path); read)
    current = std::move(*read);
  else
    QC_LOG_WARN(kLogTargetClaude, "{}", read.error());
  auto const backup = read_config_backup(profile_path);
  if (backup) {
    // The whole document must equal what was written, createdAt included, so a single edit by the
    // user keeps the file from being replaced or deleted.
    if (current && !backup->entries.empty() && *current == backup->entries.front().written) {
      auto const& entry = backup->entries.front();
      auto r = entry.existed ? write_json_pretty(profile_path, entry.previous) : remove_file_if_exists(profile_path);
      if (!r) return r;
    }
  } else if (current && openclaude_profile_is_ours(*current, server)) {
    // No backup could be read, so there is no earlier content to restore and our own profile is
    // just removed.
    if (auto r = remove_file_if_exists(profile_path); !r) return r;
  }
  return remove_file_if_exists(backup_file_path(profile_path));
}

}  // namespace qc::agents

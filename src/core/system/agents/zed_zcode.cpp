#include "core/system/agents/zed_zcode.h"

#include "core/system/agents/agent_lookup.h"
#include "core/system/agents/backup.h"
#include "core/system/agents/log_target.h"
#include "utils/json5.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qc::agents {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char const* kZedProvider = "Quorix Chat";

std::uint32_t clamped_output(std::optional<std::uint32_t> c) {
  if (!c) return 8192;
  return std::clamp<std::uint32_t>(*c / 4, 1, 8192);
}

tl::expected<std::optional<Json>, std::string> read_zed_settings(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  if (!*text || utils::trim_whitespace(**text).empty()) return std::optional<Json>{};
  auto parsed = utils::parse_json5(strip_bom(**text));
  if (!parsed)
    return tl::make_unexpected(fmt::format("Could not parse {}: {}. Fix the reported location and try again.",
                                           path.string(), parsed.error().message));
  return std::optional<Json>(std::move(*parsed));
}

std::optional<Json> single_backup_value(fs::path const& config, std::string const& name) {
  auto text = read_config_text(backup_file_path(config));
  if (!text || !*text) return std::nullopt;
  auto doc = parse_json_text(**text);
  if (!doc || !doc->is_object() || !doc->contains(name)) return std::nullopt;
  return (*doc)[name];
}

bool is_ours_element(Json const& v) {
  if (v.is_string()) return v.get_ref<std::string const&>() == "quorix-chat";
  return field_is_quorix_chat(v, "providerId");
}

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::chrono::system_clock::time_point> newest_mtime(fs::path const& folder) {
  auto mtime = [](fs::path const& p) -> std::optional<std::chrono::system_clock::time_point> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  };
  auto newest = mtime(folder);
  if (!newest) return std::nullopt;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto t = mtime(it->path()); t && *t > *newest) newest = t;
  return newest;
}

// Gets or creates the object member; names the dotted path when it is of another kind.
Json* object_member(Json& parent, std::string const& key, std::string const& label, std::string& error) {
  auto it = parent.find(key);
  if (it == parent.end()) return &(parent[key] = Json::object());
  if (!it->is_object()) {
    error = label + " in provider_config.json is not an object";
    return nullptr;
  }
  return &*it;
}
Json* array_member(Json& parent, std::string const& key, std::string const& label, std::string& error) {
  auto it = parent.find(key);
  if (it == parent.end()) return &(parent[key] = Json::array());
  if (!it->is_array()) {
    error = label + " in provider_config.json is not an array";
    return nullptr;
  }
  return &*it;
}

void remove_ours(Json& array) { array.erase(std::remove_if(array.begin(), array.end(), is_ours_element), array.end()); }

Json* path_of(Json& doc, std::vector<std::string> const& keys) {
  Json* cur = &doc;
  for (auto const& k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

// --- Zed --------------------------------------------------------------------------------------

tl::expected<fs::path, std::string> zed_settings_dir(AgentEnvironment const& env) {
  if (auto v = env.process().get("XDG_CONFIG_HOME"); v && !v->empty()) return fs::path(*v) / "zed";
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  return *home / ".config" / "zed";
}

bool zed_provider_is_ours(Json const* value) {
  if (value == nullptr || !value->is_object()) return false;
  auto it = value->find("provider");
  return it != value->end() && it->is_string() && it->get_ref<std::string const&>() == kZedProvider;
}

tl::expected<void, std::string> configure_zed(AgentEnvironment& env, ConfigureArgs const& args) {
  auto dir = zed_settings_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to create {}: {}", dir->string(), ec.message()));
  fs::path const path = *dir / "settings.json";
  auto read = read_zed_settings(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  Json document = *read ? std::move(**read) : Json::object();
  if (!document.is_object()) return tl::make_unexpected(std::string("settings.json is not a JSON object"));

  if (!document["language_models"].is_object()) document["language_models"] = Json::object();
  Json& compatible = document["language_models"]["openai_compatible"];
  if (!compatible.is_object()) compatible = Json::object();
  auto const c = context_of(args);
  std::string const model = args.model.value_or("");
  Json models = Json::array();
  if (!model.empty())
    models.push_back(
        Json{{"name", model},
             {"display_name", model},
             {"max_tokens", c ? *c : 32768u},
             {"max_output_tokens", clamped_output(c)},
             {"capabilities",
              {{"tools", true}, {"images", false}, {"parallel_tool_calls", false}, {"prompt_cache_key", false}}}});
  compatible[kZedProvider] = Json{{"api_url", args.api_url}, {"available_models", models}};

  if (!model.empty()) {
    if (!document["agent"].is_object()) document["agent"] = Json::object();
    Json& agent = document["agent"];
    Json const* current = agent.contains("default_model") ? &agent["default_model"] : nullptr;
    if (!zed_provider_is_ours(current))
      if (auto r = write_single_key_backup(path, "agent.default_model",
                                           current ? std::optional<Json>(*current) : std::nullopt);
          !r)
        return r;
    agent["default_model"] = Json{{"provider", kZedProvider}, {"model", model}};
  }
  if (auto r = write_config_file(path, pretty_json(document)); !r) return r;
  QC_LOG_INFO(kCommands, "Zed configured: api_url={}, model={}, file={}", utils::scrub(args.api_url), model,
              path.string());
  return {};
}

tl::expected<void, std::string> disconnect_zed(AgentEnvironment& env) {
  auto dir = zed_settings_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const path = *dir / "settings.json";
  auto read = read_zed_settings(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  auto remove_backup = [&] { return remove_file_if_exists(backup_file_path(path)); };
  if (!*read || !(*read)->is_object()) return remove_backup();
  Json document = std::move(**read);
  bool changed = false;
  if (Json* compatible = path_of(document, {"language_models", "openai_compatible"});
      compatible && compatible->is_object() && compatible->contains(kZedProvider)) {
    compatible->erase(kZedProvider);
    changed = true;
    if (compatible->empty()) {
      document["language_models"].erase("openai_compatible");
      if (document["language_models"].empty()) document.erase("language_models");
    }
  }
  if (Json* agent = path_of(document, {"agent"}); agent && agent->is_object() && agent->contains("default_model") &&
                                                  zed_provider_is_ours(&(*agent)["default_model"])) {
    if (auto saved = single_backup_value(path, "agent.default_model"))
      (*agent)["default_model"] = *saved;
    else
      agent->erase("default_model");
    if (agent->empty()) document.erase("agent");
    changed = true;
  }
  if (!changed) return remove_backup();
  auto r = is_vacant_document(document) ? remove_file_if_exists(path) : write_config_file(path, pretty_json(document));
  if (!r) return r;
  QC_LOG_INFO(kCommands, "Zed disconnected from Quorix Chat: {}", path.string());
  return remove_backup();
}

// --- ZCode ------------------------------------------------------------------------------------

ZcodeLock::~ZcodeLock() {
  if (m_folder.empty()) return;
  std::error_code ec;
  fs::remove(m_owner, ec);
  fs::remove(m_folder, ec);
}

tl::expected<ZcodeLock, std::string> acquire_zcode_lock(fs::path const& file, LockClock const& clock) {
  fs::path const folder = file.string() + ".lock";
  auto const start = clock.now();
  static constexpr std::chrono::milliseconds kWaits[] = {25ms, 50ms, 100ms, 200ms};
  std::size_t waits = 0;
  while (true) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
      auto const created = static_cast<std::uint64_t>(millis_since_epoch(clock.now()));
      auto const pid = static_cast<std::uint32_t>(::getpid());
      std::string const token = fmt::format("{}-{}-quorix-chat", pid, created);
      fs::path const owner = folder / ("owner-" + token + ".json");
      Json const record{{"pid", pid}, {"createdAt", created}, {"token", token}};
      if (auto w = write_config_file(owner, record.dump() + "\n"); !w) {
        std::error_code ec;
        fs::remove(owner, ec);
        fs::remove(folder, ec);
        return tl::make_unexpected(fmt::format("Failed to write {}: {}", owner.string(), w.error()));
      }
      return ZcodeLock(folder, owner);
    }
    if (errno != EEXIST)
      return tl::make_unexpected(fmt::format("Failed to lock {}: {}", folder.string(), std::strerror(errno)));
    auto const now = clock.now();
    if (auto newest = newest_mtime(folder); newest && *newest <= now && now - *newest >= 60s) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
      fs::remove(folder, ec);
      if (!fs::exists(folder)) {
        QC_LOG_WARN(kCommands, "Reclaimed a stale ZCode lock at {}", folder.string());
        continue;
      }
    }
    if (now - start >= 8s)
      return tl::make_unexpected(std::string("ZCode is saving its model settings right now. Try again in a moment."));
    auto const pause = waits < std::size(kWaits) ? kWaits[waits] : 400ms;
    ++waits;
    if (clock.sleep)
      clock.sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

tl::expected<fs::path, std::string> zcode_data_dir(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path base = *home;
  bool chosen = false;
  if (auto read = read_json_file(*home / ".zcode" / "v2" / "setting.json"); read && *read && (*read)->is_object())
    if (auto it = (*read)->find("dataBaseDir"); it != (*read)->end() && it->is_string()) {
      base = it->get<std::string>();
      chosen = true;
    }
  if (!chosen)
    if (auto v = env.process().get("ZCODE_DATA_BASE_DIR")) base = *v;
  return base / ".zcode" / "v2";
}

tl::expected<void, std::string> configure_zcode(AgentEnvironment& env, ConfigureArgs const& args,
                                                LockClock const& clock) {
  auto dir = zcode_data_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const path = *dir / "provider_config.json";
  std::error_code ec;
  if (!fs::exists(path, ec) && fs::exists(*dir / "config.json", ec))
    return tl::make_unexpected(
        std::string("Open ZCode once so it can import your existing model providers, then click Run again."));
  fs::create_directories(*dir, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to create {}: {}", dir->string(), ec.message()));
  auto lock = acquire_zcode_lock(path, clock);
  if (!lock) return tl::make_unexpected(std::move(lock).error());

  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  std::string const as_read = *text ? **text : std::string();
  bool const blank = utils::trim_whitespace(as_read).empty();
  Json document;
  if (blank) {
    document = Json{{"schemaVersion", 1u}};
  } else {
    auto parsed = parse_json_text(strip_bom(as_read));
    if (!parsed)
      return tl::make_unexpected(fmt::format(
          "Could not parse {}: {}. ZCode ignores the file while it is invalid, so fix or remove it and try again.",
          path.string(), parsed.error()));
    document = std::move(*parsed);
  }
  std::optional<Json> remembered;
  if (Json* sel = path_of(document, {"config", "defaultModelSelection"})) remembered = *sel;
  std::string const model(utils::trim_whitespace(args.model.value_or("")));
  if (model.empty()) return tl::make_unexpected(std::string("ZCode needs a model: load one in a chat first."));
  if (!document.is_object()) return tl::make_unexpected(std::string("provider_config.json is not a JSON object"));
  auto version = document.find("schemaVersion");
  if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() < 0)
    return tl::make_unexpected(std::string(
        "ZCode's provider_config.json has no schemaVersion, so ZCode is ignoring it. Open Model Settings in ZCode to "
        "repair it, then try again."));
  if (version->get<std::uint64_t>() != 1)
    return tl::make_unexpected(fmt::format(
        "ZCode's provider_config.json uses schemaVersion {}, which this version of Quorix Chat does not know. Update "
        "Quorix Chat, or add the provider in ZCode's Model Settings.",
        version->dump()));

  std::string error;
  Json* config = object_member(document, "config", "config", error);
  Json* pcr = config ? object_member(*config, "providerConfigRules", "config.providerConfigRules", error) : nullptr;
  Json* rules = pcr ? array_member(*pcr, "providerRules", "config.providerConfigRules.providerRules", error) : nullptr;
  if (!rules) return tl::make_unexpected(error);
  std::string const key(utils::trim_whitespace(args.api_key.value_or("")));
  Json const provider_rule{
      {"providerId", "quorix-chat"},
      {"providerName", "Quorix Chat"},
      {"enabled", true},
      {"config",
       {{"group", "standard-personal"},
        {"access", {{"type", "api-key"}, {"apiKey", key.empty() ? std::string("quorix") : key}}},
        {"api", {{"type", "openai-chat-completions"}, {"baseUrl", args.api_url}, {"headers", nullptr}}},
        {"personalModelIds", Json::array({model})},
        {"modelOrder", Json::array({model})}}}};
  auto existing =
      std::find_if(rules->begin(), rules->end(), [](Json const& r) { return field_is_quorix_chat(r, "providerId"); });
  if (existing != rules->end())
    *existing = provider_rule;
  else
    rules->push_back(provider_rule);
  if (auto order = config->find("providerOrder"); order != config->end()) {
    if (!order->is_array())
      return tl::make_unexpected(std::string("config.providerOrder in provider_config.json is not an array"));
    if (std::find(order->begin(), order->end(), Json("quorix-chat")) == order->end())
      order->insert(order->begin(), "quorix-chat");
  }
  Json* mcr = object_member(*config, "modelConfigRules", "config.modelConfigRules", error);
  Json* manual =
      mcr ? array_member(*mcr, "manualProviderModelRules", "config.modelConfigRules.manualProviderModelRules", error)
          : nullptr;
  Json* model_rules =
      manual ? array_member(*mcr, "providerModelRules", "config.modelConfigRules.providerModelRules", error) : nullptr;
  if (!model_rules) return tl::make_unexpected(error);
  remove_ours(*manual);
  remove_ours(*model_rules);
  auto const c = context_of(args);
  Json properties{{"inputFormat", {{"supportsImage", false}}}};
  if (c) properties["contextWindow"] = *c;
  model_rules->push_back(
      Json{{"providerId", "quorix-chat"},
           {"modelId", model},
           {"config",
            {{"properties", properties},
             {"optionSpecs",
              {{"maxOutputTokens", {{"max", clamped_output(c)}, {"map", "{'max_tokens': maxOutputTokens}"}}},
               {"reasoningLevel",
                {{"values", Json::array({"disabled", "enabled"})},
                 {"map", "{\"chat_template_kwargs\": {\"enable_thinking\": reasoningLevel == \"enabled\"}}"}}}}}}}});
  (*config)["defaultModelSelection"] =
      Json{{"providerId", "quorix-chat"}, {"modelId", model}, {"options", {{"reasoningLevel", "enabled"}}}};

  std::string const out = pretty_json(document);
  if (!(remembered && field_is_quorix_chat(*remembered, "providerId")))
    if (auto r = write_single_key_backup(path, "config.defaultModelSelection", remembered); !r) return r;
  if (!blank) {
    fs::path const copy = path.string() + ".quorix-backup";
    if (!fs::exists(copy, ec)) (void)write_config_file(copy, as_read);
  }
  if (auto r = write_config_file(path, out); !r) return r;
  QC_LOG_INFO(kCommands, "ZCode configured: baseUrl={}, model={}, file={}", utils::scrub(args.api_url), model,
              path.string());
  return {};
}

tl::expected<void, std::string> disconnect_zcode(AgentEnvironment& env, LockClock const& clock) {
  auto dir = zcode_data_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const path = *dir / "provider_config.json";
  auto remove_backup = [&] { return remove_file_if_exists(backup_file_path(path)); };
  std::error_code ec;
  if (!fs::exists(path, ec)) return remove_backup();
  auto lock = acquire_zcode_lock(path, clock);
  if (!lock) return tl::make_unexpected(std::move(lock).error());
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  if (!*text || utils::trim_whitespace(**text).empty()) return remove_backup();
  auto parsed = parse_json_text(strip_bom(**text));
  if (!parsed)
    return tl::make_unexpected(
        fmt::format("Could not parse {}: {}. Fix or remove it, then disconnect again.", path.string(), parsed.error()));
  Json document = std::move(*parsed);
  if (!document.is_object()) return remove_backup();
  auto version = document.find("schemaVersion");
  if (version == document.end() || *version != Json(1))
    return tl::make_unexpected(std::string(
        "ZCode's provider_config.json is in a format this version of Quorix Chat does not know. Remove the Quorix "
        "Chat provider in ZCode's Model Settings."));
  Json const before = document;
  for (auto const& p :
       std::vector<std::vector<std::string>>{{"config", "providerConfigRules", "providerRules"},
                                             {"config", "providerOrder"},
                                             {"config", "modelConfigRules", "providerModelRules"},
                                             {"config", "modelConfigRules", "manualProviderModelRules"}})
    if (Json* a = path_of(document, p); a && a->is_array()) remove_ours(*a);
  if (Json* config = path_of(document, {"config"}); config && config->is_object()) {
    if (auto sel = config->find("defaultModelSelection");
        sel != config->end() && field_is_quorix_chat(*sel, "providerId")) {
      if (auto saved = single_backup_value(path, "config.defaultModelSelection"))
        *sel = *saved;
      else
        config->erase(sel);
    }
  }
  if (document == before) return remove_backup();
  if (auto r = write_config_file(path, pretty_json(document)); !r) return r;
  QC_LOG_INFO(kCommands, "ZCode disconnected from Quorix Chat: {}", path.string());
  return remove_backup();
}

bool zed_is_running() {
  auto is_zed = [](std::string_view name) {
    std::string const lower = utils::ascii_lower(name);
    return lower == "zed" || lower == "zed.exe" || lower == "zed-editor";
  };
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string const entry = it->path().filename().string();
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pid_t const pid = static_cast<pid_t>(std::stol(entry));
    auto const stat = utils::read_proc_stat(pid);
    // A process that has ended (and not been reaped yet) no longer holds Zed's files.
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    if (is_zed(stat->comm)) return true;
    if (auto name = utils::process_name(pid); name && is_zed(*name)) return true;
  }
  return false;
}

bool zed_wants_foreground(fs::path const& candidate) {
  std::string const name = utils::ascii_lower(candidate.filename().string());
  std::string const folder = utils::ascii_lower(candidate.parent_path().filename().string());
  if (name == "zed-editor") return false;
  if ((name == "zed" || name == "zed.exe") && candidate.has_parent_path() && folder != "bin") return false;
  return true;
}

tl::expected<void, std::string> launch_zed(AgentEnvironment const& env, std::optional<std::string> const& api_key,
                                           std::optional<std::string> const& path) {
  // 1. Zed reads the key when it starts: a running Zed would keep the old one.
  if (zed_is_running())
    return tl::make_unexpected(std::string(
        "Quit Zed, then connect again to apply the current Quorix Chat API key. Save any unsaved work before "
        "quitting."));
  // 2. The home folder.
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // 3. The candidates, each once.
  std::vector<fs::path> candidates;
  auto add = [&](fs::path p) {
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(std::move(p));
  };
  if (path && !path->empty() && is_present_file(fs::path(*path))) add(fs::path(*path));
  add(fs::path("zed"));
  for (auto const& list : {zed_exe_in_dir(env, *home), zed_exe_in_install_dir(env, *home)})
    for (auto const& p : list)
      if (is_present_file(p)) add(p);
  // 4. The first that starts.
  std::string const key = api_key && !api_key->empty() ? *api_key : std::string("quorix");
  for (auto const& candidate : candidates) {
    utils::SpawnOptions options = script_launch_command(env, candidate);
    if (zed_wants_foreground(candidate)) options.argv.emplace_back("--foreground");
    options.env.emplace_back("QUORIX_CHAT_API_KEY", key);
    if (spawn_with_agent_path(env, std::move(options))) {
      QC_LOG_INFO(kCommands, "Launched Zed via {}", candidate.string());
      return {};
    }
  }
  // 5. Nothing started.
  return tl::make_unexpected(std::string("Could not launch Zed. Is it installed and on your PATH?"));
}

nlohmann::ordered_json zcode_app_status_json(ZcodeAppStatus const& status) {
  nlohmann::ordered_json out;
  out["installed"] = status.installed;
  out["launched"] = status.launched;
  return out;
}

ZcodeAppStatus launch_zcode(AgentEnvironment const& env, std::optional<std::string> const& path) {
  std::optional<fs::path> executable;
  if (path && !path->empty() && is_present_file(fs::path(*path)))
    executable = fs::path(*path);
  else
    executable = find_agent_binary(env, "zcode");
  if (!executable) return {};
  utils::SpawnOptions options = script_launch_command(env, *executable);
  options.clear_env = true;
  options.env = env.process().variables();
  if (auto started = utils::spawn_detached(options); !started) {
    QC_LOG_WARN(kCommands, "Could not launch ZCode: {}", started.error().message);
    return {true, false};
  }
  QC_LOG_INFO(kCommands, "Launched ZCode");
  return {true, true};
}

}  // namespace qc::agents

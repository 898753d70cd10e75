/*
 * Works out which agents are already set up to use this application, from their configuration
 * files and the user's stored environment variables. detect_configured_agents calls search, which
 * resolves the common paths and the server address once into a Search object and then runs its
 * configured() for each id in kDetectedAgentOrder, so results come out in that order. The file
 * checks mostly read through read_detection_text or read_detection_json, where a missing, blank or
 * unparsable file simply means no match. An exception in one check costs only that agent, while
 * one outside the checks empties the whole result.
 */
#include "core/system/agents/agent_config_detection.h"

#include "core/system/agents/claude_config.h"
#include "core/system/agents/cline_droid_copilot.h"
#include "core/system/agents/codex_config.h"
#include "core/system/agents/dsh_config.h"
#include "core/system/agents/hermes_config.h"
#include "core/system/agents/local_api.h"
#include "core/system/agents/openclaw_config.h"
#include "core/system/agents/opencode_family.h"
#include "core/system/agents/zed_zcode.h"
#include "utils/json5.h"
#include "utils/log.h"
#include "utils/text.h"

#include <algorithm>
#include <exception>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// Follows `keys` through objects only.
template <class J>
J const* at_keys(J const& doc, std::initializer_list<char const*> keys) {
  // The result points into doc, so doc must outlive it. An empty key list gives doc itself.
  J const* current = &doc;
  for (char const* key : keys) {
    // Stops at an array or a plain value on the way, so a file of an unexpected shape counts as a
    // missing key.
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

bool object_at(std::optional<Json> const& doc, std::initializer_list<char const*> keys) {
  if (!doc) return false;
  Json const* v = at_keys(*doc, keys);
  // Only the type matters: an empty object at the path counts, whereas null or a string there does
  // not.
  return v != nullptr && v->is_object();
}

// An array at `keys` with an element whose `field` is the string `value`.
bool array_has(std::optional<Json> const& doc, std::initializer_list<char const*> keys, char const* field,
               std::string_view value) {
  if (!doc) return false;
  Json const* list = at_keys(*doc, keys);
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](Json const& e) {
    if (!e.is_object()) return false;
    auto it = e.find(field);
    // The type is tested before get_ref, which throws when the element holds something other than
    // a string.
    return it != e.end() && it->is_string() && it->get_ref<std::string const&>() == value;
  });
}

std::optional<std::string> string_at(std::optional<Json> const& doc, std::initializer_list<char const*> keys) {
  if (!doc) return std::nullopt;
  Json const* v = at_keys(*doc, keys);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Json> family_json(fs::path const& path, bool jsonc) {
  auto read = read_family_json(path, jsonc);
  // The result has two layers, the read itself and the document inside it; if either is empty, the
  // caller sees no document.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// What every check is given: resolved once per call.
struct Search {
  // Held by reference, so a Search must not outlive the environment it was given; search() keeps
  // it as a local.
  AgentEnvironment const& env;
  std::uint16_t port;
  fs::path home;
  fs::path claude_settings;
  std::pair<fs::path, fs::path> openclaude;
  LocalServerAddress server;
  // Stays empty when the family paths cannot be resolved; family_agent() and pi() then answer
  // false and the other checks still run.
  std::optional<OpencodeFamilyPaths> family;

  [[nodiscard]] bool stored_var_is_local_network(std::string_view name) const {
    auto v = stored_user_var(env, name);
    return v && is_local_network_url(*v, port);
  }
  [[nodiscard]] bool stored_var_trimmed_is(std::string_view name, std::string_view expected) const {
    auto v = stored_user_var(env, name);
    // stored_user_var returns the text untrimmed, so the spaces are removed here: " openai "
    // matches "openai". The comparison is case-sensitive.
    return v && utils::trim_whitespace(*v) == expected;
  }

  // The pointer to member picks which agent's target to inspect, so kilo, opencode and mimo share
  // one check. The main configuration is tried first, and a provider entry in any of the other
  // paths is enough as well.
  [[nodiscard]] bool family_agent(FamilyConfigTarget OpencodeFamilyPaths::*member) const {
    if (!family) return false;
    FamilyConfigTarget const& target = (*family).*member;
    if (object_at(family_json(target.config_path, true), {"provider", "quorix"})) return true;
    return std::any_of(target.other_paths.begin(), target.other_paths.end(), [](fs::path const& p) {
      return object_at(family_json(p, true), {"provider", "quorix"});
    });
  }

  [[nodiscard]] bool claude_code() const {
    // A settings file that names a different URL does not settle the matter: the stored variable
    // is still consulted, and either one can make the agent count as configured.
    if (auto url = string_at(read_detection_json(claude_settings), {"env", "ANTHROPIC_BASE_URL"}))
      if (is_local_server_url(server, *url)) return true;
    auto v = stored_user_var(env, "ANTHROPIC_BASE_URL");
    return v && is_local_server_url(server, *v);
  }

  [[nodiscard]] bool pi() const {
    if (!family) return false;
    // Unlike the family configurations above, this file is read with jsonc off and its key is the
    // plural "providers".
    return object_at(family_json(family->pi_dir / "models.json", false), {"providers", "quorix"});
  }

  [[nodiscard]] bool codex() const {
    auto dir = codex_dir(env);
    fs::path const folder = dir ? *dir : home / ".codex";
    // The prefix must stand at the very start of the profile text. A profile without it does not
    // end the check, because config.toml is searched next.
    if (auto profile = read_config_text(folder / std::string(kCodexProfileFile)); profile && *profile)
      if ((*profile)->starts_with(kCodexProfilePrefix)) return true;
    auto text = read_detection_text(folder / "config.toml");
    return text && codex_toml_has_our_provider(*text);
  }

  [[nodiscard]] bool openclaude_agent() const {
    // The first path holds a list of profiles searched by id; the second holds a single profile,
    // which is judged against the server address.
    if (array_has(read_detection_json(openclaude.first), {"providerProfiles"}, "id", kOpenclaudeProfileId)) return true;
    auto profile = read_detection_json(openclaude.second);
    return profile && openclaude_profile_is_ours(*profile, server);
  }

  [[nodiscard]] bool dsh() const {
    auto dir = dsh_home_dir(env);
    if (!dir) return false;
    // Two places can hold the provider. The profile is tried first, as a YAML list of patches, and
    // settings.yaml is read when that gives no match, including when the profile is missing or is
    // not a list.
    if (auto text = read_detection_text(dsh_profile_path(*dir))) {
      if (auto list = yaml_to_json(*text); list && list->is_array()) {
        std::vector<DshPatch> patches;
        // find_dsh_patch works on DshPatch records, so each list item is wrapped in one; only its
        // value is read afterwards.
        for (auto const& item : *list) patches.push_back(DshPatch{item, std::nullopt, {}, false});
        if (auto i = find_dsh_patch(patches, "llm-pi-ai", "@deepseek-ai/dsh-llm-pi-ai")) {
          OrderedJson const* quorix = at_keys(patches[*i].value, {"config", "providers", "quorix"});
          if (quorix != nullptr && quorix->is_object()) return true;
        }
      }
    }
    // Here the provider sits at llm-pi-ai.providers.quorix, without the "config" level that a
    // patch has.
    auto text = read_detection_text(*dir / "settings.yaml");
    if (!text) return false;
    auto doc = yaml_to_json(*text);
    if (!doc) return false;
    OrderedJson const* quorix = at_keys(*doc, {"llm-pi-ai", "providers", "quorix"});
    return quorix != nullptr && quorix->is_object();
  }

  [[nodiscard]] bool zed() const {
    auto dir = zed_settings_dir(env);
    // The test of dir comes first because *dir may be used only when a folder was found.
    return dir && object_at(read_detection_json(*dir / "settings.json"),
                            {"language_models", "openai_compatible", "Quorix Chat"});
  }

  [[nodiscard]] bool zcode() const {
    auto dir = zcode_data_dir(env);
    return dir && array_has(read_detection_json(*dir / "provider_config.json"),
                            {"config", "providerConfigRules", "providerRules"}, "providerId", "quorix-chat");
  }

  [[nodiscard]] bool droid() const {
    return array_has(read_detection_json(droid_settings_path(home)), {"customModels"}, "displayName", "Quorix Chat");
  }

  [[nodiscard]] bool copilot() const {
    auto path = copilot_providers_path(env);
    // Without a resolved path the default file under the home folder is used. If the provider is
    // not listed there, the stored base URL can still decide.
    fs::path const file = path ? *path : home / ".copilot" / "providers.json";
    if (array_has(read_detection_json(file), {"providers"}, "name", "quorix-chat")) return true;
    return stored_var_is_local_network("COPILOT_PROVIDER_BASE_URL");
  }

  [[nodiscard]] bool goose() const {
    // Both variables are required: the provider choice alone does not show where requests go, and
    // the host alone does not show that the openai provider is selected.
    return stored_var_trimmed_is("GOOSE_PROVIDER", "openai") && stored_var_is_local_network("OPENAI_HOST");
  }

  [[nodiscard]] bool quorix_agent() const {
    auto dir = quorix_agent_state_dir(env);
    return dir && array_has(read_detection_json(*dir / "config.json"), {"llm", "providers"}, "id", "quorix-chat");
  }

  [[nodiscard]] bool hermes() const {
    auto dir = hermes_config_dir(env);
    if (!dir) return false;
    auto text = read_detection_text(*dir / "config.yaml");
    if (!text) return false;
    auto const split = split_custom_providers(*text);
    // A file without a custom provider section has found false and never reaches the entry test.
    return split.found && std::any_of(split.entries.begin(), split.entries.end(), is_our_provider_entry);
  }

  [[nodiscard]] bool openclaw() const {
    return object_at(read_detection_json(openclaw_config_path(env, home)), {"models", "providers", "quorix"});
  }

  // Maps an id to its check. An id that is in kDetectedAgentOrder but has no branch here is
  // silently reported as not configured, so a new agent needs both.
  [[nodiscard]] bool configured(std::string_view id) const {
    if (id == "kilo") return family_agent(&OpencodeFamilyPaths::kilo);
    if (id == "opencode") return family_agent(&OpencodeFamilyPaths::opencode);
    if (id == "mimo") return family_agent(&OpencodeFamilyPaths::mimo);
    if (id == "claude-code") return claude_code();
    if (id == "pi") return pi();
    if (id == "codex") return codex();
    if (id == "openclaude") return openclaude_agent();
    if (id == "dsh") return dsh();
    if (id == "zed") return zed();
    if (id == "zcode") return zcode();
    if (id == "droid") return droid();
    if (id == "copilot") return copilot();
    if (id == "openhands") return stored_var_is_local_network("LLM_BASE_URL");
    if (id == "poolside") return stored_var_is_local_network("POOLSIDE_STANDALONE_BASE_URL");
    if (id == "goose") return goose();
    if (id == "muse") return stored_var_trimmed_is("META_API_KEY", "quorix");
    if (id == "quorix-agent") return quorix_agent();
    if (id == "hermes") return hermes();
    if (id == "openclaw") return openclaw();
    return false;
  }
};

std::vector<std::string> search(AgentEnvironment const& env, std::uint16_t port) {
  auto home = user_home_dir(env);
  auto openclaude = openclaude_config_paths(env);
  auto claude = claude_settings_path(env);
  // These three paths are required for the whole search: if one is missing, the answer is empty
  // even for agents that would not have used it.
  if (!home || !openclaude || !claude) return {};
  // Aggregate initialisation fills the fields by position, so this list must follow the order in
  // which Search declares them.
  Search checks{env, port, *home, *claude, *openclaude, local_server_address(env.settings()), std::nullopt};
  // Unlike the paths above, missing family paths are tolerated and leave checks.family empty.
  if (auto family = opencode_family_config_path(env)) checks.family = std::move(*family);

  std::vector<std::string> ids;
  for (std::string_view id : kDetectedAgentOrder) {
    bool found = false;
    // The try sits inside the loop so that the remaining agents are still checked after one
    // throws.
    try {
      found = checks.configured(id);
    } catch (std::exception const&) {
      found = false;  // a fault reading one agent's files leaves that agent unconfigured
    }
    if (found) ids.emplace_back(id);
  }
  return ids;
}

}  // namespace

std::optional<std::string> read_detection_text(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text || !*text) return std::nullopt;
  // Trimming serves only to recognise blank text; the caller receives the text as it was read.
  if (utils::trim_whitespace(**text).empty()) return std::nullopt;
  return std::move(**text);
}

std::optional<Json> read_detection_json(fs::path const& path) {
  auto text = read_detection_text(path);
  if (!text) return std::nullopt;
  // body is a view into text, so text has to stay alive and unmodified until both parsers are
  // done.
  std::string_view const body = strip_bom(*text);
  if (auto strict = parse_json_text(body)) return std::move(*strict);
  // Reached when strict parsing fails, for example on comments or trailing commas, which JSON5
  // allows.
  if (auto relaxed = utils::parse_json5(body)) return std::move(*relaxed);
  return std::nullopt;
}

std::optional<std::string> stored_user_var(AgentEnvironment const& env, std::string_view name) {
  // Asks the store for the User scope. A variable that is unreadable, unset or blank gives
  // nullopt, so callers need not tell these apart.
  auto read = env.store().read(platform::EnvScope::User, name);
  if (!read || !*read) return std::nullopt;
  if (utils::trim_whitespace(**read).empty()) return std::nullopt;
  return std::move(**read);
}

bool codex_toml_has_our_provider(std::string_view text) {
  std::size_t pos = 0;
  // With <= the position may equal the size, where substr still gives an empty line. Empty text
  // therefore makes one pass, then pos becomes 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // The whole trimmed line must equal the header, so "  [model_providers.quorix]" matches and
    // "[model_providers.quorix.extra]" does not.
    if (utils::trim_whitespace(text.substr(pos, end - pos)) == "[model_providers.quorix]") return true;
    pos = end + 1;
  }
  return false;
}

std::string debug_id_list(std::vector<std::string> const& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : ids[i]) {
      // Only quotes and backslashes are escaped. The ids pi and codex come out as ["pi", "codex"],
      // and an empty list as [].
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> detect_configured_agents(AgentEnvironment const& env, std::uint16_t port) {
  std::vector<std::string> ids;
  try {
    ids = search(env, port);
  } catch (std::exception const&) {
    ids.clear();  // the search never fails: a fault outside the checks finds nothing
  }
  // Logged on every call, even when nothing was found or the search threw.
  QC_LOG_DEBUG(kLogTargetDetection, "Agents already configured for Quorix Chat: {}", debug_id_list(ids));
  return ids;
}

}  // namespace qc::agents

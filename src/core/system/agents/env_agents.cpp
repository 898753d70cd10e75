/*
 * Removes settings that earlier releases left for agents in shell files and in the stored user
 * environment, and sets no new ones. Goose goes through configure_goose, which strips marked
 * blocks from the shell files and then deletes stored variables. The agents in the table go
 * through configure_env_agent, which deletes their stored variables as a set. Variables are
 * deleted only after their stored values show that this program set them. A failed Goose cleanup
 * is returned to the caller, while configure_env_agent logs a failure and still succeeds.
 */
#include "core/system/agents/env_agents.h"

#include "core/system/agents/local_api.h"
#include "core/system/agents/log_target.h"
#include "utils/log.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kGooseShellFiles{".zshenv", ".bashrc", ".bash_profile"};
// Serves twice: to recognise assignments inside a marked block, and as the list of stored
// variables that may be removed.
constexpr std::array<std::string_view, 5> kGooseVariables{"GOOSE_PROVIDER", "GOOSE_MODEL", "OPENAI_HOST",
                                                          "OPENAI_BASE_PATH", "OPENAI_API_KEY"};

bool is_goose_variable(std::string_view name) {
  for (auto v : kGooseVariables)
    if (v == name) return true;
  return false;
}

// A line between two markers that an earlier release wrote: blank, or an assignment of one of
// the Goose variables with an optional "export ".
bool is_goose_block_line(std::string_view line) {
  if (utils::trim_whitespace(line).empty()) return true;
  std::size_t i = 0;
  while (i < line.size() &&
         (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
    ++i;
  std::string_view rest = line.substr(i);
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  std::size_t const eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  // `export GOOSE_MODEL=x` gives the name GOOSE_MODEL and matches; `export PATH=x` does not, so a
  // foreign line inside a block is kept.
  return is_goose_variable(utils::trim_whitespace(rest.substr(0, eq)));
}

// A stored user variable as stored (not expanded); blank counts as absent.
std::optional<std::string> stored_user_var(AgentEnvironment const& env, std::string_view name) {
  // A failed read also counts as absent, which leads the callers here to leave the variable alone.
  auto v = env.store().read(platform::EnvScope::User, name);
  if (!v || !*v || utils::trim_whitespace(**v).empty()) return std::nullopt;
  return **v;
}

// A stored user variable with %NAME% expanded from the program's environment, trimmed.
std::optional<std::string> stored_user_var_expanded(AgentEnvironment const& env, std::string_view name) {
  auto v = env.store().read(platform::EnvScope::User, name);
  if (!v || !*v) return std::nullopt;
  // Expansion comes before trimming, so a reference that expands to nothing but blanks counts as
  // absent.
  std::string const expanded = expand_stored_value(**v, [&](std::string_view n) { return env.process().get(n); });
  std::string trimmed(utils::trim_whitespace(expanded));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string quoted_list(std::vector<std::string> const& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// `variables` is the full set that gets deleted, while `base_url_var` and `key_var` are the ones
// examined to decide whether the set is ours. Without a base URL variable the key alone decides.
struct EnvAgent {
  std::string_view id;
  std::string_view display;
  std::vector<std::string_view> variables;
  std::optional<std::string_view> base_url_var;
  std::string_view key_var;
};

std::vector<EnvAgent> const& env_agents() {
  // Static, so the pointers and views that callers take from the table stay valid.
  static std::vector<EnvAgent> const table{
      {"openhands", "OpenHands", {"LLM_MODEL", "LLM_BASE_URL", "LLM_API_KEY"}, "LLM_BASE_URL", "LLM_API_KEY"},
      {"poolside",
       "Poolside",
       {"POOLSIDE_STANDALONE_BASE_URL", "POOLSIDE_API_KEY", "POOLSIDE_STANDALONE_MODEL"},
       "POOLSIDE_STANDALONE_BASE_URL",
       "POOLSIDE_API_KEY"},
      {"muse", "Muse Code", {"META_API_KEY"}, std::nullopt, "META_API_KEY"},
  };
  return table;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns nothing when no marker is found, which lets the caller leave the file unwritten.
std::optional<std::string> without_goose_block(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t const nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The piece after the last line feed is kept even when empty, so joining the lines restores
      // a final line feed.
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::size_t> markers;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(kGooseLegacyMarker)) markers.push_back(i);
  if (markers.empty()) return std::nullopt;
  std::vector<bool> keep(lines.size(), true);
  for (auto m : markers) keep[m] = false;
  for (std::size_t p = 0; p + 1 < markers.size(); p += 2)
    for (std::size_t i = markers[p] + 1; i < markers[p + 1]; ++i)
      if (is_goose_block_line(lines[i])) keep[i] = false;
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) continue;
    // The flag is needed because the first kept line may be empty; testing `out` for emptiness
    // would lose its line feed.
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  return out;
}

// Shell files come first, so a failed write returns before any variable is touched; files already
// rewritten stay that way.
tl::expected<void, std::string> clear_legacy_goose_settings(AgentEnvironment& env,
                                                            std::optional<std::string> const& key) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  std::vector<fs::path> cleaned;
  for (auto name : kGooseShellFiles) {
    fs::path const path = *home / std::string(name);
    auto text = read_config_text(path);
    // A file that cannot be read, or has no text to give, is skipped and does not fail the
    // cleanup.
    if (!text || !*text) continue;
    auto kept = without_goose_block(**text);
    if (!kept) continue;
    // Replaced whole through a link's target, keeping the file's mode.
    if (auto w = write_config_file(path, *kept); !w) return w;
    cleaned.push_back(path);
  }
  for (auto const& path : cleaned)
    QC_LOG_INFO(kLogTargetGoose, "Removed the Goose block an earlier release wrote to {}", path.string());

  std::uint16_t const port = read_local_api_server_state(env.settings()).port;
  auto const provider = stored_user_var(env, "GOOSE_PROVIDER");
  auto const base_path = stored_user_var(env, "OPENAI_BASE_PATH");
  auto const host = stored_user_var(env, "OPENAI_HOST");
  // All three values must match what this program would have set: the provider, the path and a
  // host that is_local_network_url accepts for the current port. If one differs, the whole set is
  // taken as the user's own and nothing is removed.
  if (!provider || utils::trim_whitespace(*provider) != "openai") return {};
  if (!base_path || utils::trim_whitespace(*base_path) != "v1/chat/completions") return {};
  if (!host || !is_local_network_url(*host, port)) return {};

  std::vector<std::string> selected;
  for (auto name : kGooseVariables) {
    auto value = stored_user_var(env, name);
    if (!value) continue;
    // The key needs its own proof, since the user may have stored a different one. It goes only if
    // it is the literal "quorix" or equals the key passed in; a missing or empty `key` matches
    // nothing.
    if (name == "OPENAI_API_KEY" && *value != "quorix" && !(key && !key->empty() && *value == *key)) continue;
    selected.emplace_back(name);
  }
  if (selected.empty()) return {};
  // The store is cleared before the process environment. On a failure the function returns with
  // the process variables unchanged, though names handled earlier are already gone from the store.
  for (auto const& name : selected)
    if (auto r = env.store().remove_user(name); !r)
      return tl::make_unexpected("Could not remove the Goose variables an earlier Quorix Chat set: " + r.error());
  for (auto const& name : selected) env.process().remove(name);
  QC_LOG_INFO(kLogTargetGoose, "Removed the Goose user variables an earlier release set: {}", quoted_list(selected));
  return {};
}

// The URL and model are just logged; the cleanup is the whole effect, and its failure skips the
// log line.
tl::expected<void, std::string> configure_goose(AgentEnvironment& env, ConfigureArgs const& args) {
  if (auto r = clear_legacy_goose_settings(env, args.api_key); !r) return r;
  QC_LOG_INFO(kCommands, "Goose configured: host={}, model={}", utils::scrub(args.api_url), args.model.value_or(""));
  return {};
}

// An unknown id, or values that are not recognised as ours, count as success with nothing removed.
// The process environment is left as it is.
tl::expected<void, std::string> clear_saved_agent_env(AgentEnvironment& env, std::string_view agent_id,
                                                      std::optional<std::string> const& api_url,
                                                      std::optional<std::string> const& api_key) {
  EnvAgent const* agent = nullptr;
  for (auto const& a : env_agents())
    if (a.id == agent_id) agent = &a;
  if (agent == nullptr) return {};
  auto const saved_key = stored_user_var_expanded(env, agent->key_var);
  bool ours = saved_key && *saved_key == "quorix";
  // The saved key is compared with `api_key` only when `api_url` is given as well, and an empty
  // key proves nothing.
  if (!ours && api_url && api_key && !api_key->empty() && saved_key && *saved_key == *api_key) ours = true;
  if (!ours && agent->base_url_var && api_url) {
    if (auto saved = stored_user_var_expanded(env, *agent->base_url_var)) {
      std::string_view const s = without_trailing_slashes(*saved);
      std::string_view const url = without_trailing_slashes(*api_url);
      // Also accepts a base saved without the version suffix: `base/v1/` is cut to `base/v1`, and
      // dropping three more characters gives `base`, which matches a saved `base/`. The reverse, a
      // saved `base/v1` against `base`, does not match.
      ours = s == url || (url.ends_with("/v1") && s == url.substr(0, url.size() - 3));
    }
  }
  if (!ours) return {};
  std::vector<std::string> names;
  for (auto v : agent->variables) names.emplace_back(v);
  std::string const joined = fmt::format("{}", fmt::join(names, ", "));
  // One match above is enough to remove every variable of the agent, the model included. The first
  // failure stops the loop, and its message names the whole set.
  for (auto const& name : names)
    if (auto r = env.store().remove_user(name); !r)
      return tl::make_unexpected(fmt::format("Failed to clear {}: {}", joined, r.error()));
  QC_LOG_INFO(kCommands, "Removed {} from the user environment", joined);
  return {};
}

// Cleanup is best effort: a failure becomes a warning, and the connection is logged either way.
void remove_saved_agent_env(AgentEnvironment& env, std::string_view agent_id, std::string_view display_name,
                            std::string const& api_url, std::optional<std::string> const& api_key) {
  if (auto r = clear_saved_agent_env(env, agent_id, api_url, api_key); !r)
    QC_LOG_WARN(kCommands, "Could not remove the environment an older release saved for {}: {}", display_name,
                r.error());
  QC_LOG_INFO(kCommands, "{} connected: base_url={}, environment passed at launch", display_name,
              utils::scrub(api_url));
}

// Has no error path of its own, and an id missing from the table does nothing.
tl::expected<void, std::string> configure_env_agent(AgentEnvironment& env, std::string_view agent_id,
                                                    ConfigureArgs const& args) {
  for (auto const& a : env_agents())
    if (a.id == agent_id) remove_saved_agent_env(env, a.id, a.display, args.api_url, args.api_key);
  return {};
}

}  // namespace qc::agents

/*
 * Searches the agent path for programs, runs short-lived children under a time limit, and
 * remembers npm's global prefix for the process. `npm_global_prefix` joins the three: it finds npm
 * on the path, runs it with that same path, and keeps what it printed in a cache guarded by a
 * mutex. `discard_npm_global_prefix` empties the cache, so it has to follow whatever may change
 * the answer.
 */
#include "core/system/agents/agent_probe.h"

#include "utils/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// `stat` follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders usually carry the execute bit too.
bool is_executable_file(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct NpmPrefixCache {
  std::mutex mutex;
  // Kept apart from `prefix`, since an empty prefix is a valid remembered answer.
  bool known = false;
  std::optional<fs::path> prefix;
};

NpmPrefixCache& npm_prefix_cache() {
  static NpmPrefixCache cache;
  return cache;
}

}  // namespace

std::optional<fs::path> find_on_agent_path(AgentEnvironment const& env, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::optional<std::string> path_list = agent_search_path(env);
  if (!path_list) path_list = env.process().get("PATH");
  if (!path_list) return std::nullopt;
  // Walks the list entry by entry. For `rel:/a:/b`, `rel` is skipped, then `/a` and `/b` are
  // tried; at the last entry `colon` is npos, so `substr` takes the rest and the loop ends.
  std::string_view rest = *path_list;
  while (true) {
    std::size_t const colon = rest.find(':');
    std::string_view const dir = rest.substr(0, colon);
    // An empty entry would mean the working folder, which is never searched.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool tool_on_path(AgentEnvironment const& env, std::string_view name) {
  return find_on_agent_path(env, name).has_value();
}

std::optional<TimedOutput> run_with_timeout(utils::SpawnOptions options, std::chrono::seconds timeout) {
  options.stdin_mode = utils::Stdio::Null;
  options.group = utils::ProcessGroup::NewSession;
  auto run = utils::run_capture_with(std::move(options), std::chrono::milliseconds(timeout));
  if (!run || run->timed_out || !run->status.code) return std::nullopt;
  return TimedOutput{*run->status.code, std::move(run->stdout_bytes)};
}

std::optional<fs::path> npm_global_prefix(AgentEnvironment const& env) {
  NpmPrefixCache& cache = npm_prefix_cache();
  // Held while npm runs, so callers arriving meanwhile wait for that one answer, up to the time
  // limit, and do not start npm again.
  std::lock_guard lock(cache.mutex);
  if (cache.known) return cache.prefix;
  std::optional<fs::path> prefix;
  if (auto npm = find_on_agent_path(env, "npm")) {
    utils::SpawnOptions options;
    options.argv = {npm->string(), "prefix", "-g"};
    set_agent_path_env(env, options);
    if (auto out = run_with_timeout(std::move(options), std::chrono::seconds(5)); out && out->exit_code == 0) {
      std::string const text = utils::to_utf8_lossy(out->stdout_bytes);
      std::string_view rest = text;
      while (!rest.empty()) {
        std::size_t const nl = rest.find('\n');
        std::string_view const line = utils::trim_whitespace(rest.substr(0, nl));
        if (!line.empty()) {
          prefix = fs::path(std::string(line));
          break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  cache.known = true;
  cache.prefix = prefix;
  return prefix;
}

void discard_npm_global_prefix() {
  NpmPrefixCache& cache = npm_prefix_cache();
  std::lock_guard lock(cache.mutex);
  cache.known = false;
  cache.prefix.reset();
}

}  // namespace qc::agents

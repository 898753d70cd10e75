/*
 * Builds the list of MCP tools for a turn in two stages. build_mcp_catalog runs one listing per
 * server in parallel and gathers the successful answers in table order; assemble_mcp_catalog then
 * turns them into entries by a fixed sequence of filtering, naming, cutting, sorting, capping and
 * de-duplicating. Each listing shares a small locked state with a detached thread, so a stuck
 * server costs the caller no more than the time limit. make_mcp_registry wraps a non-empty result
 * for calling.
 */
#include "core/agent/prompt/mcp_catalog.h"

#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace qc::agent::prompt {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The shared state of one listing: a listing that overruns the limit keeps it alive on its own
// thread after the caller has moved on.
struct ListingState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  tl::expected<std::vector<McpListedTool>, std::string> result = tl::make_unexpected(std::string());
};

}  // namespace

std::string sanitize_server_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t const start = pos;
    char32_t const c = utils::decode_utf8(name, pos);
    // The byte at start is the whole character only when the decoded value is below 0x80; testing
    // the byte alone could mistake part of a longer sequence. In "My Server (v2)" the space and
    // "(" share one "-", and the "-" from ")" is popped after the loop.
    if (c < 0x80 && is_name_char(name[start])) {
      out += name[start];
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "server";
  return out;
}

// The pointers refer into `table`, which must outlive the result and keep its elements in place.
std::vector<McpServerHandle const*> next_mcp_servers_except_exa(std::span<McpServerHandle const> table) {
  std::vector<McpServerHandle const*> out;
  for (auto const& server : table)
    if (server.name != "exa") out.push_back(&server);
  return out;
}

std::optional<std::vector<McpListedTool>> list_agent_mcp_server_tools(McpServerHandle const& server,
                                                                      std::chrono::seconds time_limit) {
  auto state = std::make_shared<ListingState>();
  std::stop_source stop;
  // The listing function is copied into the thread because `server` may be gone by the time an
  // overrunning listing returns.
  std::thread([state, list = server.list_tools, token = stop.get_token()] {
    auto result = list(token);
    // The lock is taken only after the listing has returned; holding it during the call would keep
    // the waiting caller from timing out.
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers spurious wake-ups and a listing that finished before the wait began.
  if (!state->done_cv.wait_for(lock, time_limit, [&] { return state->done; })) {
    // Released first because stop callbacks run inside request_stop on this thread, and the
    // listing thread needs the mutex to store its late result.
    lock.unlock();
    stop.request_stop();
    QC_LOG_WARN(kMcpToolsLogTarget, "Agent MCP catalog: server {} tool listing timed out after {}s", server.name,
                time_limit.count());
    return std::nullopt;
  }
  if (!state->result) {
    QC_LOG_WARN(kMcpToolsLogTarget, "Agent MCP catalog: server {} failed to list tools: {}", server.name,
                state->result.error());
    return std::nullopt;
  }
  return std::move(*state->result);
}

McpCatalog assemble_mcp_catalog(std::span<McpServerListing const> listings,
                                std::span<std::string const> disabled_mcp_tools) {
  std::set<std::string, std::less<>> const disabled(disabled_mcp_tools.begin(), disabled_mcp_tools.end());
  std::vector<McpCatalogEntry> entries;
  for (auto const& listing : listings) {
    std::string const server = sanitize_server_name(listing.server);
    for (auto const& tool : listing.tools) {
      // The key uses the server's configured name, so "my server::search" does not disable the
      // same tool of "my.server", though both are sanitized to "my-server".
      if (disabled.contains(fmt::format("{}::{}", listing.server, tool.name))) continue;
      std::string name = fmt::format("mcp.{}.{}", server, tool.name);
      if (utils::count_code_points(name) > kMaxMcpToolNameChars)
        name = std::string(utils::cut_code_points(name, kMaxMcpToolNameChars));
      // The entry keeps the configured server name and the uncut tool name, since a call is
      // addressed with those and not with the agent-side name.
      entries.push_back({std::move(name), listing.server, tool.name, tool.description,
                         tool.input_schema.is_object() ? tool.input_schema : nlohmann::ordered_json::object(),
                         tool.read_only_hint.value_or(false)});
    }
  }
  // Stability decides who gets a suffix: of two equal names, the one listed first keeps the plain
  // form.
  std::stable_sort(entries.begin(), entries.end(),
                   [](McpCatalogEntry const& a, McpCatalogEntry const& b) { return a.name < b.name; });
  McpCatalog catalog;
  if (entries.size() > kMaxMcpCatalogEntries) {
    catalog.omitted_count = entries.size() - kMaxMcpCatalogEntries;
    entries.resize(kMaxMcpCatalogEntries);
  }
  std::set<std::string> used;
  // Suffixed names join `used` too, so the sorted names "a", "a", "a-2" become "a", "a-2",
  // "a-2-2".
  for (auto& entry : entries) {
    if (used.contains(entry.name)) {
      for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", entry.name, n);
        if (!used.contains(candidate)) {
          entry.name = std::move(candidate);
          break;
        }
      }
    }
    used.insert(entry.name);
  }
  catalog.entries = std::move(entries);
  return catalog;
}

McpCatalog build_mcp_catalog(std::span<McpServerHandle const> table, std::span<std::string const> disabled_mcp_tools,
                             std::chrono::seconds time_limit) {
  std::vector<McpServerHandle const*> const servers = next_mcp_servers_except_exa(table);
  // Sized before the threads start: each writes only its own slot, so no lock is needed and no
  // reallocation can move the slots.
  std::vector<std::optional<std::vector<McpListedTool>>> results(servers.size());
  {
    // The jthreads join at the end of this block, so `results` is complete before it is read
    // below. The waits overlap, so several slow servers take about one time limit together.
    std::vector<std::jthread> waits;
    waits.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
      waits.emplace_back([&, i] { results[i] = list_agent_mcp_server_tools(*servers[i], time_limit); });
  }
  std::vector<McpServerListing> listings;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (results[i]) listings.push_back({servers[i]->name, std::move(*results[i])});
  return assemble_mcp_catalog(listings, disabled_mcp_tools);
}

std::optional<McpToolRegistry> make_mcp_registry(McpCatalog catalog, state::AppState const& app,
                                                 McpServerLookup lookup) {
  if (catalog.entries.empty()) return std::nullopt;
  std::uint64_t const secs = app.mcp_tool_call_timeout_secs()->with([](std::uint64_t const& v) { return v; });
  return McpToolRegistry(std::move(catalog), secs, std::move(lookup));
}

}  // namespace qc::agent::prompt

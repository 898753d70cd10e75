/*
 * Turns the registry's state into JSON: one status per server and one combined tool list.
 * get_tools drives the path: it copies the running services, lists each one's tools on its own
 * thread and hands the outcomes to the registry, which says which of them still count. Only those
 * contribute tools, each reduced to a fixed shape. The statuses are collected after the outcomes
 * are recorded, then sent out through ctx.emit if it is set and returned together with the tools.
 */
#include "core/mcp/statuses.h"

#include "utils/log.h"

#include <fmt/format.h>

#include <future>
#include <set>

namespace qc::mcp {

// Merges the running names with those that have an error, and the error wins when a name is in
// both. Running {b, a} with an error for a gives a as "error" and b as "connected". The copies are
// taken one after the other, so a change in between may show in only one of them.
std::vector<McpServerStatus> collect_mcp_server_statuses(McpRegistry const& registry) {
  // Two copies, each under its own lock; std::set orders the names by their bytes.
  std::vector<std::string> const running = registry.running_names();
  auto const errors = registry.start_errors();
  std::set<std::string> names(running.begin(), running.end());
  for (auto const& [name, text] : errors) names.insert(name);
  std::vector<McpServerStatus> out;
  out.reserve(names.size());
  for (std::string const& name : names) {
    auto const it = errors.find(name);
    if (it != errors.end())
      out.push_back({name, "error", it->second});
    else
      out.push_back({name, "connected", std::nullopt});
  }
  return out;
}

nlohmann::ordered_json statuses_json(std::vector<McpServerStatus> const& statuses) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto const& s : statuses) {
    nlohmann::ordered_json record = {{"name", s.name}, {"status", s.status}};
    // The key is left out when there is no error, instead of being written as null.
    if (s.error) record["error"] = *s.error;
    out.push_back(std::move(record));
  }
  return out;
}

// These records have the same fields as those from tool_with_server. Their names and the server
// "exa" must agree with the filter in get_tools, or the hosted versions would be listed beside
// them.
nlohmann::ordered_json builtin_web_tool_definitions() {
  using OJ = nlohmann::ordered_json;
  OJ search_schema = {{"type", "object"},
                      {"properties",
                       {{"query", {{"type", "string"}, {"description", "Search query"}}},
                        {"numResults", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}}}},
                      {"required", {"query"}}};
  OJ fetch_schema = {{"type", "object"},
                     {"properties",
                      {{"urls",
                        {{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"minItems", 1},
                         {"description", "Webpage URLs to read"}}},
                       {"maxCharacters", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50000}}}}},
                     {"required", {"urls"}}};
  return OJ::array({
      {{"name", "web_search_exa"},
       {"description", "Web search"},
       {"inputSchema", std::move(search_schema)},
       {"server", "exa"},
       {"annotations", {{"readOnlyHint", true}}}},
      {{"name", "web_fetch_exa"},
       {"description", "Read webpages"},
       {"inputSchema", std::move(fetch_schema)},
       {"server", "exa"},
       {"annotations", {{"readOnlyHint", true}}}},
  });
}

// Gives each tool the same fields whatever the server sent. A wrong or missing name becomes "", a
// description null and a schema {}; {"name": 5} therefore yields all three defaults. Annotations
// appear only if the server sent an object.
nlohmann::ordered_json tool_with_server(Json const& tool, std::string const& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = tool.is_object() && tool.contains("name") && tool["name"].is_string() ? tool["name"] : Json("");
  // For a tool that is not an object, end() is only a placeholder; the is_object test ahead of
  // each use keeps it from being dereferenced.
  auto const description = tool.is_object() ? tool.find("description") : tool.end();
  out["description"] =
      tool.is_object() && description != tool.end() && description->is_string() ? *description : Json();
  auto const schema = tool.is_object() ? tool.find("inputSchema") : tool.end();
  // The schema passes through text because the source is a Json and the result an ordered_json.
  out["inputSchema"] = tool.is_object() && schema != tool.end() && schema->is_object()
                           ? nlohmann::ordered_json::parse(schema->dump())
                           : nlohmann::ordered_json::object();
  out["server"] = server;
  auto const annotations = tool.is_object() ? tool.find("annotations") : tool.end();
  if (tool.is_object() && annotations != tool.end() && annotations->is_object()) {
    nlohmann::ordered_json hints = nlohmann::ordered_json::object();
    // Only these five keys are copied, and only with the expected type. A hint given as "true" in
    // quotes is dropped, not converted.
    if (auto t = annotations->find("title"); t != annotations->end() && t->is_string()) hints["title"] = *t;
    for (char const* key : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      if (auto h = annotations->find(key); h != annotations->end() && h->is_boolean()) hints[key] = *h;
    out["annotations"] = std::move(hints);
  }
  return out;
}

tl::expected<std::vector<Json>, std::string> list_running_server_tools(std::string const& name,
                                                                       RunningMcpService const& service,
                                                                       std::chrono::seconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  auto listed = service.list_all_tools(deadline, {});
  // Success is tested before the clock, so a listing that arrives just past the deadline is still
  // used.
  if (listed) return listed;
  // A failure at or after the deadline is reported as a time-out, whatever its own text says. With
  // a limit of 30 s, an error after 2 s keeps the service's wording.
  if (std::chrono::steady_clock::now() >= deadline) {
    std::string text = fmt::format("Tool listing timed out after {}s", timeout.count());
    QC_LOG_WARN(kCommandsTarget, "MCP server {}: {}", name, text);
    return tl::make_unexpected(std::move(text));
  }
  std::string text = fmt::format("Failed to list tools: {}", listed.error());
  QC_LOG_WARN(kCommandsTarget, "MCP server {} {}", name, text);
  return tl::make_unexpected(std::move(text));
}

nlohmann::ordered_json get_tools(McpContext const& ctx, McpRegistry& registry, std::chrono::seconds timeout) {
  // The network work runs without any lock: one listing per server, all at once.
  std::vector<McpRegistry::ListingSnapshot> const snapshot = registry.listing_snapshot();
  std::vector<std::future<tl::expected<std::vector<Json>, std::string>>> pending;
  pending.reserve(snapshot.size());
  // The tasks hold references into snapshot, which is const and declared before the futures. A
  // future from std::async waits in its destructor, so no task outlives the copy even if an
  // exception leaves this function early.
  for (auto const& s : snapshot)
    pending.push_back(std::async(std::launch::async,
                                 [&s, timeout] { return list_running_server_tools(s.name, *s.service, timeout); }));
  std::vector<tl::expected<std::vector<Json>, std::string>> results;
  std::vector<std::optional<std::string>> errors;
  // Collected in snapshot order, so index i means the same server in snapshot, results, errors and
  // current. The wait is about that of the slowest server: 1, 2 and 5 s take about 5.
  for (auto& p : pending) {
    results.push_back(p.get());
    errors.push_back(results.back() ? std::nullopt : std::optional<std::string>(results.back().error()));
  }
  // A listing whose flag comes back false adds no tools, even if it succeeded.
  std::vector<bool> const current = registry.record_listing_results(snapshot, errors);
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < snapshot.size(); ++i)
    if (current[i] && results[i])
      for (Json const& tool : *results[i]) tools.push_back(tool_with_server(tool, snapshot[i].name));
  // The host's own web tools stand in for the hosted server's while its entry is untouched.
  if (is_untouched_builtin_exa(ctx, registry)) {
    // Only the two web tools of exa are taken out; its other tools stay. The built-in pair is
    // appended even if exa listed nothing or is not running.
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& t : tools)
      if (!(t["server"] == "exa" && (t["name"] == "web_search_exa" || t["name"] == "web_fetch_exa")))
        kept.push_back(std::move(t));
    for (auto& t : builtin_web_tool_definitions()) kept.push_back(std::move(t));
    tools = std::move(kept);
  }
  // Must follow record_listing_results, so that the statuses reflect what this round has just
  // recorded.
  nlohmann::ordered_json servers = statuses_json(collect_mcp_server_statuses(registry));
  if (ctx.emit) {
    // An exception from the emit callback is logged and the caller still gets its result. The
    // servers are copied through text here because the return below moves them away.
    try {
      ctx.emit("mcp-status-update", Json::parse(servers.dump()));
    } catch (std::exception const& e) {
      QC_LOG_ERROR(kCommandsTarget, "Failed to emit mcp-status-update event: {}", e.what());
    }
  }
  return {{"tools", std::move(tools)}, {"servers", std::move(servers)}};
}

}  // namespace qc::mcp

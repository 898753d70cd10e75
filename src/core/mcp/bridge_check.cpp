/*
 * Turns the answers of the bridge's tools into one yes or no. The stages run in order and the
 * first one that settles the matter ends the check. The snapshot is reached only when no "ping" is
 * listed, or when the ping call failed before its deadline with an error that does not point at
 * the bridge. is_bridge_unavailable, fed with the first text item or the call's error, tells a
 * lost bridge from an ordinary tool error.
 */
#include "core/mcp/bridge_check.h"

#include "core/mcp/mcp_config.h"
#include "core/mcp/running_table_internal.h"
#include "utils/log.h"

#include <algorithm>
#include <cctype>

namespace qc::mcp {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only the JSON boolean true counts; a missing member, 1 or "true" reads as no error.
bool is_error_result(Json const& result) {
  auto it = result.is_object() ? result.find("isError") : result.end();
  return result.is_object() && it != result.end() && *it == true;
}

}  // namespace

// The two parts of a pair may stand in any order and far apart, so "tab not found by the tool"
// matches as well as "Tool ping not found".
bool is_bridge_unavailable(std::string_view text) {
  std::string const t = lower(text);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  return has("not connected to bridge") || has("not responding to ping") || has("extension not connected") ||
         (has("browser") && has("not connected")) || (has("browser") && has("not responding")) ||
         (has("tool") && has("not found"));
}

std::optional<std::string> first_text_content(nlohmann::json const& result) {
  if (!result.is_object()) return std::nullopt;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return std::nullopt;
  Json const& first = content->front();
  // Only the first item is looked at, even when a later one holds text. The object test comes
  // first because value() throws on other kinds; a missing "type" becomes null and so differs from
  // "text".
  if (!first.is_object() || first.value("type", Json()) != "text") return std::nullopt;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

bool check_velmo_browser_extension_connected(McpRegistry const& registry, BridgeCheckTimeouts const& timeouts) {
  // 1. The table stays held to the end of the check.
  detail::HeldTable const table = detail::hold_running_table(registry);
  auto const bridge = table.find(kBrowserBridgeName);
  if (!bridge) return false;
  // 2. Its tools within 2 s.
  auto listed = bridge->list_all_tools(client::deadline_after(timeouts.listing), {});
  if (!listed || listed->empty()) return false;
  bool const has_ping = std::any_of(listed->begin(), listed->end(),
                                    [](Json const& t) { return t.is_object() && t.value("name", Json()) == "ping"; });
  // 3. "ping" within 3 s.
  if (has_ping) {
    // Kept in a variable because it is read again after a failed call, to tell a ping that used up
    // its time from one that was refused early.
    auto const deadline = client::deadline_after(timeouts.ping);
    auto pinged = bridge->call_tool_on_service("ping", Json::object(), deadline, {});
    if (pinged) {
      auto const text = first_text_content(*pinged);
      if (text && *text == "pong") return true;
      if (text && is_bridge_unavailable(*text)) return false;
      // Any other answer still shows a reachable extension unless it is marked as an error: a text
      // "ok" gives true, an isError result gives false without trying the snapshot.
      return !is_error_result(*pinged);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (is_bridge_unavailable(pinged.error())) return false;
    QC_LOG_DEBUG(kCommandsTarget, "ping unavailable, trying browser_snapshot");
  }
  // 4. "browser_snapshot" within 20 s: an error result about anything but the bridge (a missing
  // tab, the page) still proves that the extension answered.
  auto snapshot =
      bridge->call_tool_on_service("browser_snapshot", Json::object(), client::deadline_after(timeouts.snapshot), {});
  if (!snapshot) return false;
  if (is_error_result(*snapshot)) {
    auto const text = first_text_content(*snapshot);
    // An error result whose first item is not text passes as connected, since nothing in it names
    // the bridge.
    if (text && is_bridge_unavailable(*text)) return false;
  }
  return true;
}

}  // namespace qc::mcp

/*
 * Runs one tool call from the project check to a result or an error text, while another thread can
 * end it through a token. call_tool settles the environment, the refusals and the time-out, then
 * picks the built-in route, which works on the calling thread, or the server route, which keeps
 * the running-server table locked while it lists and calls. Both put the token into the shared
 * McpToolCallCancels through a Registration. That map has its own mutex, so a cancel gets through
 * while the table is held. Before a reconnect the table must be released, because the start takes
 * it itself.
 */
#include "core/mcp/tool_call.h"

#include "core/mcp/mcp_config.h"
#include "core/mcp/running_table_internal.h"
#include "utils/expected.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qc::mcp {

namespace {

using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Built in one place because server_route compares a retry's error with this exact text to
// recognise a time-out.
std::string timed_out_text(std::string_view tool, std::uint64_t secs) {
  return fmt::format("Tool call '{}' timed out after {} seconds", tool, secs);
}

// Gates both reconnects in server_route: without an oauth service or a stored session, an
// authorization failure is treated like any other failure.
bool has_stored_sign_in(McpContext const& ctx, std::string const& name) {
  return ctx.oauth && ctx.oauth->get_oauth_session(ctx.data_folder, name).has_value();
}

// Keeps a registration from outliving its attempt, whichever way the attempt ends.
class Registration {
 public:
  Registration(McpToolCallCancels& cancels, std::optional<std::string> const& token) : m_cancels(cancels) {
    if (token) {
      m_token = *token;
      m_handle = cancels.register_call(*token);
    } else {
      // A source without stop state, so the routes can pass its token on without asking whether
      // the call can be cancelled.
      m_handle = std::stop_source(std::nostopstate);
    }
  }
  ~Registration() { end(); }
  Registration(Registration const&) = delete;
  Registration& operator=(Registration const&) = delete;

  // The handle's token: one that never fires when the call has no token.
  [[nodiscard]] std::stop_token token() const { return m_handle.get_token(); }
  [[nodiscard]] bool cancelled() const { return m_handle.stop_requested(); }
  // Both routes call this early and the destructor calls it again; clearing the token makes the
  // later run do nothing.
  void end() {
    if (m_token) m_cancels.remove(*m_token, m_handle);
    m_token.reset();
  }

 private:
  McpToolCallCancels& m_cancels;
  std::optional<std::string> m_token;
  std::stop_source m_handle;
};

// tools/call on one service within `secs`, racing the cancel handle when there is one.
tl::expected<Json, std::string> bounded_call(RunningMcpService const& service, std::string const& tool,
                                             Json const& arguments, std::uint64_t secs, std::stop_token stop) {
  auto const deadline = client::deadline_after(std::chrono::seconds(secs));
  auto r = service.call_tool_on_service(tool, arguments, deadline, stop);
  if (r) return r;
  // A failure is named by its cause, cancel before time-out. An error that arrives once the
  // deadline has passed is reported as a time-out whatever its text; an earlier one keeps the
  // service's own text.
  if (stop.stop_requested()) return tl::make_unexpected(fmt::format("Tool call '{}' was cancelled", tool));
  if (Clock::now() >= deadline) return tl::make_unexpected(timed_out_text(tool, secs));
  return r;
}

// The built-in route: the tool runs on this thread with a stop signal that the cancel handle and
// a timer at T both fire; whichever fired first decides the answer.
tl::expected<OJson, std::string> builtin_route(ToolCallServices const& s, ToolCallRequest const& request,
                                               std::uint64_t secs) {
  Registration registration(s.cancels, request.cancellationToken);
  // This and `ended_by` are declared before the callback and the timer that refer to them.
  // Destruction runs in reverse, so both users are gone first.
  std::stop_source tool_stop;
  std::atomic<int> ended_by{0};  // 1 cancelled, 2 timed out
  // If the cancel came between the registration and this line, the callback runs at once in the
  // constructor, so it is not lost. The exchange succeeds only from 0: a cancel after the timer
  // has set 2 leaves the 2 in place.
  std::stop_callback const on_cancel(registration.token(), [&] {
    int none = 0;
    if (ended_by.compare_exchange_strong(none, 1)) tool_stop.request_stop();
  });
  auto const deadline = client::deadline_after(std::chrono::seconds(secs));
  std::mutex timer_lock;
  std::condition_variable_any timer_wake;
  std::jthread timer([&](std::stop_token done) {
    std::unique_lock lock(timer_lock);
    // The predicate is never true, so a spurious wake-up goes back to waiting; only the deadline
    // or the route's stop request ends the wait.
    timer_wake.wait_until(lock, done, deadline, [] { return false; });
    int none = 0;
    // A stop request here means the tool has already returned, so the finished call is not marked
    // as timed out.
    if (!done.stop_requested() && ended_by.compare_exchange_strong(none, 2)) tool_stop.request_stop();
  });
  auto result = run_builtin_web_tool(request.toolName, request.arguments, s.ctx.data_folder / "mcp" / "downloads",
                                     tool_stop.get_token(), s.web);
  // Wakes the timer instead of sitting out the rest of the deadline; after the join it can no
  // longer change `ended_by`.
  timer.request_stop();
  timer.join();
  registration.end();
  // A recorded cancel or time-out wins over whatever the tool returned, even a complete result.
  switch (ended_by.load()) {
    case 1:
      return tl::make_unexpected(std::string("Web tool was cancelled."));
    case 2:
      return tl::make_unexpected(std::string("Web tool timed out. Try again."));
    default:
      return result;
  }
}

// The reconnect after an authorization failure E of a signed-in server, with the table released:
// a forced refresh of the sign-in, then a start from the entry the server last started with.
tl::expected<void, std::string> reconnect(ToolCallServices const& s, std::string const& server,
                                          std::string const& first_error, std::string const& tool) {
  QC_LOG_WARN(kCommandsTarget,
              "MCP server {}: auth failure on tool {}; refreshing the sign-in and reconnecting for one retry", server,
              tool);
  RETURN_IF_ERROR(refresh_mcp_sign_in_if_needed(s.ctx, server, true));
  // The map is a local, which keeps `entry` valid through the start. A server missing from it has
  // nothing to start from, so the caller gets the refusal that led here.
  auto active = s.registry.active_servers();
  auto entry = active.find(server);
  if (entry == active.end()) return tl::make_unexpected(first_error);
  return start_mcp_server(s.ctx, s.registry, server, entry->second);
}

tl::expected<OJson, std::string> server_route(ToolCallServices const& s, ToolCallRequest const& request,
                                              Environment const& environment, std::uint64_t secs) {
  std::string const& tool = request.toolName;
  // 1. Announce the call.
  if (request.serverName)
    QC_LOG_INFO(kCommandsTarget, "MCP server {}: calling tool {} (timeout {}s)", *request.serverName, tool, secs);
  else
    QC_LOG_INFO(kCommandsTarget, "MCP: calling tool {} (server unspecified, timeout {}s)", tool, secs);
  // 2. The cancel handle, removed on every way out.
  Registration registration(s.cancels, request.cancellationToken);
  // 3. The table stays held from finding the server to its result.
  detail::HeldTable table = detail::hold_running_table(s.registry);
  std::vector<McpRegistry::ListingSnapshot> candidates;
  // call_tool has already checked a named server against the environment, so only the unnamed
  // search filters here. With no candidates the loop is skipped and the texts at the end answer.
  if (request.serverName) {
    auto service = table.find(*request.serverName);
    if (!service) {
      QC_LOG_ERROR(kCommandsTarget, "MCP server {} not connected, cannot call tool {}", *request.serverName, tool);
      return tl::make_unexpected(fmt::format("Server '{}' not found", *request.serverName));
    }
    candidates.push_back({*request.serverName, 0, std::move(service)});
  } else {
    for (auto const& c : table.services)
      if (allows_mcp_server(environment, c.name)) candidates.push_back(c);
  }
  // 4. The first candidate whose fresh listing has the tool is called.
  bool reconnected = false;  // the one reconnect of this command happened
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto const& c = candidates[i];
    // Each candidate gets its own bound, and the call's time-out starts only after the search: at
    // 5 s each, two servers that do not answer add about 10 s.
    auto const listing_deadline = Clock::now() + s.listing_timeout;
    auto listed = c.service->list_all_tools(listing_deadline, {});
    if (!listed) {
      std::string const why =
          Clock::now() >= listing_deadline
              ? fmt::format("Tool listing timed out after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(s.listing_timeout).count())
              : listed.error();
      QC_LOG_WARN(kCommandsTarget, "MCP server {}: failed to list tools while resolving {}: {}", c.name, tool, why);
      // A signed-in server whose token was revoked or expired refuses the fresh listing before any
      // call could: it gets the reconnect here, and is listed again on its new session.
      if (!reconnected && is_auth_failure(why) && has_stored_sign_in(s.ctx, c.name)) {
        // Also read after a failed call, so one command reconnects at most once across listing and
        // calling.
        reconnected = true;
        // A copy, because `c` refers into `candidates`, which is cut back below.
        std::string const server = c.name;
        table.lock.unlock();
        RETURN_IF_ERROR(reconnect(s, server, why, tool));
        table = detail::hold_running_table(s.registry);
        // Servers can stop or be replaced while the table is free, so this candidate and the later
        // ones are looked up anew, and those no longer running drop out.
        std::vector<McpRegistry::ListingSnapshot> rest;
        for (std::size_t j = i; j < candidates.size(); ++j)
          if (auto now = table.find(candidates[j].name)) rest.push_back({candidates[j].name, 0, std::move(now)});
        // `rest` keeps the order, so any other name in front means the reconnected server is not
        // running.
        if (rest.empty() || rest.front().name != server) return tl::make_unexpected(why);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i), candidates.end());
        candidates.insert(candidates.end(), rest.begin(), rest.end());
        // Makes the loop visit the same index again. With candidates a, b and a refusal at i = 0,
        // the unsigned index wraps round and the loop's ++i brings it back to 0, now the new
        // session of a.
        --i;
      }
      continue;
    }
    // `contains` comes first because reading a missing key of a const JSON object is undefined
    // behaviour.
    bool const offers = std::any_of(listed->begin(), listed->end(), [&](Json const& t) {
      return t.is_object() && t.contains("name") && t["name"] == tool;
    });
    if (!offers) continue;
    QC_LOG_INFO(kCommandsTarget, "MCP server {}: dispatching tool {}", c.name, tool);
    // A failed refresh does not stop the call: if the server then refuses it, the retry below
    // takes over.
    if (auto refreshed = refresh_mcp_sign_in_if_needed(s.ctx, c.name, false); !refreshed)
      QC_LOG_WARN(kCommandsTarget, "MCP server {}: pre-call token refresh failed: {}", c.name, refreshed.error());
    auto result = bounded_call(*c.service, tool, request.arguments, secs, registration.token());
    registration.end();
    if (result) {
      QC_LOG_INFO(kCommandsTarget, "MCP server {}: tool {} completed", c.name, tool);
      return call_tool_result(*result);
    }
    QC_LOG_ERROR(kCommandsTarget, "MCP server {}: tool {} failed: {}", c.name, tool, result.error());
    if (reconnected || !is_auth_failure(result.error()) || !has_stored_sign_in(s.ctx, c.name))
      return tl::make_unexpected(std::move(result).error());
    // 6. One retry after an authorization failure: the start takes the table itself.
    std::string const server = c.name;
    std::string const first_error = result.error();
    table.lock.unlock();
    RETURN_IF_ERROR(reconnect(s, server, first_error, tool));
    detail::HeldTable again = detail::hold_running_table(s.registry);
    auto service = again.find(server);
    if (!service) return tl::make_unexpected(first_error);
    // The registration has ended, so the retry gets an empty stop token and is bounded only by the
    // time-out, with the full `secs` again.
    auto retried = bounded_call(*service, tool, request.arguments, secs, {});
    if (retried) {
      QC_LOG_INFO(kCommandsTarget, "MCP server {}: tool {} completed", server, tool);
      return call_tool_result(*retried);
    }
    // A time-out goes out unchanged, as signing in again would not help. Any other error gets the
    // hint: server "docs" with "denied" gives "docs: denied", followed by the advice to sign in
    // again.
    if (retried.error() == timed_out_text(tool, secs)) return tl::make_unexpected(std::move(retried).error());
    return tl::make_unexpected(fmt::format("{}: {} \u2014 open Connectors and sign in again", server, retried.error()));
  }
  table.lock.unlock();
  // 7-8. No allowed server offers the tool.
  if (environment) {
    QC_LOG_WARN(kCommandsTarget, "MCP: tool {} is not on a server this secure project allows", tool);
    return tl::make_unexpected(secure_project_refusal(fmt::format("Tool {}", tool)));
  }
  QC_LOG_WARN(kCommandsTarget, "MCP: tool {} not found on any connected server", tool);
  return tl::make_unexpected(fmt::format("Tool {} not found", tool));
}

}  // namespace

std::stop_source McpToolCallCancels::register_call(std::string const& token) {
  std::stop_source handle;
  {
    std::lock_guard const g(m_lock);
    m_handles.insert_or_assign(token, handle);
  }
  m_changed.notify_all();
  return handle;
}

void McpToolCallCancels::remove(std::string const& token, std::stop_source const& handle) {
  std::lock_guard const g(m_lock);
  // Copies of a stop_source share one stop state and compare equal, which is how an entry is
  // recognised as this call's own.
  if (auto it = m_handles.find(token); it != m_handles.end() && it->second == handle) m_handles.erase(it);
}

bool McpToolCallCancels::cancel(std::string const& token) {
  std::stop_source handle;
  {
    std::lock_guard const g(m_lock);
    auto it = m_handles.find(token);
    if (it == m_handles.end()) return false;
    handle = std::move(it->second);
    // Erased before it is fired, so a second cancel with the same token returns false.
    m_handles.erase(it);
  }
  // Fired outside the lock: the waiters' callbacks run here.
  handle.request_stop();
  return true;
}

bool McpToolCallCancels::contains(std::string const& token) const {
  std::lock_guard const g(m_lock);
  return m_handles.contains(token);
}

bool McpToolCallCancels::wait_registered_for_testing(std::string const& token, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_lock);
  // The condition is tested before any waiting, so a call registered earlier gives true at once.
  return m_changed.wait_for(lock, limit, [&] { return m_handles.contains(token); });
}

bool allows_mcp_server(Environment const& environment, std::string_view server_name) {
  if (!environment) return true;
  auto const& allowed = environment->allowedMcpServers;
  return std::find(allowed.begin(), allowed.end(), server_name) != allowed.end();
}

std::string secure_project_refusal(std::string_view subject) {
  return fmt::format(
      "{} is not available: this chat belongs to a secure environment project, and only the connectors the project "
      "allows can be used. Tell the user instead of retrying.",
      subject);
}

nlohmann::ordered_json call_tool_result(nlohmann::json const& result) {
  // Goes through text to change the JSON type. Keys inside a converted value stay in the sorted
  // order of the source; only the outer four follow the order written here.
  auto ordered = [](Json const& j) { return OJson::parse(j.dump()); };
  OJson out = OJson::object();
  // A key of the wrong type counts as missing: {"content":"x","isError":1} becomes {"content":[]}.
  auto const field = [&](char const* key) { return result.is_object() ? result.find(key) : result.end(); };
  auto content = field("content");
  out["content"] =
      result.is_object() && content != result.end() && content->is_array() ? ordered(*content) : OJson::array();
  if (auto v = field("structuredContent"); result.is_object() && v != result.end() && v->is_object())
    out["structuredContent"] = ordered(*v);
  if (auto v = field("isError"); result.is_object() && v != result.end() && v->is_boolean()) out["isError"] = *v;
  if (auto v = field("_meta"); result.is_object() && v != result.end() && v->is_object()) out["_meta"] = ordered(*v);
  return out;
}

tl::expected<nlohmann::ordered_json, std::string> call_tool(ToolCallServices const& services,
                                                            ToolCallRequest const& request) {
  // 1. The thread's project environment, read afresh.
  Environment environment;
  // Without a thread id the environment stays empty and no server is refused. A failed lookup ends
  // the call before any server is contacted.
  if (request.threadId) {
    auto found = secure_env::secure_environment_for_thread(services.ctx.data_folder, *request.threadId);
    if (!found) return tl::make_unexpected(std::move(found).error());
    environment = std::move(*found);
  }
  // 2. A named server the project does not allow.
  if (request.serverName && !allows_mcp_server(environment, *request.serverName))
    return tl::make_unexpected(secure_project_refusal(fmt::format("Server '{}'", *request.serverName)));
  // 3. The time-out, 0 used as 1 second.
  std::uint64_t const secs = services.timeout_secs == 0 ? 1 : services.timeout_secs;
  // 4. The host's own web tools while the hosted entry is untouched.
  bool const builtin = is_builtin_web_tool(request.toolName) && (!request.serverName || *request.serverName == "exa") &&
                       allows_mcp_server(environment, "exa") &&
                       is_untouched_builtin_exa(services.ctx, services.registry);
  // An unnamed call of a built-in tool comes here too. When the project does not list "exa", the
  // call goes to server_route, which searches the servers that are allowed.
  if (builtin) return builtin_route(services, request, secs);
  return server_route(services, request, environment, secs);
}

tl::expected<void, std::string> cancel_tool_call(McpToolCallCancels& cancels, std::string const& token) {
  // This only fires the signal; the "was cancelled" answer comes from the running call itself, to
  // its own caller.
  if (!cancels.cancel(token)) {
    QC_LOG_WARN(kCommandsTarget, "MCP: cancellation token {} not found", token);
    return tl::make_unexpected(fmt::format("Cancellation token {} not found", token));
  }
  QC_LOG_INFO(kCommandsTarget, "MCP: tool call cancelled (token {})", token);
  return {};
}

}  // namespace qc::mcp

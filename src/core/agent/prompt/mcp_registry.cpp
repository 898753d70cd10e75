#include "core/agent/prompt/mcp_registry.h"

#include <fmt/format.h>

namespace qc::agent::prompt {

tl::expected<nlohmann::json, std::string> McpToolRegistry::call(McpCatalogEntry const& entry,
                                                                nlohmann::json const& arguments,
                                                                std::stop_token cancel) const {
  using Clock = std::chrono::steady_clock;
  // The lookup holds the table's lock for itself only; the call keeps the server's client alive.
  McpToolCall const server = m_lookup ? m_lookup(entry.server) : McpToolCall();
  if (!server)
    return tl::make_unexpected(fmt::format(
        "MCP server '{}' is not connected \u2014 it may have stopped; do not retry this tool", entry.server));
  // A limit too far away to represent means no deadline.
  Clock::time_point const now = Clock::now();
  auto const room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  bool const bounded = room > 0 && m_timeout_secs < static_cast<std::uint64_t>(room);
  Clock::time_point const deadline =
      bounded ? now + std::chrono::seconds(static_cast<std::int64_t>(m_timeout_secs)) : Clock::time_point::max();
  if (cancel.stop_requested()) return tl::make_unexpected(std::string("Tool call cancelled"));
  auto result = server(entry.tool, arguments.is_object() ? arguments : nlohmann::json(), deadline, cancel);
  if (result) return result;
  // The client ends the call for either reason; which one came is read from the state after it.
  if (cancel.stop_requested()) return tl::make_unexpected(std::string("Tool call cancelled"));
  if (bounded && Clock::now() >= deadline)
    return tl::make_unexpected(fmt::format("MCP tool '{}' timed out after {} seconds", entry.tool, m_timeout_secs));
  return result;
}

}  // namespace qc::agent::prompt

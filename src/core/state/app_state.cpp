#include "core/state/app_state.h"

namespace qc::state {

namespace {
// Initial MCP tool-call time-out until the MCP configuration says otherwise.
constexpr std::uint64_t kMcpToolCallTimeoutSecs = 30;
// Words at or above this value have 62 or 63 in their top six bits and are discarded.
constexpr std::uint32_t kFirstRejectedWord = 0xF8000000u;
}  // namespace

std::string draw_app_token(utils::WordSource const& words) {
  std::string token;
  token.reserve(kAppTokenLength);
  while (token.size() < kAppTokenLength) {
    std::uint32_t const word = words();
    if (word >= kFirstRejectedWord) continue;
    token.push_back(kAppTokenAlphabet[word >> 26]);
  }
  return token;
}

AppState::AppState() : AppState(utils::system_word_source()) {}

AppState::AppState(utils::WordSource const& words)
    : m_token(draw_app_token(words)),
      m_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      m_agent_terminal_journal_path(std::make_shared<Guarded<std::optional<std::filesystem::path>>>()),
      m_mcp_tool_call_timeout_secs(std::make_shared<Guarded<std::uint64_t>>(kMcpToolCallTimeoutSecs)),
      m_mcp_shutdown_in_progress(std::make_shared<Guarded<bool>>(false)),
      m_mcp_exit_cleanup_marker(std::make_shared<Guarded<std::int64_t>>(0)) {}

std::string app_token(AppState const& state) { return state.token(); }

}  // namespace qc::state

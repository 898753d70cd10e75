#pragma once

// The three shared states that the run step registers, in this order: CoreModelRoot,
// ChatExecState and AppState. Each is built once and lives until the process exits; only the
// contents of their members change.
//
// AppState members, in declaration order. Every member has a lock of its own (locking one
// never locks another), and every member except the token is handed out as a
// std::shared_ptr, so a task can keep a member alive on its own. Members whose content
// belongs to a later subsystem are defined there, as a StateMember type reached through
// member<T>() (see member_slots.h); the right-hand column says where.
//
//   #   member                               here as
//   1   application token                    token()          (never changes; no lock)
//   2   running MCP servers                  member<T>()      MCP client module
//   3-5 MCP bookkeeping maps                 member<T>()      MCP client module
//   6   downloads                            member<T>()      downloads module
//   7   MCP server table                     member<T>()      MCP client module
//   8   MCP shutdown record                  member<T>()      MCP client module
//   9   local API server                     member<T>()      core-process link
//   10  tool-call cancellations              member<T>()      MCP client / agent runtime
//   11  pending approvals                    member<T>()      agent policy
//   12  pending folder-access requests       member<T>()      agent policy
//   13  remembered approvals                 member<T>()      agent policy
//   14  MCP client map                       member<T>()      MCP client module
//   15  agent terminal processes             member<T>()      agent tools (pseudo-terminals)
//   16  counter                              counter()        (lock-free, starts at 0)
//   17  agent terminal journal path          agent_terminal_journal_path()  (absent)
//   18  MCP tool-call time-out, seconds      mcp_tool_call_timeout_secs()   (30)
//   19  MCP shutdown in progress             mcp_shutdown_in_progress()     (false)
//   20  MCP exit-clean-up marker             mcp_exit_cleanup_marker()      (0)
//   21  MCP per-server map                   member<T>()      MCP client module
//   22  remote provider configurations       member<T>()      core-process link
//   23  server model selection               member<T>()      core-process link
//   24  optional record (two flags, number)  member<T>()      core-process link
//   25  MCP sign-in state                    member<T>()      MCP client module
//   26  paired maps                          member<T>()      core-process link
//   27  request inspector                    member<T>()      core-process link
//   28  session resolver (set-once cell)     member<T>()      core-process link (SetOnce<...>)
//   29  TrayStatusItems                      member<T>()      tray status module
//
// Members 18-20 hold one value each that is read or replaced in a single short step and
// never kept locked across a wait, so each sits behind its own plain lock.

#include "core/state/guarded.h"
#include "core/state/member_slots.h"

#include "utils/random.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace qc::state {

// Length of the application token, and the characters it is drawn from.
inline constexpr std::size_t kAppTokenLength = 32;
inline constexpr std::string_view kAppTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Draws an application token: for each character the next 32-bit word's top six bits pick a
// character of kAppTokenAlphabet; words whose top six bits are 62 or 63 (w >= 0xF8000000)
// are discarded, so that every character is equally likely.
[[nodiscard]] std::string draw_app_token(utils::WordSource const& words);

// The folder in which the core process keeps the models it manages, as it last reported it.
// Absent until the first useful answer.
class CoreModelRoot {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> path() const { return m_path.get(); }
  void set_path(std::optional<std::filesystem::path> path) { m_path.set(std::move(path)); }

 private:
  Guarded<std::optional<std::filesystem::path>> m_path;
};

// A run of the chat code runner, registered under its call id while it runs.
struct RunningCall {
  std::string thread_id;
  std::stop_source cancel;  // shared with the run; request_stop() asks it to stop
};

// The chat code runner's state. The map of running calls lives here so that thread deletion
// can cancel a thread's runs without knowing the runner; the runner's own caches (the
// environment snapshot, the prepared Python) are its StateMember types, reached through
// member<T>().
class ChatExecState {
 public:
  ChatExecState() = default;
  ChatExecState(ChatExecState const&) = delete;
  ChatExecState& operator=(ChatExecState const&) = delete;

  [[nodiscard]] Guarded<std::map<std::string, RunningCall>>& running_calls() { return m_running_calls; }

  template <StateMember T>
  [[nodiscard]] std::shared_ptr<T> member() const {
    return m_slots.get<T>();
  }

 private:
  Guarded<std::map<std::string, RunningCall>> m_running_calls;
  mutable MemberSlots m_slots;
};

class AppState {
 public:
  // Draws the token from the operating system's secure generator.
  AppState();
  // Draws the token from `words` (tests pass chosen words).
  explicit AppState(utils::WordSource const& words);
  AppState(AppState const&) = delete;
  AppState& operator=(AppState const&) = delete;

  // 1. The application token: 32 letters and digits, drawn when the state was built; never
  // written anywhere and never changed.
  [[nodiscard]] std::string const& token() const { return m_token; }

  // 16. A number changed only by atomic operations.
  [[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>> counter() const { return m_counter; }

  // 17. Path of agent-pty.json, set by the setup step once the start-up reaper has read it.
  [[nodiscard]] std::shared_ptr<Guarded<std::optional<std::filesystem::path>>> agent_terminal_journal_path() const {
    return m_agent_terminal_journal_path;
  }

  // 18. Seconds an MCP tool call may take; set from the MCP configuration's settings.
  [[nodiscard]] std::shared_ptr<Guarded<std::uint64_t>> mcp_tool_call_timeout_secs() const {
    return m_mcp_tool_call_timeout_secs;
  }

  // 19. While true, no MCP server may start.
  [[nodiscard]] std::shared_ptr<Guarded<bool>> mcp_shutdown_in_progress() const { return m_mcp_shutdown_in_progress; }

  // 20. When not 0 at exit, the MCP clean-up is skipped.
  [[nodiscard]] std::shared_ptr<Guarded<std::int64_t>> mcp_exit_cleanup_marker() const {
    return m_mcp_exit_cleanup_marker;
  }

  // Every other member: the subsystem's own member type, created on first use.
  template <StateMember T>
  [[nodiscard]] std::shared_ptr<T> member() const {
    return m_slots.get<T>();
  }

 private:
  std::string const m_token;  // first: drawn before anything else is built
  std::shared_ptr<std::atomic<std::uint64_t>> const m_counter;
  std::shared_ptr<Guarded<std::optional<std::filesystem::path>>> const m_agent_terminal_journal_path;
  std::shared_ptr<Guarded<std::uint64_t>> const m_mcp_tool_call_timeout_secs;
  std::shared_ptr<Guarded<bool>> const m_mcp_shutdown_in_progress;
  std::shared_ptr<Guarded<std::int64_t>> const m_mcp_exit_cleanup_marker;
  mutable MemberSlots m_slots;
};

// The command's body: the application token.
[[nodiscard]] std::string app_token(AppState const& state);

}  // namespace qc::state

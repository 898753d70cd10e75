#pragma once

// The run-event handler: turns the first exit request into an announced shutdown (the event
// `app-shutting-down`, the main window hidden, the exit held back for 400 ms) and, when the event
// loop ends, detaches from the core process, ends the processes the agent started in
// pseudo-terminals and stops the MCP servers within 10 seconds. A restart request (code
// 2147483647) is never held back.
//
// The services the exit calls belong to other subsystems; each is an interface here, absent
// (null) until its subsystem is built, and the step that needs it is then skipped.

#include "platform/shell/app.h"
#include "utils/clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qc::lib {

inline constexpr std::chrono::milliseconds kExitDelay{400};
inline constexpr std::chrono::seconds kMcpCleanupLimit{10};
inline constexpr char const* kShuttingDownEvent = "app-shutting-down";

// The core-process link's part of the exit.
class CoreLinkExit {
 public:
  virtual ~CoreLinkExit() = default;
  // Clears the link's two keep-alive flags (stay attached; restore the local API server), so that
  // nothing re-attaches while the application ends.
  virtual void clear_keep_alive_flags() = 0;
  // Stops the relay and heartbeats, detaches from the core and shuts an app-owned core down;
  // returns when that is done. Failures are the link's to log.
  virtual void shutdown_core_link(shell::App& app) = 0;
};

// The agent runtime's pseudo-terminal processes.
class AgentTerminalsExit {
 public:
  virtual ~AgentTerminalsExit() = default;
  // Takes every process of every session out of the shared map (leaving it empty) and kills each,
  // ignoring failures; answers how many processes there were.
  virtual std::size_t kill_all_agent_processes() = 0;
  // Rewrites agent-pty.json from the (now empty) map when its path is known.
  virtual void write_pty_journal() = 0;
};

// The MCP client's part of the exit.
class McpExit {
 public:
  virtual ~McpExit() = default;
  virtual void stop_all_mcp_servers(shell::App& app) = 0;
  // Empties the table of active MCP servers.
  virtual void clear_server_table() = 0;
  // Deletes this process's mcp_lock_<port>.json files.
  virtual void remove_own_lock_files(shell::App& app) = 0;
};

struct ExitServices {
  CoreLinkExit* core_link = nullptr;              // not owned; outlives the handler
  AgentTerminalsExit* agent_terminals = nullptr;  // not owned
  McpExit* mcp = nullptr;                         // not owned
  utils::Clock* clock = &utils::real_clock();     // not owned
  // Runs the MCP clean-up while the main thread waits for it, at most kMcpCleanupLimit. Default:
  // a thread of its own, left behind when the limit passes.
  std::function<void(std::function<void()>)> run_cleanup;
};

class RunEventHandler {
 public:
  explicit RunEventHandler(ExitServices services);

  // handle_run_event: exit requests, window events and the final exit.
  void operator()(shell::App& app, shell::RunEvent& event);

  [[nodiscard]] bool shutdown_started() const { return m_shutdown_started->load(); }
  // True when the final exit gave up waiting for the MCP clean-up, which may still be running:
  // the process must then end without tearing the application down under it.
  [[nodiscard]] bool cleanup_abandoned() const { return m_cleanup_abandoned->load(); }

 private:
  void exit_requested(shell::App& app, shell::RunEvent& event);
  void final_exit(shell::App& app);

  ExitServices m_services;
  std::shared_ptr<std::atomic<bool>> m_shutdown_started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> m_cleanup_abandoned = std::make_shared<std::atomic<bool>>(false);
};

// Emits `app-shutting-down` (payload null) to every listener; a failure is ignored.
void notify_app_shutting_down(shell::App& app);

}  // namespace qc::lib

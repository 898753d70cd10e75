/*
 * Carries out the program's exit in two phases, driven by the run events of the shell. The first
 * exit request is held back while the page is told and a spawned task waits, then asks again; that
 * second request passes. The Exit event then runs the final clean-up in order: core link, agent
 * terminals, MCP servers. Two shared flags record that a shutdown began and that the MCP clean-up
 * was left running.
 */
#include "lib/run_events.h"

#include "core/state/app_state.h"
#include "utils/log.h"

#include <exception>
#include <stop_token>
#include <thread>

namespace qc::lib {

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kMain = "main";
}  // namespace

void notify_app_shutting_down(shell::App& app) { app.events().emit(kShuttingDownEvent, nullptr); }

RunEventHandler::RunEventHandler(ExitServices services) : m_services(std::move(services)) {
  // An explicit null clock replaces the default member value, so it is filled in again here.
  if (!m_services.clock) m_services.clock = &utils::real_clock();
  if (!m_services.run_cleanup)
    m_services.run_cleanup = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

void RunEventHandler::operator()(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      exit_requested(app, event);
      break;
    case shell::RunEvent::Kind::Exit:
      final_exit(app);
      break;
    case shell::RunEvent::Kind::WindowEvent:
      if (event.window_event) {
        if (event.window_event->kind == shell::WindowEvent::Kind::CloseRequested)
          QC_LOG_INFO(kTarget, "Window close requested: {}", event.window_label);
        else if (event.window_event->kind == shell::WindowEvent::Kind::Destroyed)
          QC_LOG_INFO(kTarget, "Window destroyed: {}", event.window_label);
      }
      break;
  }
}

void RunEventHandler::exit_requested(shell::App& app, shell::RunEvent& event) {
  QC_LOG_INFO(kTarget, "Application exit requested");
  // Returning before the flag is set leaves the exit unprevented, and lets final_exit see that
  // nothing was announced yet.
  if (event.code == shell::kRestartExitCode) return;
  // The second request (the delayed one, or a Quit during the delay) passes through.
  if (m_shutdown_started->exchange(true)) return;

  if (m_services.core_link) m_services.core_link->clear_keep_alive_flags();
  if (auto main = app.windows().get(kMain)) {
    notify_app_shutting_down(app);
    (void)main->hide();
  }
  // exit_after_delay: the announcement gets 400 ms to reach the page before the loop ends.
  utils::Clock* clock = m_services.clock;
  // Copied out because the task runs after this event is gone; a request without a code ends with
  // 0.
  int const code = event.code.value_or(0);
  // The wait happens off the calling thread, which stays free to deliver the announcement
  // meanwhile.
  app.spawn([&app, clock, code] {
    clock->sleep_for(kExitDelay, std::stop_token());
    app.request_exit(code);
  });
  event.prevent_exit = true;
}

void RunEventHandler::final_exit(shell::App& app) {
  if (auto main = app.windows().get(kMain)) {
    // False after a restart, for example, which skips the announced phase.
    if (!m_shutdown_started->load()) notify_app_shutting_down(app);
    (void)main->hide();
  }

  if (m_services.core_link) m_services.core_link->shutdown_core_link(app);

  // Killing comes first because the journal is written from the map that it empties.
  if (m_services.agent_terminals) {
    std::size_t const killed = m_services.agent_terminals->kill_all_agent_processes();
    m_services.agent_terminals->write_pty_journal();
    if (killed > 0) QC_LOG_INFO(kTarget, "[agent-pty] terminated {} agent process(es) on exit", killed);
  }

  if (auto state = app.state().try_get<state::AppState>()) {
    if (state->mcp_exit_cleanup_marker()->get() != 0) return;
  }

  if (m_services.mcp) {
    McpExit* mcp = m_services.mcp;
    // Both are shared with the clean-up, which may still write to them after this function has
    // given up and returned.
    auto done = std::make_shared<std::stop_source>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    m_services.run_cleanup([&app, mcp, done, finished] {
      // An exception leaving the default clean-up thread would terminate the process. A throw
      // skips the remaining steps, but the waiting thread is still woken below.
      try {
        mcp->stop_all_mcp_servers(app);
        mcp->clear_server_table();
        mcp->remove_own_lock_files(app);
      } catch (std::exception const& e) {
        QC_LOG_WARN(kTarget, "MCP cleanup failed: {}", e.what());
      } catch (...) {
        QC_LOG_WARN(kTarget, "MCP cleanup failed");
      }
      // Stored before the stop request, so that a waiter woken by the stop already reads true.
      finished->store(true);
      done->request_stop();
    });
    // Ends early when the clean-up requests the stop; the flag, not the time elapsed, then decides
    // the outcome.
    m_services.clock->sleep_for(kMcpCleanupLimit, done->get_token());
    if (finished->load()) {
      QC_LOG_INFO(kTarget, "MCP cleanup completed successfully");
    } else {
      m_cleanup_abandoned->store(true);
      QC_LOG_WARN(kTarget, "MCP cleanup timed out after 10 seconds");
    }
  } else {
    // No MCP client in this build: nothing runs, so the clean-up is complete at once.
    QC_LOG_INFO(kTarget, "MCP cleanup completed successfully");
  }
  QC_LOG_INFO(kTarget, "App cleanup completed");
}

}  // namespace qc::lib

#pragma once

// The agent process journal, `agent-pty.json` in the data folder: the live agent processes that
// have a process id, rewritten whenever that set changes through a session kill, an eviction or
// the exit sweep, so that the start-up reaper (core/process_reaper) can end what a crash left
// running. Rewrites go through "agent-pty.json.tmp" and a rename, one at a time.

#include "core/agent/tools/agent_processes.h"
#include "core/state/app_state.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::runtime {

inline constexpr std::string_view kPtyTarget = "app_lib::core::agent::pty";

// Member of the application state that serialises the journal's rewrites.
struct PtyJournalWriter {
  static constexpr std::string_view state_member = "agent terminal journal writer";
  std::mutex rewrite;
};

// True while the record's exit information is absent.
[[nodiscard]] bool agent_process_running(tools::AgentProcessRecord const& record);
[[nodiscard]] std::optional<tools::AgentProcessExit> read_process_exit(tools::AgentProcessRecord const& record);

// Asks the child to terminate; "Could not kill process: <error>".
[[nodiscard]] tl::expected<void, std::string> kill_agent_process(tools::AgentProcessRecord& record);

// The journal text of the table: a compact array of {proc_id, pid, started_at_secs} for each
// running record that has a pid.
[[nodiscard]] std::string pty_journal_text(tools::AgentProcessTable& table);

// Rewrites the journal when its path is set; a failure logs "[agent-pty] could not update <path>:
// <error>" and keeps the previous journal.
void write_pty_journal(tools::AgentProcessTable& table,
                       state::Guarded<std::optional<std::filesystem::path>>& journal_path, std::mutex& rewrite);
void write_pty_journal(state::AppState& app);

// The command: takes the session's processes out of the table, kills each (errors ignored) and
// rewrites the journal.
void agent_kill_session_procs(state::AppState& app, std::string_view session_id);

// The exit sweep's first half: empties the table and kills every process, ignoring failures;
// answers how many there were.
[[nodiscard]] std::size_t kill_all_agent_processes(state::AppState& app);

}  // namespace qc::agent::runtime

#pragma once

// The six terminal-process tools: `os.proc.spawn` starts a program in a pseudo-terminal of its
// own and returns at once; `os.proc.read`, `os.proc.write` and `os.proc.stop` work with the
// processes of the calling session; `os.proc.list` shows them beside the machine's processes;
// `os.proc.kill` signals any process of the machine through procps `kill`. The processes live
// in the run's AgentProcessTable, one reader thread each filling its OutputBuffer.

#include "core/agent/tools/agent_processes.h"
#include "core/agent/tools/tool_bodies.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qc::state {
class AppState;
}

namespace qc::agent::tools {

// `cols`: a JSON integer 1..65535 clamped to 20..500, otherwise 120. `rows`: the same clamped
// to 5..200, otherwise 40.
[[nodiscard]] std::uint16_t pty_cols(Json const& args);
[[nodiscard]] std::uint16_t pty_rows(Json const& args);

// The started program and its arguments, each after one space; from 121 characters on, the
// first 119 and "…".
[[nodiscard]] std::string process_command_text(std::string const& program, std::vector<std::string> const& arguments);

// One process of the machine: id, resident memory in bytes, the kernel's short name.
struct SystemProcess {
  std::uint32_t pid = 0;
  std::uint64_t memory = 0;
  std::string name;
};
// Every process of /proc, by pid.
[[nodiscard]] tl::expected<std::vector<SystemProcess>, std::string> list_system_processes();

[[nodiscard]] ToolOutcome run_proc_spawn(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_proc_read(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_proc_write(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_proc_stop(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_proc_list(ToolCallPayload const& call, ToolContext& context);
[[nodiscard]] ToolOutcome run_proc_kill(ToolCallPayload const& call, ToolContext& context);

// Registers the six bodies.
void register_process_tools(ToolBodies& bodies);

// Makes the application's table rewrite `agent-pty.json` (the agent runtime's journal) after
// every spawn and every sweep that evicted something. The turn that hands the application's
// table to its tools calls this once.
void attach_pty_journal(state::AppState& app);

}  // namespace qc::agent::tools

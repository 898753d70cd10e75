#include "core/agent/tools/proc/process_tools.h"

#include "core/agent/runtime/pty_journal.h"
#include "core/agent/tools/proc/pty.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "core/agent/workspace/workspace.h"
#include "core/state/app_state.h"
#include "utils/file.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

namespace qc::agent::tools {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxWriteBytes = 8192;
constexpr std::size_t kMaxCommandChars = 120;
constexpr std::chrono::milliseconds kExitGrace{2000};
constexpr std::chrono::milliseconds kExitPoll{50};
// How often a write that waits for room in the terminal looks at the run's cancellation.
constexpr int kWritePollMs = 100;

Json const* member(Json const& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::uint16_t clamped_size(Json const& args, std::string_view key, std::uint64_t low, std::uint64_t high,
                           std::uint16_t fallback) {
  Json const* value = member(args, key);
  if (value == nullptr) return fallback;
  auto const n = json_unsigned(*value);
  if (!n || *n < 1 || *n > 65535) return fallback;
  return static_cast<std::uint16_t>(std::clamp(*n, low, high));
}

std::string os_text(int error) { return utils::os_error(error).message; }

ToolOutcome no_table() { return error_outcome("Terminal processes are not available in this run"); }

// The reader thread: the terminal's output into the buffer until the terminal closes, then
// the child's exit. It owns a share of the record, so the record lives while it reads.
void read_terminal(std::shared_ptr<AgentProcess> process, utils::UniqueFd reader) {
  // The kernel keeps 15 bytes of a thread's name; a name that cannot be set is no failure.
  std::string const name = ("agent-pty-" + process->proc_id()).substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());

  // 1. Output, one chunk at a time, until end of file or an error (EIO once every holder of
  // the terminal's other end has closed it).
  char chunk[kReadChunk];
  for (;;) {
    ssize_t const n = ::read(reader.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{reader.get(), POLLIN, 0};
      (void)::poll(&fd, 1, -1);
      continue;
    }
    if (n <= 0) break;
    process->with_output([&](OutputBuffer& buffer) { buffer.push_bytes({chunk, static_cast<std::size_t>(n)}); });
  }
  reader.reset();

  // 2. The exit, for up to two seconds of real time: the terminal closes as the child ends,
  // a moment before the child can be reaped. The table's clock may be a test's, and a
  // child's exit does not wait for it.
  auto const deadline = std::chrono::steady_clock::now() + kExitGrace;
  std::optional<ExitInfo> exit;
  for (;;) {
    auto status = process->with_child([](AgentChild& child) { return child.try_wait(); });
    if (status && *status) {
      exit = **status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  // 3. A child that closed its terminal but lives on is killed and reaped.
  if (!exit) {
    exit = process->with_child([](AgentChild& child) {
      (void)child.kill();
      auto waited = child.wait();
      return waited ? *waited : ExitInfo{1, "UNKNOWN"};
    });
  }
  // 4. From here on the process counts as finished.
  process->set_exit_info(std::move(*exit));
}

// Kills what a sweep took out, then rewrites the journal once.
void kill_evicted(AgentProcessTable& table, std::vector<std::shared_ptr<AgentProcess>> const& evicted) {
  for (auto const& process : evicted) (void)runtime::kill_agent_process(*process);
  if (!evicted.empty()) table.write_journal();
}

// A child started in a terminal that no record will hold: killed and reaped here.
void discard_child(AgentChild& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

std::uint16_t pty_cols(Json const& args) { return clamped_size(args, "cols", 20, 500, 120); }
std::uint16_t pty_rows(Json const& args) { return clamped_size(args, "rows", 5, 200, 40); }

std::string process_command_text(std::string const& program, std::vector<std::string> const& arguments) {
  std::string text = program;
  for (std::string const& a : arguments) {
    text.push_back(' ');
    text.append(a);
  }
  if (utils::count_code_points(text) <= kMaxCommandChars) return text;
  std::string cut(utils::cut_code_points(text, kMaxCommandChars - 1));
  cut.append("\u2026");
  return cut;
}

tl::expected<std::vector<SystemProcess>, std::string> list_system_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return tl::make_unexpected(fmt::format("Could not list processes: {}", os_text(errno)));
  std::vector<std::uint32_t> pids;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view const name(entry->d_name);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  long const page = ::sysconf(_SC_PAGESIZE);
  std::vector<SystemProcess> out;
  out.reserve(pids.size());
  for (std::uint32_t pid : pids) {
    // A process that ended since the listing is left out.
    auto stat = utils::read_proc_stat(static_cast<pid_t>(pid));
    if (!stat) continue;
    SystemProcess p{pid, 0, utils::to_utf8_lossy(stat->comm)};
    // statm: total pages, then resident pages.
    if (auto statm = utils::read_file(fmt::format("/proc/{}/statm", pid))) {
      std::string_view rest(*statm);
      std::size_t const space = rest.find(' ');
      if (space != std::string_view::npos) {
        rest.remove_prefix(space + 1);
        std::uint64_t resident = 0;
        if (std::from_chars(rest.data(), rest.data() + rest.size(), resident).ec == std::errc())
          p.memory = resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

ToolOutcome run_proc_spawn(ToolCallPayload const& call, ToolContext& context) {
  if (!context.processes) return no_table();
  AgentProcessTable& table = *context.processes;
  // 1. What to start, directly or through the shell.
  auto command = parse_shell_command_args(call.args);
  if (!command) return std::move(command).error();
  CommandInvocation const plan = plan_shell_invocation(*command);
  // 2. Where, and how large a terminal.
  std::filesystem::path cwd = context.working_folder;
  if (Json const* value = member(call.args, "cwd"); value != nullptr && value->is_string())
    cwd = resolve_tool_path(context.working_folder, value->get_ref<std::string const&>());
  std::uint16_t const cols = pty_cols(call.args);
  std::uint16_t const rows = pty_rows(call.args);
  // 3. Idle processes go first, killed after the table is released.
  kill_evicted(table, table.take_idle());
  // 4. The limits; the slot stays reserved until the record is filed or the spawn fails.
  if (auto reserved = table.reserve_spawn(context.session_id); !reserved)
    return error_outcome(std::move(reserved).error());
  auto fail = [&](std::string message) {
    table.release_spawn(context.session_id);
    return error_outcome(std::move(message));
  };
  // 5. The terminal.
  auto pty = open_pty(rows, cols);
  if (!pty) return fail(fmt::format("Could not open a pty: {}", pty.error()));
  // 6. The program inside it.
  auto child = start_in_pty(*pty, plan.program, plan.arguments, cwd);
  if (!child) return fail(fmt::format("Could not start `{}`: {}", plan.program, child.error()));
  // 7. Its output and its input, each on a descriptor of its own. They share one open file,
  // which is made non-blocking, so that a write to a terminal nobody drains can give up on
  // cancellation; the reader polls.
  utils::UniqueFd reader(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) {
    discard_child(**child);
    return fail(fmt::format("Could not read from the pty: {}", os_text(errno)));
  }
  utils::UniqueFd writer(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  int const flags = writer.valid() ? ::fcntl(writer.get(), F_GETFL) : -1;
  if (!writer.valid() || flags < 0 || ::fcntl(writer.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    discard_child(**child);
    return fail(fmt::format("Could not write to the pty: {}", os_text(errno)));
  }
  // 8-10. The record.
  pid_t const pid = (*child)->pid();
  AgentProcessStart start;
  start.id = table.next_proc_id();
  start.command = process_command_text(plan.program, plan.arguments);
  start.pid = static_cast<std::uint32_t>(pid);
  start.started = table.clock().now();
  auto const wall = std::chrono::duration_cast<std::chrono::seconds>(table.clock().system_now().time_since_epoch());
  start.started_at_secs = wall.count() > 0 ? static_cast<std::uint64_t>(wall.count()) : 0;
  start.child = std::move(*child);
  start.writer = std::move(writer);
  start.master = std::move(pty->master);
  std::string const id = start.id;
  std::string const shown = start.command;
  auto process = std::make_shared<AgentProcess>(std::move(start));
  // 11. Its reader.
  try {
    std::thread(read_terminal, process, std::move(reader)).detach();
  } catch (std::system_error const& e) {
    process->with_child([](AgentChild& c) { discard_child(c); });
    return fail(fmt::format("Could not start the pty reader thread: {}", e.what()));
  }
  // 12. Filed under the session, then journaled.
  table.insert_reserved(context.session_id, process);
  table.write_journal();
  // 13. The answer.
  ToolOutcome outcome = ok_outcome(fmt::format("Started {} as {}. Read its output with os.proc.read.", shown, id));
  outcome.details = Json{{"procId", id}, {"pid", static_cast<std::uint32_t>(pid)}};
  return outcome;
}

ToolOutcome run_proc_read(ToolCallPayload const& call, ToolContext& context) {
  if (!context.processes) return no_table();
  AgentProcessTable& table = *context.processes;
  // 1. The arguments, then the process, whose idle clock restarts.
  auto proc_id = require_string_arg(call.args, "procId");
  if (!proc_id) return error_outcome(std::move(proc_id).error());
  std::optional<std::uint64_t> since;
  if (Json const* value = member(call.args, "since")) since = json_unsigned(*value);
  std::size_t const max_chars = get_bounded_count_arg(call.args, "maxChars", 4000, 16000);
  auto found = table.find(context.session_id, *proc_id);
  if (!found) return error_outcome(std::move(found).error());
  AgentProcess& process = **found;
  process.touch(table.clock().now());
  // The exit is read before the output: once it is stored, all output is in the buffer.
  ProcessSnapshot const snapshot = process_snapshot(process, table.clock().now());
  // 2-3. The lines from the cursor on; the cursor moves on also when `since` was given.
  std::uint64_t const cursor = since ? *since : process.read_cursor();
  OutputRead const read =
      process.with_output([&](OutputBuffer const& buffer) { return buffer.read_from(cursor, max_chars); });
  process.set_read_cursor(read.next_cursor);
  // 4. The summary.
  std::string head = process_status_line(snapshot);
  if (read.dropped_count > 0)
    head += fmt::format(" \u00b7 {} earlier lines dropped (output ring is full)", read.dropped_count);
  if (read.truncated) head += " \u00b7 more output waiting, call os.proc.read again";
  std::string const summary =
      read.text.empty() ? fmt::format("{} \u00b7 no new output", head) : fmt::format("{}\n{}", head, read.text);
  // 5. The details.
  ToolOutcome outcome = ok_outcome(truncate_chars(summary, 16000));
  outcome.details = Json{{"procId", *proc_id},
                         {"running", snapshot.running},
                         {"exit", snapshot.exit ? Json(exit_info_json(*snapshot.exit)) : Json(nullptr)},
                         {"nextCursor", read.next_cursor},
                         {"truncated", read.truncated},
                         {"droppedLines", read.dropped_count}};
  return outcome;
}

ToolOutcome run_proc_write(ToolCallPayload const& call, ToolContext& context) {
  if (!context.processes) return no_table();
  AgentProcessTable& table = *context.processes;
  // 1. The arguments.
  auto proc_id = require_string_arg(call.args, "procId");
  if (!proc_id) return error_outcome(std::move(proc_id).error());
  Json const* data_value = member(call.args, "data");
  if (data_value == nullptr || !data_value->is_string()) return error_outcome("Missing string argument `data`");
  std::string const& data = data_value->get_ref<std::string const&>();
  // 2-4. A running process of the session, and a payload within the limit.
  auto found = table.find(context.session_id, *proc_id);
  if (!found) return error_outcome(std::move(found).error());
  AgentProcess& process = **found;
  if (process.exit_info()) return error_outcome(fmt::format("Process `{}` has already exited", *proc_id));
  if (data.size() > kMaxWriteBytes)
    return error_outcome(fmt::format("Payload is {} bytes; the limit is {}", data.size(), kMaxWriteBytes));
  // 5. Every byte as given. The descriptor does not block: while the terminal has no room the
  // write waits for it, and gives up when the run is cancelled.
  process.touch(table.clock().now());
  std::optional<ToolOutcome> failed = process.with_writer([&](utils::UniqueFd& fd) -> std::optional<ToolOutcome> {
    if (!fd.valid()) return error_outcome(fmt::format("Could not write to `{}`: {}", *proc_id, os_text(EBADF)));
    std::size_t written = 0;
    while (written < data.size()) {
      ssize_t const n = ::write(fd.get(), data.data() + written, data.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return error_outcome(fmt::format("Could not write to `{}`: {}", *proc_id, os_text(errno)));
      if (context.cancel.stop_requested())
        return ToolOutcome{ToolOutcomeStatus::Cancelled, std::string(kToolCallCancelled), std::nullopt};
      pollfd p{fd.get(), POLLOUT, 0};
      (void)::poll(&p, 1, kWritePollMs);
    }
    // Nothing is buffered on this side of the descriptor, so there is nothing to flush.
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  // 6. The answer.
  return ok_outcome(fmt::format("Wrote {} bytes to {}. Read the response with os.proc.read.", data.size(), *proc_id));
}

ToolOutcome run_proc_stop(ToolCallPayload const& call, ToolContext& context) {
  if (!context.processes) return no_table();
  AgentProcessTable& table = *context.processes;
  // 1. The arguments; a bad signal name fails before the lookup.
  auto proc_id = require_string_arg(call.args, "procId");
  if (!proc_id) return error_outcome(std::move(proc_id).error());
  ProcSignal signal = ProcSignal::Term;
  if (Json const* value = member(call.args, "signal"); value != nullptr && value->is_string()) {
    auto parsed = parse_signal_name(value->get_ref<std::string const&>());
    if (!parsed) return error_outcome(std::move(parsed).error());
    signal = *parsed;
  }
  // 2. The process, whose idle clock restarts.
  auto found = table.find(context.session_id, *proc_id);
  if (!found) return error_outcome(std::move(found).error());
  AgentProcess& process = **found;
  process.touch(table.clock().now());
  // 3-4. Every signal ends the group the same way; the record stays, so its last output can
  // still be read, and its reader records the exit.
  if (runtime::agent_process_running(process)) {
    if (auto killed = runtime::kill_agent_process(process); !killed) return error_outcome(std::move(killed).error());
  }
  // 5. The answer.
  return ok_outcome(fmt::format("Sent SIG{} to {}. Its remaining output is still readable with os.proc.read.",
                                signal_short_name(signal), *proc_id));
}

ToolOutcome run_proc_list(ToolCallPayload const& call, ToolContext& context) {
  // 1. The session's own processes, in procId byte order.
  std::vector<ProcessSnapshot> const own =
      context.processes ? context.processes->session_snapshots(context.session_id) : std::vector<ProcessSnapshot>{};
  std::string agent_section = "Agent-started processes: none";
  if (!own.empty()) {
    std::vector<std::string> lines;
    for (ProcessSnapshot const& s : own) lines.push_back(fmt::format("{} ({})", process_status_line(s), s.command));
    agent_section = fmt::format("Agent-started processes ({}):\n{}", own.size(), fmt::join(lines, "\n"));
  }
  // 2. The filter and the cap.
  std::optional<std::string> filter;
  if (Json const* value = member(call.args, "filter"); value != nullptr && value->is_string())
    filter = workspace::unicode_lower(value->get_ref<std::string const&>());
  std::size_t const max_entries = get_bounded_count_arg(call.args, "maxEntries", 100, 500);
  // 3. The machine's processes, by pid.
  auto listed = list_system_processes();
  if (!listed) return error_outcome(std::move(listed).error());
  std::vector<std::string> lines;
  for (SystemProcess const& p : *listed) {
    if (lines.size() == max_entries) break;
    if (filter && workspace::unicode_lower(p.name).find(*filter) == std::string::npos) continue;
    lines.push_back(fmt::format("{}\t{}\t{}", p.pid, p.memory, p.name));
  }
  std::string const system_section = fmt::format("System processes (pid\tmemory\tname):\n{}", fmt::join(lines, "\n"));
  // 4. Both, an empty line between them.
  return ok_outcome(truncate_chars(agent_section + "\n\n" + system_section, 16000));
}

ToolOutcome run_proc_kill(ToolCallPayload const& call, ToolContext&) {
  // 1. Checked before admission too; read again here.
  auto kill = parse_proc_kill_args(call.args);
  if (!kill) return std::move(kill).error();
  // 2. procps kill sends exactly the named signal to that one process.
  std::vector<std::string> argv = {"kill", "-s", std::string(signal_short_name(kill->signal)), "--",
                                   std::to_string(kill->pid)};
  auto ran = utils::run_capture(std::move(argv));
  // 3. Not started: its error.
  if (!ran) return error_outcome(ran.error().message);
  // 4. Its own text, through the one rule of finished programs.
  ProcessOutput output;
  output.exit_code = ran->status.code ? *ran->status.code : 128 + ran->status.signal.value_or(0);
  output.stdout_bytes = std::move(ran->stdout_bytes);
  output.stderr_bytes = std::move(ran->stderr_bytes);
  return command_output_outcome(output);
}

void register_process_tools(ToolBodies& bodies) {
  bodies.add("os.proc.spawn", run_proc_spawn);
  bodies.add("os.proc.read", run_proc_read);
  bodies.add("os.proc.write", run_proc_write);
  bodies.add("os.proc.stop", run_proc_stop);
  bodies.add("os.proc.list", run_proc_list);
  bodies.add("os.proc.kill", run_proc_kill);
}

void attach_pty_journal(state::AppState& app) {
  auto path = app.agent_terminal_journal_path();
  auto writer = app.member<runtime::PtyJournalWriter>();
  app.member<AgentProcessTable>()->set_journal_writer(
      [path, writer](AgentProcessTable& table) { runtime::write_pty_journal(table, *path, writer->rewrite); });
}

}  // namespace qc::agent::tools

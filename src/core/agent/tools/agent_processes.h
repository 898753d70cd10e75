#pragma once

// The programs the agent started in pseudo-terminals, by session, as the application state
// holds them: the output buffer each one's terminal fills, the record of one process, and the
// table that the terminal tools, the process journal, the session kill and the exit sweep share.
//
// Lock order: the table's lock may be held while a record's exit or last-activity lock is
// taken, never the other way round. Kills and journal writes happen after the table's lock is
// released.

#include "utils/clock.h"
#include "utils/process.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools {

// --- The terminal output buffer --------------------------------------------------------------

// One read of an OutputBuffer.
struct OutputRead {
  std::string text;
  std::uint64_t next_cursor = 0;  // absolute line number
  bool truncated = false;
  std::uint64_t dropped_count = 0;
  friend bool operator==(OutputRead const&, OutputRead const&) = default;
};

// What a process printed in its terminal, as a simple terminal shows it: UTF-8 decoded across
// chunk boundaries, carriage returns and backspaces followed, control sequences dropped, and a
// window of the most recent complete lines (262144 bytes, each line counted with its line feed)
// numbered from the first line ever completed. Not thread-safe: its owner guards it.
class OutputBuffer {
 public:
  static constexpr std::size_t kByteLimit = 0x40000;
  static constexpr std::size_t kMaxLineChars = 8192;

  // One chunk of raw terminal output.
  void push_bytes(std::string_view bytes);
  // One decoded character.
  void push_char(char32_t c);
  // The kept lines from absolute line `cursor` on, within about `max_chars` characters, then
  // the unfinished line when it fits (it never advances the cursor).
  [[nodiscard]] OutputRead read_from(std::uint64_t cursor, std::size_t max_chars) const;

  // Complete lines discarded from the front; also the number of the oldest kept line.
  [[nodiscard]] std::uint64_t dropped_lines() const { return m_dropped_lines; }
  // Lines completed so far; also the number of the next line.
  [[nodiscard]] std::uint64_t total_lines() const { return m_total_lines; }
  [[nodiscard]] std::uint64_t dropped_count() const { return m_dropped_count; }
  [[nodiscard]] std::size_t stored_bytes() const { return m_stored_bytes; }

 private:
  enum class EscapeState : std::uint8_t { Normal, Escape, ControlSequence, String, StringEscape };
  struct Line {
    std::string text;
    std::size_t chars = 0;
  };
  void store(char32_t c);
  void complete_line();

  std::deque<Line> m_lines;
  std::u32string m_current;
  std::string m_pending;
  std::size_t m_column = 0;
  std::uint64_t m_dropped_lines = 0;
  std::uint64_t m_total_lines = 0;
  std::size_t m_stored_bytes = 0;
  std::uint64_t m_dropped_count = 0;
  EscapeState m_escape_state = EscapeState::Normal;
};

// --- One process --------------------------------------------------------------------------

// How a process ended: its exit code, or 128 + N with the signal's short name ("KILL") after
// a death by signal N. A wait that failed reads {1, "UNKNOWN"}.
struct ExitInfo {
  std::uint32_t code = 0;
  std::optional<std::string> signal;
  friend bool operator==(ExitInfo const&, ExitInfo const&) = default;
};
using AgentProcessExit = ExitInfo;

[[nodiscard]] ExitInfo exit_info_from_status(utils::ExitStatus const& status);
// {"code": n} and, when present, "signal".
[[nodiscard]] nlohmann::ordered_json exit_info_json(ExitInfo const& exit);

// A started child. kill() is a forced termination of the child's process group; it may be
// called more than once and does nothing once the child has been reaped.
class AgentChild {
 public:
  virtual ~AgentChild() = default;
  [[nodiscard]] virtual tl::expected<void, std::string> kill() = 0;
  // Reaps the child when it has ended; nothing while it runs.
  [[nodiscard]] virtual tl::expected<std::optional<ExitInfo>, std::string> try_wait() = 0;
  // Waits until the child ends and reaps it.
  [[nodiscard]] virtual tl::expected<ExitInfo, std::string> wait() = 0;
};

// A child leading a process group of its own: kill() is SIGKILL to the group, then the child is
// reaped.
class ProcessGroupChild final : public AgentChild {
 public:
  explicit ProcessGroupChild(utils::Child child) : m_child(std::move(child)) {}
  [[nodiscard]] tl::expected<void, std::string> kill() override;
  [[nodiscard]] tl::expected<std::optional<ExitInfo>, std::string> try_wait() override;
  [[nodiscard]] tl::expected<ExitInfo, std::string> wait() override;

 private:
  utils::Child m_child;
};

// What a spawn hands to a new record.
struct AgentProcessStart {
  std::string id;       // the procId, "proc-<n>"
  std::string command;  // display text, at most 120 characters
  std::optional<std::uint32_t> pid;
  utils::Clock::TimePoint started{};
  std::uint64_t started_at_secs = 0;
  std::unique_ptr<AgentChild> child;
  utils::UniqueFd writer;  // the terminal's input side
  utils::UniqueFd master;  // keeps the terminal open while the record exists
};

// One process of the table. Every field that changes has a lock of its own; each accessor
// takes only its own.
class AgentProcess {
 public:
  explicit AgentProcess(AgentProcessStart start);
  // A record without a terminal (the journal's and the session kill's view of a process).
  AgentProcess(std::string proc_id, std::optional<std::uint32_t> pid, std::uint64_t started_at_secs,
               std::unique_ptr<AgentChild> child);

  [[nodiscard]] std::string const& proc_id() const { return m_id; }
  [[nodiscard]] std::string const& command() const { return m_command; }
  [[nodiscard]] std::optional<std::uint32_t> pid() const { return m_pid; }
  [[nodiscard]] utils::Clock::TimePoint started() const { return m_started; }
  [[nodiscard]] std::uint64_t started_at_secs() const { return m_started_at_secs; }
  [[nodiscard]] int master_fd() const { return m_master.get(); }

  // Absent while the process runs.
  [[nodiscard]] std::optional<ExitInfo> exit_info() const;
  void set_exit_info(ExitInfo exit);
  // Blocks (in real time, at most `limit`) until the exit information is stored; true then.
  [[nodiscard]] bool wait_for_exit(std::chrono::milliseconds limit) const;

  // Runs f with the child under its own lock.
  template <class F>
  decltype(auto) with_child(F&& f) {
    std::lock_guard const lock(m_child_mutex);
    return std::forward<F>(f)(*m_child);
  }
  // Runs f with the output buffer under its own lock.
  template <class F>
  decltype(auto) with_output(F&& f) {
    std::lock_guard const lock(m_output_mutex);
    return std::forward<F>(f)(m_output);
  }
  // Runs f with the terminal's input side (invalid for a record without a terminal) under its
  // own lock.
  template <class F>
  decltype(auto) with_writer(F&& f) {
    std::lock_guard const lock(m_writer_mutex);
    return std::forward<F>(f)(m_writer);
  }

  [[nodiscard]] std::uint64_t read_cursor() const;
  void set_read_cursor(std::uint64_t cursor);
  [[nodiscard]] utils::Clock::TimePoint last_activity() const;
  void touch(utils::Clock::TimePoint now);

 private:
  std::string const m_id;
  std::string const m_command;
  std::optional<std::uint32_t> const m_pid;
  utils::Clock::TimePoint const m_started;
  std::uint64_t const m_started_at_secs;
  utils::UniqueFd const m_master;

  std::mutex m_output_mutex;
  OutputBuffer m_output;  // guarded by m_output_mutex
  std::mutex m_child_mutex;
  std::unique_ptr<AgentChild> m_child;  // guarded by m_child_mutex
  mutable std::mutex m_exit_mutex;
  mutable std::condition_variable m_exit_changed;
  std::optional<ExitInfo> m_exit;  // guarded by m_exit_mutex
  std::mutex m_writer_mutex;
  utils::UniqueFd m_writer;  // guarded by m_writer_mutex
  mutable std::mutex m_cursor_mutex;
  std::uint64_t m_read_cursor = 0;  // guarded by m_cursor_mutex
  mutable std::mutex m_activity_mutex;
  utils::Clock::TimePoint m_last_activity;  // guarded by m_activity_mutex
};
using AgentProcessRecord = AgentProcess;

// A copy of a record for results.
struct ProcessSnapshot {
  std::string id;
  std::string command;
  std::optional<ExitInfo> exit;
  std::optional<std::uint32_t> pid;
  std::uint64_t elapsed_secs = 0;
  bool running = true;
};

[[nodiscard]] ProcessSnapshot process_snapshot(AgentProcess const& process, utils::Clock::TimePoint now);
// "<id> running for <n>s", "<id> exited with code <n>" or "<id> killed by SIG<signal>".
[[nodiscard]] std::string process_status_line(ProcessSnapshot const& snapshot);

// --- The table -------------------------------------------------------------------------------

using SessionProcesses = std::map<std::string, std::shared_ptr<AgentProcess>, std::less<>>;
using ProcessSessions = std::map<std::string, SessionProcesses, std::less<>>;

// Session id -> procId -> record, with the id counter and the spawns under way. Held only for
// map operations, never across a kill, a child or a file.
class AgentProcessTable {
 public:
  static constexpr std::string_view state_member = "agent terminal processes";
  static constexpr std::size_t kMaxProcesses = 16;
  static constexpr std::size_t kMaxSessionProcesses = 4;
  static constexpr std::chrono::seconds kFinishedIdleLimit{300};
  static constexpr std::chrono::seconds kRunningIdleLimit{1800};

  AgentProcessTable() : AgentProcessTable(utils::real_clock()) {}
  // The clock stamps starts and activity and measures idleness; not owned, outlives the table.
  explicit AgentProcessTable(utils::Clock& clock) : m_clock(clock) {}
  AgentProcessTable(AgentProcessTable const&) = delete;
  AgentProcessTable& operator=(AgentProcessTable const&) = delete;

  [[nodiscard]] utils::Clock& clock() const { return m_clock; }

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(m_sessions);
  }

  // Takes out every process idle for at least 1800 s while running or 300 s once finished,
  // and every session left empty; answers them for the caller to kill.
  [[nodiscard]] std::vector<std::shared_ptr<AgentProcess>> take_idle();

  // Counts the table's and the session's processes, spawns under way included; reserves one
  // more when both are below their limits, else answers the limit's message.
  [[nodiscard]] tl::expected<void, std::string> reserve_spawn(std::string_view session_id);
  // Gives a reservation back (the spawn failed).
  void release_spawn(std::string_view session_id);
  // "proc-<n>", n counting every id handed out, from 1.
  [[nodiscard]] std::string next_proc_id();
  // Files a reserved spawn's record under its session.
  void insert_reserved(std::string const& session_id, std::shared_ptr<AgentProcess> process);

  // The session's record of that procId, or "No process `<id>` in this session".
  [[nodiscard]] tl::expected<std::shared_ptr<AgentProcess>, std::string> find(std::string_view session_id,
                                                                              std::string_view proc_id);
  // The session's records in procId byte order.
  [[nodiscard]] std::vector<ProcessSnapshot> session_snapshots(std::string_view session_id);

  // The journal's rewrite, installed by whoever keeps the journal; without one nothing is
  // written. Called after every spawn and after a sweep that took something out.
  using JournalWriter = std::function<void(AgentProcessTable&)>;
  void set_journal_writer(JournalWriter writer);
  void write_journal();

 private:
  utils::Clock& m_clock;  // not owned: the application's clock or a test's
  std::mutex m_mutex;
  ProcessSessions m_sessions;                                             // guarded by m_mutex
  std::uint64_t m_next_id = 0;                                            // guarded by m_mutex
  std::size_t m_reserved = 0;                                             // guarded by m_mutex
  std::map<std::string, std::size_t, std::less<>> m_reserved_by_session;  // guarded by m_mutex
  std::mutex m_journal_mutex;
  JournalWriter m_journal_writer;  // guarded by m_journal_mutex
};

}  // namespace qc::agent::tools

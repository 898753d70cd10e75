/*
 * Turns raw terminal bytes into numbered text lines and tracks, by session, the processes that
 * print them. Bytes pass through the UTF-8 decoder in push_bytes and the escape-sequence states in
 * push_char into a current line, which complete_line moves to the bounded window that read_from
 * serves. A spawn calls reserve_spawn first, then either insert_reserved or release_spawn, both of
 * which give the reservation back. Storing an exit with set_exit_info wakes wait_for_exit and
 * changes what snapshots and take_idle see. Records are shared pointers, so one removed from the
 * table lives on for callers still holding it.
 */
#include "core/agent/tools/agent_processes.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <string.h>

#include <csignal>

namespace qc::agent::tools {

// --- OutputBuffer ----------------------------------------------------------------------------

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void OutputBuffer::push_bytes(std::string_view bytes) {
  // 1. The leftover of the previous chunk goes first.
  std::string joined;
  std::string_view data = bytes;
  if (!m_pending.empty()) {
    joined = std::move(m_pending);
    joined.append(bytes);
    data = joined;
  }
  // A moved-from string has an unspecified value, so it is emptied explicitly; `data` views
  // `joined` by now and is not affected.
  m_pending.clear();
  // 2. Decode: each invalid sequence is one U+FFFD (its maximal valid prefix is skipped), an
  // incomplete sequence at the very end waits for the next chunk.
  auto const* p = reinterpret_cast<unsigned char const*>(data.data());
  std::size_t const n = data.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char const b = p[i];
    if (b < 0x80) {
      push_char(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead. The narrower bounds below reject
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // 80..C1 and F5..FF cannot start a sequence, so each such byte is replaced on its own.
      push_char(kReplacement);
      ++i;
      continue;
    }
    std::size_t valid = 1;  // bytes of the sequence that are right so far
    bool incomplete = false;
    while (valid < length) {
      if (i + valid >= n) {
        incomplete = true;
        break;
      }
      unsigned char const next = p[i + valid];
      bool const ok = valid == 1 ? (next >= low && next <= high) : continuation(next);
      if (!ok) break;
      ++valid;
    }
    if (incomplete) {
      // At most three bytes wait here. With E2 82 at the end of one chunk and AC at the start of
      // the next, the joined bytes decode to U+20AC.
      m_pending.assign(data.substr(i));
      break;
    }
    if (valid < length) {
      push_char(kReplacement);
      // The byte that broke the sequence is not skipped, as it may start a character itself: E2 82
      // 41 gives U+FFFD and then "A".
      i += valid;
      continue;
    }
    // The mask keeps the lead's payload bits and each further byte adds six. For E2 82 AC that is
    // 0x2, then 0x82, then 0x20AC.
    char32_t c = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    push_char(c);
    i += length;
  }
  // 3. A leftover is never longer than a sequence.
  if (m_pending.size() > 4) m_pending.clear();
}

void OutputBuffer::push_char(char32_t c) {
  // The state is a member, so an escape sequence split between two chunks is still recognised and
  // dropped as a whole.
  switch (m_escape_state) {
    case EscapeState::Normal:
      switch (c) {
        case 8:
          if (m_column > 0) --m_column;
          return;
        case 9:
          store(c);
          return;
        case 10:
          complete_line();
          return;
        case 13:
          // Only the column moves and the text stays, so later characters overwrite it in place:
          // "abc", a carriage return and "X" leave "Xbc".
          m_column = 0;
          return;
        case 27:
          m_escape_state = EscapeState::Escape;
          return;
        default:
          if (c < 32 || c == 127) return;
          store(c);
          return;
      }
    case EscapeState::Escape:
      // "[" opens a control sequence, and the five characters tested next open a string that runs
      // to its terminator. Any other character is consumed as the end of a two-character escape.
      if (c == '[')
        m_escape_state = EscapeState::ControlSequence;
      else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_')
        m_escape_state = EscapeState::String;
      else
        m_escape_state = EscapeState::Normal;
      return;
    case EscapeState::ControlSequence:
      // Parameters such as the "31" in ESC[31m lie below 64 and are swallowed; the "m" (109) is in
      // the final range and ends the sequence.
      if (c >= 64 && c <= 126) m_escape_state = EscapeState::Normal;
      return;
    case EscapeState::String:
      // A string ends at BEL or at ESC followed by a backslash, so an ESC has to be remembered
      // until the next character decides.
      if (c == 7)
        m_escape_state = EscapeState::Normal;
      else if (c == 27)
        m_escape_state = EscapeState::StringEscape;
      return;
    case EscapeState::StringEscape:
      if (c == '\\')
        m_escape_state = EscapeState::Normal;
      else if (c != 27)
        m_escape_state = EscapeState::String;
      return;
  }
}

void OutputBuffer::store(char32_t c) {
  // m_column never exceeds m_current.size(). Below the end a character overwrites, at the end it
  // appends, and once the line holds kMaxLineChars further appends are dropped while overwriting
  // still works.
  if (m_column < m_current.size()) {
    m_current[m_column++] = c;
  } else if (m_current.size() < kMaxLineChars) {
    m_current.push_back(c);
    m_column = m_current.size();
  }
}

void OutputBuffer::complete_line() {
  Line line;
  // Length is kept in code points for the reader's character budget, while m_stored_bytes counts
  // UTF-8 bytes for the window limit.
  line.chars = m_current.size();
  line.text.reserve(m_current.size());
  for (char32_t c : m_current) utils::append_utf8(line.text, c);
  m_current.clear();
  m_column = 0;
  m_stored_bytes += line.text.size() + 1;
  m_lines.push_back(std::move(line));
  ++m_total_lines;
  // The newest line is never dropped, however long it is.
  while (m_stored_bytes > kByteLimit && m_lines.size() >= 2) {
    // Must match the amount added when the line was stored, its line feed included, or the byte
    // count drifts from the window's content.
    std::size_t const size = m_lines.front().text.size() + 1;
    m_stored_bytes = m_stored_bytes > size ? m_stored_bytes - size : 0;
    m_lines.pop_front();
    ++m_dropped_lines;
    ++m_dropped_count;
  }
}

OutputRead OutputBuffer::read_from(std::uint64_t cursor, std::size_t max_chars) const {
  // 1. A cursor older than the oldest kept line starts there and says so.
  OutputRead read;
  read.truncated = cursor < m_dropped_lines;
  // After clamping, cursor - m_dropped_lines is a valid index into m_lines or its end, since
  // m_total_lines - m_dropped_lines equals m_lines.size(). A cursor past the newest line reads
  // from the end.
  cursor = std::min(std::max(cursor, m_dropped_lines), m_total_lines);
  // 2. Whole lines while they fit; a first line is taken whole whatever its length.
  std::size_t text_chars = 0;
  bool stopped = false;
  for (auto index = static_cast<std::size_t>(cursor - m_dropped_lines); index < m_lines.size(); ++index) {
    Line const& line = m_lines[index];
    if (!read.text.empty()) {
      // The extra one is the separating line feed: with 4 characters taken and a limit of 10, a
      // line of 5 fits and a line of 6 stops the read.
      if (text_chars + line.chars + 1 > max_chars) {
        read.truncated = true;
        stopped = true;
        break;
      }
      read.text.push_back('\n');
      ++text_chars;
    }
    read.text.append(line.text);
    text_chars += line.chars;
    ++cursor;
    if (text_chars >= max_chars) {
      read.truncated = true;
      stopped = true;
      break;
    }
  }
  // 3. The unfinished line, when everything complete was taken and it fits.
  if (!stopped && cursor == m_total_lines && !m_current.empty()) {
    // The cursor stays put, so the same line is delivered again, in its later form, by the next
    // read from next_cursor.
    if (text_chars + m_current.size() + 1 <= max_chars) {
      if (!read.text.empty()) read.text.push_back('\n');
      for (char32_t c : m_current) utils::append_utf8(read.text, c);
    } else {
      read.truncated = true;
    }
  }
  read.next_cursor = cursor;
  read.dropped_count = m_dropped_count;
  return read;
}

// --- Exit information and children ----------------------------------------------------------

ExitInfo exit_info_from_status(utils::ExitStatus const& status) {
  if (status.code) return {static_cast<std::uint32_t>(*status.code), std::nullopt};
  if (status.signal) {
    // The name comes without its "SIG" prefix and is null for a number that has none, which then
    // becomes decimal text. Signal 9 gives {137, "KILL"}.
    char const* name = ::sigabbrev_np(*status.signal);
    return {128u + static_cast<std::uint32_t>(*status.signal),
            name != nullptr ? std::string(name) : std::to_string(*status.signal)};
  }
  return {1, "UNKNOWN"};
}

nlohmann::ordered_json exit_info_json(ExitInfo const& exit) {
  nlohmann::ordered_json out{{"code", exit.code}};
  if (exit.signal) out["signal"] = *exit.signal;
  return out;
}

tl::expected<void, std::string> ProcessGroupChild::kill() {
  // The group is signalled while the child is not yet reaped, so its id cannot have been reused.
  if (auto sent = m_child.signal(SIGKILL); !sent) return tl::make_unexpected(sent.error().message);
  // The status obtained here is discarded: the caller learns only whether the kill worked, and no
  // exit information is stored on the record.
  if (auto reaped = m_child.wait(); !reaped) return tl::make_unexpected(reaped.error().message);
  return {};
}

tl::expected<std::optional<ExitInfo>, std::string> ProcessGroupChild::try_wait() {
  auto status = m_child.try_wait();
  if (!status) return tl::make_unexpected(status.error().message);
  // Three outcomes stay distinct: an error, an empty optional while the child runs, and the exit
  // information once it has ended.
  if (!*status) return std::optional<ExitInfo>();
  return exit_info_from_status(**status);
}

tl::expected<ExitInfo, std::string> ProcessGroupChild::wait() {
  auto status = m_child.wait();
  if (!status) return tl::make_unexpected(status.error().message);
  return exit_info_from_status(*status);
}

// --- AgentProcess ----------------------------------------------------------------------------

AgentProcess::AgentProcess(AgentProcessStart start)
    : m_id(std::move(start.id)),
      m_command(std::move(start.command)),
      m_pid(start.pid),
      m_started(start.started),
      m_started_at_secs(start.started_at_secs),
      m_master(std::move(start.master)),
      m_child(std::move(start.child)),
      m_writer(std::move(start.writer)),
      m_last_activity(start.started) {}

// Command, start time and both descriptors are left at their defaults. Last activity is copied
// from that default start time, so idleness counts from there until touch() is called.
AgentProcess::AgentProcess(std::string proc_id, std::optional<std::uint32_t> pid, std::uint64_t started_at_secs,
                           std::unique_ptr<AgentChild> child)
    : AgentProcess(AgentProcessStart{std::move(proc_id), {}, pid, {}, started_at_secs, std::move(child), {}, {}}) {}

std::optional<ExitInfo> AgentProcess::exit_info() const {
  std::lock_guard const lock(m_exit_mutex);
  return m_exit;
}

void AgentProcess::set_exit_info(ExitInfo exit) {
  {
    std::lock_guard const lock(m_exit_mutex);
    m_exit = std::move(exit);
  }
  // Every waiter is woken, after the lock is released so that none wakes only to block on it.
  m_exit_changed.notify_all();
}

bool AgentProcess::wait_for_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_exit_mutex);
  // The predicate covers an exit stored before the call as well as spurious wakeups; false means
  // the limit passed with no exit stored.
  return m_exit_changed.wait_for(lock, limit, [&] { return m_exit.has_value(); });
}

std::uint64_t AgentProcess::read_cursor() const {
  std::lock_guard const lock(m_cursor_mutex);
  return m_read_cursor;
}

// Getting and setting lock separately, so a read followed by a set is not one atomic step.
void AgentProcess::set_read_cursor(std::uint64_t cursor) {
  std::lock_guard const lock(m_cursor_mutex);
  m_read_cursor = cursor;
}

utils::Clock::TimePoint AgentProcess::last_activity() const {
  std::lock_guard const lock(m_activity_mutex);
  return m_last_activity;
}

void AgentProcess::touch(utils::Clock::TimePoint now) {
  std::lock_guard const lock(m_activity_mutex);
  m_last_activity = now;
}

ProcessSnapshot process_snapshot(AgentProcess const& process, utils::Clock::TimePoint now) {
  ProcessSnapshot s;
  s.id = process.proc_id();
  s.command = process.command();
  s.exit = process.exit_info();
  s.pid = process.pid();
  auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - process.started()).count();
  // A start later than `now` would give a negative count, which the unsigned field would turn into
  // a huge number; it reads as 0 instead.
  s.elapsed_secs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  // Derived from the copy taken above rather than from a second query, so `running` and `exit`
  // cannot disagree if the process ends meanwhile.
  s.running = !s.exit.has_value();
  return s;
}

std::string process_status_line(ProcessSnapshot const& s) {
  if (!s.exit) return fmt::format("{} running for {}s", s.id, s.elapsed_secs);
  // The signal decides before the code does, so {137, "KILL"} reads "killed by SIGKILL" and not
  // "exited with code 137".
  if (!s.exit->signal) return fmt::format("{} exited with code {}", s.id, s.exit->code);
  return fmt::format("{} killed by SIG{}", s.id, *s.exit->signal);
}

// --- AgentProcessTable -----------------------------------------------------------------------

std::vector<std::shared_ptr<AgentProcess>> AgentProcessTable::take_idle() {
  auto const now = m_clock.now();
  std::vector<std::shared_ptr<AgentProcess>> taken;
  std::lock_guard const lock(m_mutex);
  for (auto session = m_sessions.begin(); session != m_sessions.end();) {
    SessionProcesses& procs = session->second;
    for (auto it = procs.begin(); it != procs.end();) {
      auto const idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second->last_activity());
      bool const running = !it->second->exit_info().has_value();
      // Idle time is cut to whole seconds, so a finished process at 299.9 s stays and one at 300 s
      // is taken.
      if (idle >= (running ? kRunningIdleLimit : kFinishedIdleLimit)) {
        // The pointer is copied before the erase, which keeps the record alive for the caller to
        // kill once the table's lock is gone.
        taken.push_back(it->second);
        it = procs.erase(it);
      } else {
        ++it;
      }
    }
    session = procs.empty() ? m_sessions.erase(session) : std::next(session);
  }
  return taken;
}

tl::expected<void, std::string> AgentProcessTable::reserve_spawn(std::string_view session_id) {
  std::lock_guard const lock(m_mutex);
  // Reservations count like records, so 14 records and 2 spawns under way already reach the limit
  // of 16. Finished records count too until they are removed.
  std::size_t total = m_reserved;
  for (auto const& [id, procs] : m_sessions) total += procs.size();
  if (total >= kMaxProcesses)
    return tl::make_unexpected(
        fmt::format("Too many live processes ({}/{}); stop one with os.proc.stop first", total, kMaxProcesses));
  std::size_t in_session = 0;
  if (auto it = m_sessions.find(session_id); it != m_sessions.end()) in_session += it->second.size();
  if (auto it = m_reserved_by_session.find(session_id); it != m_reserved_by_session.end()) in_session += it->second;
  if (in_session >= kMaxSessionProcesses)
    return tl::make_unexpected(
        fmt::format("This session already holds {}/{} processes; stop one with os.proc.stop first", in_session,
                    kMaxSessionProcesses));
  // Checked and counted under one lock, so two simultaneous spawns cannot both take the last
  // place.
  ++m_reserved;
  ++m_reserved_by_session[std::string(session_id)];
  return {};
}

void AgentProcessTable::release_spawn(std::string_view session_id) {
  std::lock_guard const lock(m_mutex);
  if (m_reserved > 0) --m_reserved;
  // The entry goes when its count reaches zero, so the map holds only sessions with spawns under
  // way.
  if (auto it = m_reserved_by_session.find(session_id); it != m_reserved_by_session.end())
    if (--it->second == 0) m_reserved_by_session.erase(it);
}

std::string AgentProcessTable::next_proc_id() {
  std::lock_guard const lock(m_mutex);
  // The counter is shared by all sessions and never goes back, so an id is not reused after its
  // process is gone.
  return fmt::format("proc-{}", ++m_next_id);
}

void AgentProcessTable::insert_reserved(std::string const& session_id, std::shared_ptr<AgentProcess> process) {
  std::lock_guard const lock(m_mutex);
  // The reservation is dropped and the record added under the same lock, so no other caller sees
  // the process counted twice or not at all.
  if (m_reserved > 0) --m_reserved;
  if (auto it = m_reserved_by_session.find(session_id); it != m_reserved_by_session.end())
    if (--it->second == 0) m_reserved_by_session.erase(it);
  std::string id = process->proc_id();
  m_sessions[session_id][std::move(id)] = std::move(process);
}

tl::expected<std::shared_ptr<AgentProcess>, std::string> AgentProcessTable::find(std::string_view session_id,
                                                                                 std::string_view proc_id) {
  {
    std::lock_guard const lock(m_mutex);
    // The lookup stays within the session, so an id that belongs to another session gets the same
    // answer as an unknown one.
    if (auto session = m_sessions.find(session_id); session != m_sessions.end())
      if (auto it = session->second.find(proc_id); it != session->second.end()) return it->second;
  }
  return tl::make_unexpected(fmt::format("No process `{}` in this session", proc_id));
}

std::vector<ProcessSnapshot> AgentProcessTable::session_snapshots(std::string_view session_id) {
  // One reading of the clock serves all the snapshots, so their elapsed times are comparable.
  auto const now = m_clock.now();
  std::vector<ProcessSnapshot> out;
  std::lock_guard const lock(m_mutex);
  if (auto session = m_sessions.find(session_id); session != m_sessions.end())
    for (auto const& [id, process] : session->second) out.push_back(process_snapshot(*process, now));
  return out;
}

void AgentProcessTable::set_journal_writer(JournalWriter writer) {
  std::lock_guard const lock(m_journal_mutex);
  m_journal_writer = std::move(writer);
}

void AgentProcessTable::write_journal() {
  JournalWriter writer;
  {
    std::lock_guard const lock(m_journal_mutex);
    // The writer is copied and then called with no lock held, so it can use the table and even
    // install another writer without deadlock. Callers must not hold the table's lock either, as
    // the mutex is not recursive.
    writer = m_journal_writer;
  }
  if (writer) writer(*this);
}

}  // namespace qc::agent::tools

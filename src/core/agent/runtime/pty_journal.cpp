/*
 * Keeps a file of running agent processes in step with the process table and ends processes by
 * session or all together. Table work is short: records are copied or moved out under the table's
 * lock, and killing and file work follow after its release. A rewrite takes the journal lock first
 * and the table lock inside it, then writes a temporary file and renames it over the journal.
 * Killing a session's processes ends with a rewrite, while killing all of them leaves that to the
 * caller.
 */
#include "core/agent/runtime/pty_journal.h"

#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace fs = std::filesystem;

namespace qc::agent::runtime {

using tools::AgentProcessRecord;
using tools::AgentProcessTable;

bool agent_process_running(AgentProcessRecord const& record) { return !record.exit_info().has_value(); }

std::optional<tools::AgentProcessExit> read_process_exit(AgentProcessRecord const& record) {
  return record.exit_info();
}

tl::expected<void, std::string> kill_agent_process(AgentProcessRecord& record) {
  auto killed = record.with_child([](tools::AgentChild& child) { return child.kill(); });
  if (!killed) return tl::make_unexpected("Could not kill process: " + killed.error());
  return {};
}

std::string pty_journal_text(AgentProcessTable& table) {
  // Copy what is needed and release the table before any file work.
  std::vector<std::shared_ptr<AgentProcessRecord>> records = table.with([](auto& sessions) {
    // The shared pointers keep the records alive once the table is released, even if their session
    // is taken out meanwhile.
    std::vector<std::shared_ptr<AgentProcessRecord>> all;
    for (auto const& [session, procs] : sessions)
      for (auto const& [id, record] : procs) all.push_back(record);
    return all;
  });
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto const& r : records) {
    if (!r->pid() || !agent_process_running(*r)) continue;
    entries.push_back({{"proc_id", r->proc_id()}, {"pid", *r->pid()}, {"started_at_secs", r->started_at_secs()}});
  }
  // The default handler throws on text that is not valid UTF-8; with replace such bytes become the
  // replacement character and the journal is still written.
  return entries.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The temporary file lies beside the journal, so the rename stays in one file system and swaps the
// file in one step. A failure before that leaves the old journal as it was.
tl::expected<void, std::string> replace_journal(fs::path const& journal, std::string const& text) {
  fs::path temp = journal;
  temp.replace_extension(".json.tmp");
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return tl::make_unexpected(utils::last_os_error().message);
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop goes on from what was written; an
    // interrupted call is repeated.
    ssize_t const w = ::write(fd.get(), text.data() + written, text.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    written += static_cast<std::size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  // Closed by hand to see a late write error; release() keeps the descriptor from being closed a
  // second time.
  if (::close(fd.release()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  if (::rename(temp.c_str(), journal.c_str()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

}  // namespace

void write_pty_journal(AgentProcessTable& table, state::Guarded<std::optional<fs::path>>& journal_path,
                       std::mutex& rewrite) {
  std::optional<fs::path> const path = journal_path.get();
  if (!path) return;
  // One rewrite at a time, so the journal is always one whole file written by one of them; the
  // entries are taken under the same lock, so the later rewrite also holds the later table.
  std::lock_guard const one_at_a_time(rewrite);
  std::string const text = pty_journal_text(table);
  if (auto done = replace_journal(*path, text); !done)
    QC_LOG_WARN(kPtyTarget, "[agent-pty] could not update {}: {}", utils::to_utf8_lossy(path->native()), done.error());
}

void write_pty_journal(state::AppState& app) {
  write_pty_journal(*app.member<AgentProcessTable>(), *app.agent_terminal_journal_path(),
                    app.member<PtyJournalWriter>()->rewrite);
}

void agent_kill_session_procs(state::AppState& app, std::string_view session_id) {
  tools::SessionProcesses removed = app.member<AgentProcessTable>()->with([&](auto& sessions) {
    tools::SessionProcesses taken;
    // extract removes the session's entry from the table under the lock, so another caller cannot
    // take the same processes. An unknown session gives an empty result.
    if (auto it = sessions.find(session_id); it != sessions.end()) taken = std::move(sessions.extract(it).mapped());
    return taken;
  });
  for (auto const& [id, record] : removed) (void)kill_agent_process(*record);
  write_pty_journal(app);
}

// Counts the records taken out, including those already exited or whose kill failed.
std::size_t kill_all_agent_processes(state::AppState& app) {
  auto all = app.member<AgentProcessTable>()->with([](auto& sessions) { return std::exchange(sessions, {}); });
  std::size_t count = 0;
  for (auto const& [session, procs] : all)
    for (auto const& [id, record] : procs) {
      (void)kill_agent_process(*record);
      ++count;
    }
  return count;
}

}  // namespace qc::agent::runtime

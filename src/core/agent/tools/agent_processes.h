#pragma once

// The programs the agent started in pseudo-terminals, by session, as the application state
// holds them: what the process journal, the session kill and the exit sweep read of a record,
// and a child that can be killed.

#include "utils/process.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::tools {

// A started child. kill() is a forced termination; it may be called more than once.
class AgentChild {
 public:
  virtual ~AgentChild() = default;
  [[nodiscard]] virtual tl::expected<void, std::string> kill() = 0;
};

// A child leading a process group of its own: kill() is SIGKILL to the group, then the child is
// reaped.
class ProcessGroupChild final : public AgentChild {
 public:
  explicit ProcessGroupChild(utils::Child child) : m_child(std::move(child)) {}
  [[nodiscard]] tl::expected<void, std::string> kill() override;

 private:
  utils::Child m_child;
};

struct AgentProcessExit {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(AgentProcessExit const&, AgentProcessExit const&) = default;
};

class AgentProcessRecord {
 public:
  AgentProcessRecord(std::string proc_id, std::optional<std::uint32_t> pid, std::uint64_t started_at_secs,
                     std::unique_ptr<AgentChild> child)
      : m_proc_id(std::move(proc_id)), m_pid(pid), m_started_at_secs(started_at_secs), m_child(std::move(child)) {}

  [[nodiscard]] std::string const& proc_id() const { return m_proc_id; }
  [[nodiscard]] std::optional<std::uint32_t> pid() const { return m_pid; }
  [[nodiscard]] std::uint64_t started_at_secs() const { return m_started_at_secs; }

  // Absent while the process runs.
  [[nodiscard]] std::optional<AgentProcessExit> exit_info() const {
    std::lock_guard const lock(m_exit_mutex);
    return m_exit;
  }
  void set_exit_info(AgentProcessExit exit) {
    std::lock_guard const lock(m_exit_mutex);
    m_exit = exit;
  }

  // Runs f with the child under its own lock.
  template <class F>
  decltype(auto) with_child(F&& f) {
    std::lock_guard const lock(m_child_mutex);
    return std::forward<F>(f)(*m_child);
  }

 private:
  std::string const m_proc_id;
  std::optional<std::uint32_t> const m_pid;
  std::uint64_t const m_started_at_secs;
  mutable std::mutex m_exit_mutex;
  std::optional<AgentProcessExit> m_exit;  // guarded by m_exit_mutex
  std::mutex m_child_mutex;
  std::unique_ptr<AgentChild> m_child;  // guarded by m_child_mutex
};

using SessionProcesses = std::map<std::string, std::shared_ptr<AgentProcessRecord>, std::less<>>;

// Session id -> proc_id -> record. Held only for map operations, never across a kill or a file.
struct AgentProcessTable {
  static constexpr std::string_view state_member = "agent terminal processes";

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard const lock(m_mutex);
    return std::forward<F>(f)(m_sessions);
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, SessionProcesses, std::less<>> m_sessions;  // guarded by m_mutex
};

}  // namespace qc::agent::tools

#include "platform/shell/answer.h"

#include <atomic>
#include <mutex>

namespace qc::shell {

std::string Answer::error_message() const {
  if (m_json.is_string()) return m_json.get<std::string>();
  return m_json.dump();
}

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
  std::mutex name_mutex;  // guards command
  std::string command;

  ~State() {
    if (answered.exchange(true) || !sink) return;
    // The handler let its reply go without answering: answer for it, so the caller is not left
    // waiting for an answer that can no longer come.
    std::string const name = command.empty() ? std::string("the command") : "command `" + command + "`";
    sink(Answer::error_text(name + " ended without an answer"));
  }
};

Reply::Reply(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

bool Reply::send(Answer answer) const {
  if (!m_state || m_state->answered.exchange(true)) return false;
  if (m_state->sink) m_state->sink(std::move(answer));
  return true;
}

bool Reply::answered() const { return m_state && m_state->answered.load(); }

void Reply::set_command_for_diagnostics(std::string name) const {
  if (!m_state) return;
  std::lock_guard const lock(m_state->name_mutex);
  m_state->command = std::move(name);
}

}  // namespace qc::shell

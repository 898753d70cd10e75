#pragma once

// The context expansion handshake: when a local model's context is too small for an agent step,
// the host asks the front end to enlarge it. It emits "local_backend://auto_increase_ctx" with
// an AutoIncreaseRequest and waits for one answer on
// "local_backend://auto_increase_ctx_done/<request_id>"; nothing in the host answers.
//
// Requests for the same backend and model are coalesced: the first is the leader and talks to
// the front end, later ones follow and receive the leader's outcome. Every ending is an
// ExpansionOutcome; failures carry a short reason ("timeout_after_60s", "cancelled", ...).
// The waits follow an injected clock; a leader always publishes its outcome, also when it
// leaves by an exception, so that no key stays claimed by an abandoned leader.

#include "utils/clock.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::shell {
class EventHub;
}

namespace qc::context_expansion {

inline constexpr std::string_view kTarget = "app_lib::core::server::context_expansion";
inline constexpr std::string_view kRequestEvent = "local_backend://auto_increase_ctx";
inline constexpr std::string_view kDoneEventPrefix = "local_backend://auto_increase_ctx_done/";
inline constexpr std::chrono::seconds kAnswerLimit{60};

struct ExpansionOutcome {
  bool ok = false;
  std::optional<std::uint64_t> new_ctx_len;
  std::optional<std::string> reason;
  friend bool operator==(ExpansionOutcome const&, ExpansionOutcome const&) = default;
};

// {ok: false, reason}.
[[nodiscard]] ExpansionOutcome failure(std::string reason);

// AutoIncreaseDoneEvent read from the answer's JSON text: an object (`ok` required, `new_ctx_len`
// an unsigned integer or null, `reason` a string or null, other members skipped, a member given
// twice refused) or an array of exactly those three values.
[[nodiscard]] tl::expected<ExpansionOutcome, std::string> read_done_event(std::string_view payload_text);

// The event facility the handshake uses.
class EventPort {
 public:
  using Listener = std::function<void(std::string const& payload_text)>;
  virtual ~EventPort() = default;
  virtual tl::expected<void, std::string> emit(std::string_view name, nlohmann::ordered_json const& payload) = 0;
  // Listens for events of exactly this name; the id stops it.
  virtual std::uint64_t listen(std::string name, Listener listener) = 0;
  virtual void unlisten(std::uint64_t id) = 0;
};

// The shell's events: to every window and native listener; answers from any target.
class ShellEventPort final : public EventPort {
 public:
  explicit ShellEventPort(shell::EventHub& hub) : m_hub(hub) {}
  tl::expected<void, std::string> emit(std::string_view name, nlohmann::ordered_json const& payload) override;
  std::uint64_t listen(std::string name, Listener listener) override;
  void unlisten(std::uint64_t id) override;

 private:
  shell::EventHub& m_hub;  // owned by the application; outlives this object
};

// ContextExpansionState: one per process, shared with the agent runtime.
class ContextExpansionState {
 public:
  // `clock` is not owned and outlives the state; `limit` bounds each wait.
  explicit ContextExpansionState(utils::Clock& clock = utils::real_clock(), std::chrono::seconds limit = kAnswerLimit)
      : m_clock(clock), m_limit(limit) {}

  // request_context_expansion: blocks the calling thread until the outcome is known.
  [[nodiscard]] ExpansionOutcome request_context_expansion(EventPort& events, std::string const& backend,
                                                           std::string const& model_id, std::string const& trigger,
                                                           std::stop_token cancel = {});

  // Keys with a running leader (for tests of the tables).
  [[nodiscard]] std::size_t leader_count_for_testing() const;

 private:
  struct Leader {
    std::stop_source done;  // requested when the leader has published
  };
  ExpansionOutcome lead(EventPort& events, std::string const& key, std::shared_ptr<Leader> const& leader,
                        std::string const& backend, std::string const& model_id, std::string const& trigger,
                        std::stop_token cancel);
  ExpansionOutcome follow(std::string const& key, std::shared_ptr<Leader> const& leader, std::stop_token cancel);
  void publish(std::string const& key, std::shared_ptr<Leader> const& leader, ExpansionOutcome const& outcome);
  [[nodiscard]] std::string timeout_reason() const;

  utils::Clock& m_clock;  // owned by the caller
  std::chrono::seconds const m_limit;
  mutable std::mutex m_leaders_mutex;
  std::map<std::string, std::shared_ptr<Leader>> m_leaders;  // guarded by m_leaders_mutex
  std::mutex m_outcomes_mutex;
  std::map<std::string, ExpansionOutcome> m_outcomes;  // guarded by m_outcomes_mutex
};

}  // namespace qc::context_expansion

#include "core/context_expansion/context_expansion.h"

#include "platform/shell/events.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/uuid.h"

#include <fmt/format.h>

namespace qc::context_expansion {

namespace {

using OrderedJson = nlohmann::ordered_json;

tl::expected<void, std::string> read_ok(OrderedJson const& v, ExpansionOutcome& out) {
  if (!v.is_boolean())
    return tl::make_unexpected(fmt::format("invalid type for `ok`: {}, expected a boolean", v.dump()));
  out.ok = v.get<bool>();
  return {};
}

tl::expected<void, std::string> read_len(OrderedJson const& v, ExpansionOutcome& out) {
  if (v.is_null()) return {};
  auto n = utils::json_integer<std::uint64_t>(v);
  if (!n) return tl::make_unexpected(n.error() + " for field `new_ctx_len`");
  out.new_ctx_len = *n;
  return {};
}

tl::expected<void, std::string> read_reason(OrderedJson const& v, ExpansionOutcome& out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return tl::make_unexpected(fmt::format("invalid type for `reason`: {}, expected a string", v.dump()));
  out.reason = v.get<std::string>();
  return {};
}

// The answer slot of one leader run: the first well-formed answer is kept, later ones dropped.
struct AnswerSlot {
  std::mutex mutex;
  bool open = true;                       // guarded by mutex
  std::optional<ExpansionOutcome> value;  // guarded by mutex
  std::stop_source wake;
};

}  // namespace

ExpansionOutcome failure(std::string reason) { return ExpansionOutcome{false, std::nullopt, std::move(reason)}; }

tl::expected<ExpansionOutcome, std::string> read_done_event(std::string_view payload_text) {
  auto parsed = utils::parse_json_ordered(payload_text);
  if (!parsed) return tl::make_unexpected(parsed.error().message);
  OrderedJson const& j = *parsed;
  ExpansionOutcome out;
  if (j.is_array()) {
    if (j.size() != 3)
      return tl::make_unexpected(
          fmt::format("invalid length {}, expected struct AutoIncreaseDoneEvent with 3 elements", j.size()));
    if (auto r = read_ok(j[0], out); !r) return tl::make_unexpected(r.error());
    if (auto r = read_len(j[1], out); !r) return tl::make_unexpected(r.error());
    if (auto r = read_reason(j[2], out); !r) return tl::make_unexpected(r.error());
    return out;
  }
  if (!j.is_object()) return tl::make_unexpected("invalid type: expected struct AutoIncreaseDoneEvent");
  auto ok = j.find("ok");
  if (ok == j.end()) return tl::make_unexpected("missing field `ok`");
  if (auto r = read_ok(*ok, out); !r) return tl::make_unexpected(r.error());
  if (auto it = j.find("new_ctx_len"); it != j.end())
    if (auto r = read_len(*it, out); !r) return tl::make_unexpected(r.error());
  if (auto it = j.find("reason"); it != j.end())
    if (auto r = read_reason(*it, out); !r) return tl::make_unexpected(r.error());
  return out;
}

tl::expected<void, std::string> ShellEventPort::emit(std::string_view name, OrderedJson const& payload) {
  if (!shell::is_valid_event_name(name)) return tl::make_unexpected(fmt::format("invalid event name `{}`", name));
  m_hub.emit(name, payload);
  return {};
}

std::uint64_t ShellEventPort::listen(std::string name, Listener listener) {
  return m_hub.listen_host(std::move(name),
                           [listener = std::move(listener)](std::string_view, std::optional<std::string_view>,
                                                            shell::Json const& payload) { listener(payload.dump()); });
}

void ShellEventPort::unlisten(std::uint64_t id) { m_hub.unlisten_host(id); }

std::string ContextExpansionState::timeout_reason() const { return fmt::format("timeout_after_{}s", m_limit.count()); }

std::size_t ContextExpansionState::leader_count_for_testing() const {
  std::lock_guard const lock(m_leaders_mutex);
  return m_leaders.size();
}

ExpansionOutcome ContextExpansionState::request_context_expansion(EventPort& events, std::string const& backend,
                                                                  std::string const& model_id,
                                                                  std::string const& trigger, std::stop_token cancel) {
  // 1.
  std::string const key = backend + ":" + model_id;
  // 2.
  std::shared_ptr<Leader> leader;
  bool leading = false;
  {
    std::lock_guard const lock(m_leaders_mutex);
    auto it = m_leaders.find(key);
    if (it != m_leaders.end()) {
      leader = it->second;
    } else {
      leader = std::make_shared<Leader>();
      m_leaders.emplace(key, leader);
      leading = true;
    }
  }
  if (!leading) return follow(key, leader, cancel);
  return lead(events, key, leader, backend, model_id, trigger, cancel);
}

ExpansionOutcome ContextExpansionState::lead(EventPort& events, std::string const& key,
                                             std::shared_ptr<Leader> const& leader, std::string const& backend,
                                             std::string const& model_id, std::string const& trigger,
                                             std::stop_token cancel) {
  // Whatever way this run ends, its key is released and its followers are woken: a leader that
  // leaves by an exception publishes "cancelled".
  struct Abandon {
    ContextExpansionState& state;
    EventPort& events;
    std::string const& key;
    std::shared_ptr<Leader> const& leader;
    std::optional<std::uint64_t> listener;
    bool published = false;
    ~Abandon() {
      if (listener) events.unlisten(*listener);
      if (!published) state.publish(key, leader, failure("cancelled"));
    }
  } abandon{*this, events, key, leader, std::nullopt};

  // 3.
  {
    std::lock_guard const lock(m_outcomes_mutex);
    m_outcomes.erase(key);
  }
  // 4.
  std::string const request_id = utils::uuid_v4();
  auto slot = std::make_shared<AnswerSlot>();
  abandon.listener = events.listen(std::string(kDoneEventPrefix) + request_id, [slot](std::string const& text) {
    // H1, H2.
    auto answer = read_done_event(text);
    if (!answer) {
      QC_LOG_WARN(kTarget, "auto_increase_ctx_done payload parse failed: {}; raw={}", answer.error(), text);
      return;
    }
    // H3.
    std::lock_guard const lock(slot->mutex);
    if (!slot->open || slot->value) return;
    slot->value = std::move(*answer);
    slot->wake.request_stop();
  });
  // 5.
  OrderedJson request;
  request["request_id"] = request_id;
  request["backend"] = backend;
  request["model_id"] = model_id;
  request["trigger"] = trigger;
  ExpansionOutcome outcome;
  if (auto sent = events.emit(kRequestEvent, request); !sent) {
    outcome = failure("emit_failed: " + sent.error());
  } else {
    // 6.
    std::stop_callback const on_cancel(cancel, [slot] { slot->wake.request_stop(); });
    bool const timed_out = m_clock.sleep_until(m_clock.now() + m_limit, slot->wake.get_token());
    std::lock_guard const lock(slot->mutex);
    if (slot->value) {
      outcome = *slot->value;
    } else if (cancel.stop_requested()) {
      outcome = failure("cancelled");
    } else if (timed_out) {
      outcome = failure(timeout_reason());
    } else {
      outcome = failure("channel_closed");
    }
    slot->open = false;
  }
  // 7.
  events.unlisten(*abandon.listener);
  abandon.listener.reset();
  // 8.
  publish(key, leader, outcome);
  abandon.published = true;
  return outcome;
}

void ContextExpansionState::publish(std::string const& key, std::shared_ptr<Leader> const& leader,
                                    ExpansionOutcome const& outcome) {
  {
    std::lock_guard const lock(m_outcomes_mutex);
    m_outcomes[key] = outcome;
  }
  {
    std::lock_guard const lock(m_leaders_mutex);
    auto it = m_leaders.find(key);
    if (it != m_leaders.end() && it->second == leader) m_leaders.erase(it);
  }
  leader->done.request_stop();
}

ExpansionOutcome ContextExpansionState::follow(std::string const& key, std::shared_ptr<Leader> const& leader,
                                               std::stop_token cancel) {
  // F1.
  auto const deadline = m_clock.now() + m_limit;
  std::stop_source wake;
  std::stop_callback const on_done(leader->done.get_token(), [&wake] { wake.request_stop(); });
  std::stop_callback const on_cancel(cancel, [&wake] { wake.request_stop(); });
  // F2.
  bool const timed_out = m_clock.sleep_until(deadline, wake.get_token());
  if (leader->done.stop_requested()) {
    std::lock_guard const lock(m_outcomes_mutex);
    auto it = m_outcomes.find(key);
    if (it == m_outcomes.end()) return failure("missing_leader_outcome");
    return it->second;
  }
  if (cancel.stop_requested()) return failure("cancelled");
  (void)timed_out;
  return failure(timeout_reason());
}

}  // namespace qc::context_expansion

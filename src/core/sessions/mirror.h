#pragma once

// The host's mirror of the core's model sessions, bound to the attachment generation whose
// snapshot filled it, and the lookups over it.
//
// The mirror is unbound (no generation) at start and after the detach of its generation; a
// snapshot binds it and replaces it whole, unless the mirror already holds a newer generation.
// Session events change a bound mirror only. One reader-writer lock guards it; nothing holds it
// across a wait, and readers copy what they need.

#include "core/sessions/session.h"
#include "core/state/app_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qc::sessions {

inline constexpr std::string_view kMirrorTarget = "app_lib::core::sessions::mirror";

// The local providers in the order list_local_sessions lists them.
inline constexpr std::string_view kLocalProviders[] = {"llamacpp", "llamacpp-upstream", "mlx", "quorix-prism",
                                                       "foundation-models"};

class CoreSessionRegistry {
 public:
  CoreSessionRegistry() = default;
  CoreSessionRegistry(CoreSessionRegistry const&) = delete;
  CoreSessionRegistry& operator=(CoreSessionRegistry const&) = delete;

  // replace_from_snapshot: binds the mirror to `generation` and `instance_id` and rebuilds the
  // sessions from the snapshot's "sessions" array (entries that do not decode are skipped; a
  // later entry replaces an earlier one of the same model id), unless the mirror holds a
  // generation greater than `generation`. Answers whether it replaced.
  bool replace_from_snapshot(std::uint64_t generation, std::string instance_id, Json const& snapshot);

  // clear_on_detach: empties and unbinds the mirror when it is bound to `generation`.
  bool clear_on_detach(std::uint64_t generation);

  // upsert_session / remove_session, unconditionally.
  void upsert_session(CoreSession session);
  void remove_session(std::string_view model_id);

  // The session events: applied only while the mirror is bound, the generation read under the
  // read lock and found unchanged under the write lock. Answer whether they were applied.
  bool upsert_session_if_bound(CoreSession session);
  bool remove_session_if_bound(std::string_view model_id);

  [[nodiscard]] std::optional<std::uint64_t> generation() const;
  [[nodiscard]] std::string instance_id() const;
  [[nodiscard]] std::chrono::system_clock::time_point updated_at() const;
  // Copies of every mirrored session, by model id.
  [[nodiscard]] std::vector<CoreSession> sessions() const;

  // collect_core_sessions: the sessions whose provider equals `provider` exactly, by model id
  // in byte order.
  [[nodiscard]] std::vector<CoreSession> collect(std::string_view provider) const;
  // find_core_session: the session stored under `model_id`, else the first (by model id) whose
  // id matches by model_ids_match; answered only when its provider equals `provider`.
  [[nodiscard]] std::optional<CoreSession> find(std::string_view provider, std::string_view model_id) const;

 private:
  mutable std::shared_mutex m_mutex;
  std::optional<std::uint64_t> m_generation;                   // guarded by m_mutex
  std::string m_instance_id;                                   // guarded by m_mutex
  std::map<std::string, CoreSession, std::less<>> m_sessions;  // guarded by m_mutex
  std::chrono::system_clock::time_point m_updated_at{};        // guarded by m_mutex
};

// True when both ids have the same length and are equal character by character, "." and "_"
// counting as the same character.
[[nodiscard]] bool model_ids_match(std::string_view a, std::string_view b);

// list_local_sessions: the mirrored sessions of the local providers, provider by provider in
// the order of kLocalProviders, each by model id. Sessions of other providers are not listed.
[[nodiscard]] std::vector<CoreSession> list_local_sessions(CoreSessionRegistry const& registry);

// resolve_local_session: the session serving `model_id` for `provider`; on a miss `refresh`
// (when given) refreshes the mirror once and the lookup is repeated.
[[nodiscard]] std::optional<CoreSession> resolve_local_session(CoreSessionRegistry const& registry,
                                                               std::string_view provider, std::string_view model_id,
                                                               std::function<void()> const& refresh);

// The registry's home in AppState, created empty on first use and shared by reference.
struct SessionsMember {
  static constexpr std::string_view state_member = "core session mirror";
  std::shared_ptr<CoreSessionRegistry> registry = std::make_shared<CoreSessionRegistry>();
};

// sessions_registry: the application's mirror.
[[nodiscard]] std::shared_ptr<CoreSessionRegistry> sessions_registry(state::AppState const& app_state);

}  // namespace qc::sessions

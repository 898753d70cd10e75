/*
 * Turns one event of the core into changes of the session mirror, calls of the link's hooks and
 * front-end events. API request events stop after being counted and inspected. Snapshot, detach
 * and session events change the mirror before they are re-emitted, so a listener finds it up to
 * date. Download events are emitted a second time under a name built from their task id. The
 * payload readers answer nothing for a missing or mistyped member, so a malformed event skips its
 * own step and is still passed on.
 */
#include "core/quorix_core/dispatch.h"

#include "core/quorix_core/telemetry.h"
#include "core/sessions/session.h"
#include "utils/log.h"

namespace qc::quorix_core {

namespace {

std::optional<std::uint64_t> unsigned_member(Json const& payload, char const* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // A non-negative integer, whichever way the JSON value holds it.
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  // Read as unsigned, -1 would wrap to 18446744073709551615 and pass for a very new generation.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text_member(Json const& payload, char const* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json member_or_zero(Json const& payload, char const* key) {
  auto it = payload.find(key);
  return it == payload.end() ? Json(0) : *it;
}

}  // namespace

void dispatch_core_event(CoreLinkState& link, std::string_view name, Json const& payload,
                         RepeatedKey const& repeated_key) {
  // 1. Counted and inspected; never re-emitted.
  if (name == kApiRequestEvent) {
    (void)link.usage().record(payload);
    if (link.hooks.api_request) link.hooks.api_request(payload);
    return;
  }

  if (name == kSnapshotEvent) {
    // 2.1-2.2 The newly attached core learns the inspector and telemetry state.
    if (link.hooks.tell_core_inspector_state) link.hooks.tell_core_inspector_state();
    sync_telemetry_state(link);
    auto const generation = unsigned_member(payload, "generation");
    // 2.3
    if (generation && link.hooks.restore_public_api) {
      // The task gets its own copy of the hook, so it does not depend on link.hooks when it runs.
      auto restore = link.hooks.restore_public_api;
      link.spawn([restore, g = *generation] { restore(g); });
    }
    // 2.4
    if (generation && payload.contains("snapshot")) {
      // On a const Json, operator[] needs the key to exist; the contains() test above ensures
      // that.
      Json const& snapshot = payload["snapshot"];
      (void)link.mirror().replace_from_snapshot(*generation, text_member(snapshot, "instance_id").value_or(""),
                                                snapshot);
    }
  } else if (name == kDetachedEvent) {
    // 3.
    if (auto generation = unsigned_member(payload, "generation")) (void)link.mirror().clear_on_detach(*generation);
  } else if (name.starts_with(kEventPrefix)) {
    // 4. Only a bound mirror follows the session events.
    std::string_view const suffix = name.substr(kEventPrefix.size());
    if (suffix == "session:started") {
      if (link.mirror().generation()) {
        // A repeated key takes the place of the parse result, so both kinds of refusal end in the
        // same log line.
        auto session = repeated_key ? tl::expected<sessions::CoreSession, std::string>(tl::unexpect, *repeated_key)
                                    : sessions::read_core_session(payload);
        if (!session)
          QC_LOG_DEBUG(sessions::kMirrorTarget, "[quorix-core] session:started was not a session: {}", session.error());
        else
          (void)link.mirror().upsert_session_if_bound(std::move(*session));
      }
    } else if (suffix == "session:died" || suffix == "session:unloaded") {
      if (auto model_id = text_member(payload, "model_id")) (void)link.mirror().remove_session_if_bound(*model_id);
    }
  }

  // 5.
  link.emit(name, OrderedJson(payload));

  // 6. The core's downloads reach the front end like the host's own.
  if (!name.starts_with(kEventPrefix)) return;
  std::string_view const suffix = name.substr(kEventPrefix.size());
  auto const task_id = text_member(payload, "taskId");
  // An empty id would give the bare event name "download-", so it is treated like a missing one.
  if (!task_id || task_id->empty()) return;
  std::string const event = "download-" + *task_id;
  if (suffix == "download:progress") {
    OrderedJson progress;
    // A present member is copied with whatever type it has; only a missing one becomes 0.
    progress["transferred"] = OrderedJson(member_or_zero(payload, "transferred"));
    progress["total"] = OrderedJson(member_or_zero(payload, "total"));
    link.emit(event, progress);
  } else if (suffix == "download:stage") {
    auto stage = payload.find("stage");
    // A stage given as plain text ends here, after the event itself was re-emitted.
    if (stage == payload.end() || !stage->is_object()) return;
    OrderedJson staged;
    staged["transferred"] = 0;
    staged["total"] = 0;
    staged["stage"] = OrderedJson(*stage);
    link.emit(event, staged);
  }
}

}  // namespace qc::quorix_core

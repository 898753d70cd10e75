#pragma once

// dispatch_core_event: where an event of the core becomes application state and front-end
// events. In order: "api:request" goes to the usage window and the request inspector only; a
// snapshot tells the core the inspector and telemetry state, spawns the public API restore and
// replaces the mirror (unless the mirror is newer); a detach clears the mirror of its
// generation; session events change a bound mirror; every other event is re-emitted under its
// name; core download events also become "download-<taskId>".

#include "core/quorix_core/link.h"

#include <string_view>

namespace qc::quorix_core {

inline constexpr std::string_view kEventPrefix = "quorix-core://";
inline constexpr std::string_view kSnapshotEvent = "quorix-core://snapshot";
inline constexpr std::string_view kDetachedEvent = "quorix-core://detached";
inline constexpr std::string_view kApiRequestEvent = "quorix-core://api:request";

// Never fails towards its caller: every failure is logged. `repeated_key` is the reader's text
// when the payload gave a key twice: the event still goes on, but a session it carries is not a
// valid record and never reaches the mirror.
void dispatch_core_event(CoreLinkState& link, std::string_view name, Json const& payload,
                         RepeatedKey const& repeated_key = std::nullopt);

}  // namespace qc::quorix_core

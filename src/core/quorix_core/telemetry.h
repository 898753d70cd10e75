#pragma once

// The telemetry push: the core process follows the user's error-reporting consent. The state
// {enabled, user_id, tags} is sent as PUT /telemetry whenever the host attaches to a core (each
// relayed snapshot) and whenever the telemetry settings change (they call sync_telemetry_state).

#include "core/quorix_core/link.h"

namespace qc::quorix_core {

// push_telemetry_state: nothing while the link is inactive; otherwise PUT /telemetry through the
// attached core without ever launching one. Failures are only logged (debug).
void push_telemetry_state(CoreLinkState& link, Json const& state);

// sync_telemetry_state: takes the current state from the link's telemetry source and spawns
// push_telemetry_state with it.
void sync_telemetry_state(CoreLinkState& link);

}  // namespace qc::quorix_core

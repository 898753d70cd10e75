/*
 * Delivers a telemetry state to the attached core on a best-effort basis: sync_telemetry_state
 * captures the state, and a spawned task hands it to push_telemetry_state.
 */
#include "core/quorix_core/telemetry.h"

#include "utils/log.h"

#include <shared_mutex>

namespace qc::quorix_core {

void push_telemetry_state(CoreLinkState& link, Json const& state) {
  // 1.
  if (!link.link_active.load()) return;
  // 2-3.
  auto sent = [&]() -> tl::expected<Json, CoreError> {
    std::shared_lock gate(link.command_gate);
    // Checked again because the link can go inactive while this waits for the gate.
    if (!link.link_active.load()) return tl::make_unexpected(link_inactive_error());
    return ensure_core_attached(link.supervisor(), false, "PUT", "/telemetry", state);
  }();
  // 4. Nothing is retried: the next attach sends the state again.
  if (!sent)
    QC_LOG_DEBUG(kTelemetryTarget, "[quorix-core] could not tell the core about error reporting: {}",
                 sent.error().message);
}

void sync_telemetry_state(CoreLinkState& link) {
  Json state = link.telemetry().state();
  // The task owns its state but only refers to link, which must outlive it.
  link.spawn([&link, state = std::move(state)] { push_telemetry_state(link, state); });
}

}  // namespace qc::quorix_core

// restore_public_api: the public server comes back on a replaced or re-adopted core.

#include "core/server/commands.h"
#include "core/server/remote_provider_commands.h"
#include "utils/log.h"

#include <mutex>

namespace qc::server {

namespace {

using quorix_core::kCommandsTarget;

// Having no attachment at all also counts as not current.
bool is_current(quorix_core::CoreLinkState& link, std::uint64_t generation) {
  quorix_core::AttachmentRef const attachment = quorix_core::lock_core_supervisor(link.supervisor());
  return attachment && attachment->generation == generation;
}

// Raises restored_generation to `generation`; false when it already is that or higher.
bool claim_generation(quorix_core::CoreLinkState& link, std::uint64_t generation) {
  // With 3 stored, a claim for 4 succeeds and a second claim for 4 fails. A failed exchange loads
  // the stored value into current, so the loop ends once another caller has raised it far enough.
  std::uint64_t current = link.restored_generation.load();
  while (current < generation)
    if (link.restored_generation.compare_exchange_weak(current, generation)) return true;
  return false;
}

}  // namespace

// Returns no result: outcomes show up as log lines and server-state events. A generation is
// claimed before any work is done, so a failed restore is not tried again for the same generation.
void restore_public_api(ServerContext const& ctx, std::uint64_t generation) {
  // 1.-2.
  if (!ctx.link) return;
  quorix_core::CoreLinkState& link = *ctx.link;
  // Held for the whole restore, so provider commands wait and the remembered bodies read below
  // stay in step with what the core is sent.
  std::lock_guard lifecycle(link.lifecycle_lock);
  // 3.
  if (!link.link_active.load() || !link.public_api_started.load()) return;
  // 4. The snapshot was for an attachment that is already gone.
  if (!is_current(link, generation)) return;
  // 5.
  if (!claim_generation(link, generation)) return;
  // 6.
  auto const providers = remembered_provider_bodies(*ctx.app_state);
  auto const selection = remembered_selection_body(*ctx.app_state);
  // 7.
  auto state = read_server_state(ctx);
  if (!state) {
    QC_LOG_WARN(kCommandsTarget, "[quorix-core] could not determine public server state after reattach: {}",
                state.error());
    return;
  }
  if (*state) {
    // The server is already up, so its state is announced as found and no start is sent.
    emit_server_state(ctx, true, **state, generation);
    return;
  }
  // 8.
  std::optional<StartServerConfig> const last = ctx.app_state->member<LastStartConfigMember>()->config.get();
  if (!last) {
    QC_LOG_WARN(kCommandsTarget,
                "[quorix-core] cannot restore public API: its last successful configuration is unknown");
    emit_server_state(ctx, false, std::nullopt, generation);
    return;
  }
  // 9.
  auto bound = start_core_public_server(ctx, *last, providers, selection);
  if (!bound) {
    QC_LOG_WARN(kCommandsTarget, "[quorix-core] could not restore public API in generation {}: {}", generation,
                bound.error());
    // A failed start may still leave a server running, for example when its rollback failed, so
    // the event reports what this fresh read finds.
    auto found = read_server_state(ctx);
    if (found)
      emit_server_state(ctx, found->has_value(), *found, generation);
    else
      QC_LOG_WARN(kCommandsTarget, "[quorix-core] restored server status is unknown: {}", found.error());
    return;
  }
  // The core was lost meanwhile: no event.
  if (!is_current(link, generation)) return;
  // Reached only after the second generation check, so the endpoint of a core that is already gone
  // is not stored.
  ctx.app_state->member<PublicServerEndpointMember>()->endpoint.set(make_public_server_endpoint(*last, *bound));
  emit_server_state(ctx, true, *bound, generation);
}

}  // namespace qc::server

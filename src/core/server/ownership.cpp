// start_core_public_server: the one routine that brings the core's public server up.

#include "core/server/commands.h"
#include "core/server/remote_provider_commands.h"
#include "utils/log.h"

#include <fmt/format.h>

namespace qc::server {

namespace {

constexpr std::string_view kOwnershipTarget = "app_lib::core::server::ownership";

}  // namespace

// Sends its requests in a fixed order: provider registrations, then the selection, then the start.
// It returns the bound port, or a message saying which step failed. restore_public_api calls it
// with lifecycle_lock held.
tl::expected<std::uint16_t, std::string> start_core_public_server(
    ServerContext const& ctx, StartServerConfig const& config,
    std::vector<std::pair<std::string, Json>> const& providers, std::optional<Json> const& selection) {
  // 1.
  auto state = read_server_state(ctx);
  if (!state) return tl::make_unexpected(state.error());
  // read_server_state answers in two layers: the outer one fails when the state could not be read,
  // the inner one holds a value while the server runs. A running server is an error here, not a
  // success.
  if (*state) return tl::make_unexpected(std::string("the core public server is already running"));

  // 2. Nothing is rolled back after a refused provider.
  for (auto const& [id, body] : providers) {
    // With three providers and the second refused, the first stays registered in the core, the
    // third is not sent, and no start request goes out.
    auto sent = call_core(ctx, "PUT", provider_path(id), body);
    if (!sent)
      return tl::make_unexpected(
          fmt::format("could not hand provider {} to the core: {}", id, quorix_core::core_error_message(sent.error())));
  }

  // 3.
  if (selection) {
    // A refused selection is only logged, and the start still goes ahead.
    if (auto sent = call_core(ctx, "PUT", "/server/selection", *selection); !sent)
      QC_LOG_WARN(kOwnershipTarget, "[quorix-core] the core did not take the served model selection: {}",
                  quorix_core::core_error_message(sent.error()));
  }

  // 4. The mark stays when the core may have started the server without the host hearing back.
  bool attempted = true;
  std::string start_error;
  auto started = call_core(ctx, "POST", "/server/start", start_server_body(config));
  if (started) {
    // The end() branch only gives both arms one type; the is_object test below stops the condition
    // before that iterator is used. A port of 8080 is returned, while 70000, -1 or "8080" fall
    // through to the error.
    auto port = started->is_object() ? started->find("port") : started->end();
    if (started->is_object() && port != started->end() && port->is_number_unsigned() &&
        port->get<std::uint64_t>() < 65536)
      return static_cast<std::uint16_t>(port->get<std::uint64_t>());
    start_error = "the core did not report the port it bound";
  } else {
    start_error = quorix_core::core_error_message(started.error());
    // Any error other than an unreachable core counts as a refusal, so there is no server to roll
    // back.
    if (!quorix_core::is_core_unreachable(started.error().code)) attempted = false;
  }
  if (!attempted) return tl::make_unexpected(start_error);

  // 5.
  auto after = read_server_state(ctx);
  if (!after)
    return tl::make_unexpected(fmt::format("{}; core server status is unknown: {}", start_error, after.error()));
  if (*after) {
    // Stop is sent only when the second read finds a server running. If the stop fails too, the
    // message keeps the start error in front.
    if (auto stopped = call_core(ctx, "POST", "/server/stop"); !stopped)
      return tl::make_unexpected(fmt::format("{}; could not roll back the core server: {}", start_error,
                                             quorix_core::core_error_message(stopped.error())));
  }
  return tl::make_unexpected(start_error);
}

}  // namespace qc::server

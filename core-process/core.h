#pragma once

// One running core process for one data folder.
//
// Control API, on 127.0.0.1 under /quorix/v1; every route needs "Authorization: Bearer
// <control-token>" (else 401 UNAUTHORIZED). Errors are {"error": {code, message, details?}}.
//   GET    /health                      {ok, owner_scope, pid, version, instance_id, protocol, started_at_ms}
//   POST   /clients {name, pid}         {client: {id, name, pid, registered_at_ms}, heartbeat_interval_ms, snapshot}
//   POST   /clients/<id>/heartbeat      {ok, expires_in_ms}; unknown or expired: 404 CORE_NOT_RUNNING
//   DELETE /clients/<id>                {ok}; unknown: 404 CLIENT_NOT_FOUND
//   GET    /snapshot                    {instance_id, cursor "<instance_id>:<n>", sessions, version, server,
//                                        inspector, telemetry}
//   GET    /events[?cursor=]            server-sent events "id: <instance_id>:<n>", "event", "data"; a
//                                        cursor that cannot be resumed gets one "resync" event
//   POST   /shutdown {client_id?}       {ok, instance_id}, then the core stops; 409 CORE_ALREADY_RUNNING
//                                        while another registered client is alive
//   GET    /server                      {running, port, host, prefix, requires_api_key}
//   POST   /server/start {host, port, prefix, api_key, trusted_hosts, proxy_timeout_secs,
//                         state_file, fallback_port}     the same, with the bound port
//   POST   /server/stop                 the same, not running
//   PUT    /server/selection {models: [{model, provider}]}
//   PUT    /server/inspector {enabled}  whether prompt and reply previews are captured
//   PUT    /cloud/providers/<id> {api_key, base_url, custom_headers, models, media}
//   DELETE /cloud/providers/<id>        {provider, removed}
//   PUT    /telemetry {enabled, user_id, tags}
//   GET    /managed-models/location     {root, free_bytes}
//   GET    /environments/operations/<id>, POST /environments/operations/<id>/host-step-result
//   POST   /models/<id>/load (sessions.h), POST /models/<id>/unload
//   GET    /auth/chatgpt, POST /auth/chatgpt/logout, GET /auth/chatgpt/models
//   anything else: 404 ROUTE_NOT_FOUND
// Events: session:started (a CoreSession), session:died {model_id, pid, provider, reason},
// session:unloaded {model_id, pid, provider}, api:request (public_server.h),
// environment:operation (the operation after a host-step receipt).
// In test mode (QUORIX_CORE_TEST_MODE=1) also: POST /test/events {event, data, raw?, data_hex?}
// publishes an event (raw: the data text as it stands; data_hex: these bytes, UTF-8 or not) or,
// with {events: [...]}, several that every open stream then writes at once; POST
// /test/streams/end and /test/streams/break end every open event stream cleanly or drop its
// connection mid-body; POST /test/clients/expire expires every registration; GET
// /test/requests lists the requests received ({method, path, target, client_port, params, body, authorized}), GET
// /test/telemetry the telemetry state, and /test/echo… answers what it was sent.

#include "core-process/args.h"
#include "core-process/scenario.h"

namespace qc::core_process {

// Runs the daemon until it is asked to stop (SIGTERM, SIGINT or POST /shutdown); answers the
// process's exit code.
[[nodiscard]] int run_daemon(DaemonOptions const& options, Scenario const& scenario);

}  // namespace qc::core_process

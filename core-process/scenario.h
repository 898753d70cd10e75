#pragma once

// Misbehaviour on purpose, for the host's tests. A scenario is honoured only when
// QUORIX_CORE_TEST_MODE is "1"; it comes from QUORIX_CORE_SCENARIO, either JSON text (starting
// with "{") or the path of a JSON file. Every member is optional:
//
//   version, protocol            what /health and the lock report
//   owner_scope                  text, or null for no scope
//   ready_delay_ms               the lock says "starting" this long before "ready"
//   exit_before_ready            exit with this code before serving anything
//   detach                       the started process leaves a detached child to do the work
//   refuse_shutdown              POST /shutdown always answers CORE_ALREADY_RUNNING
//   keep_lock_on_exit            the lock file stays when the core exits
//   expire_clients               every heartbeat answers that the registration expired
//   client_expiry_ms, heartbeat_interval_ms
//   html_404                     unknown routes answer an HTML page instead of the envelope
//   routes                       [{method, path, status, body, content_type, delay_ms, hang, times}]
//                                answer these control routes as given (after the token check);
//                                '*' in a path stands for one segment ("/clients/*/heartbeat")
//   server_start_answer          "no_port": POST /server/start starts the server but answers no
//                                port; "drop": it starts it and resets the connection
//   sse                          {crlf, multiline_data, comments, non_json_event, invalid_utf8,
//                                 end_after_events}
//   operations                   [{operation_id, pending_host_step, ...}] environment
//                                operations waiting for a host step
//   host_step_actions            {"<action>": "completed" | "reboot-required" | "failed" |
//                                 "no-result" | "signal"} what the twin does for a verified step
//                                of that action (the last two: exit without a result file, or
//                                die by SIGKILL)

#include "core-process/event_bus.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::core_process {

struct RouteOverride {
  std::string method;  // upper case; empty matches any
  std::string path;    // below the control prefix, e.g. "/snapshot"
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;
  int times = -1;  // -1: always
};

struct SseScenario {
  SseStyle style;
  bool comments = false;        // a comment-only block before every event
  bool non_json_event = false;  // one event whose data is not JSON, at the start
  bool invalid_utf8 = false;    // one block of bytes that are not UTF-8, at the start
  int end_after_events = -1;    // close the stream after this many events
};

struct Scenario {
  std::optional<std::string> version;
  std::optional<std::uint32_t> protocol;
  bool scope_set = false;
  std::optional<std::string> owner_scope;
  int ready_delay_ms = 0;
  std::optional<int> exit_before_ready;
  bool detach = false;
  bool refuse_shutdown = false;
  bool keep_lock_on_exit = false;
  bool expire_clients = false;
  std::optional<int> client_expiry_ms;
  std::optional<int> heartbeat_interval_ms;
  bool html_404 = false;
  std::vector<RouteOverride> routes;
  SseScenario sse;
  std::string server_start_answer;
  nlohmann::json operations = nlohmann::json::array();
  std::map<std::string, std::string> host_step_actions;
};

[[nodiscard]] tl::expected<Scenario, std::string> parse_scenario(std::string_view json_text);

// The scenario of this process: none (defaults) unless test mode is on.
[[nodiscard]] tl::expected<Scenario, std::string> scenario_from_environment();

[[nodiscard]] bool test_mode_enabled();

}  // namespace qc::core_process

#pragma once

// The control routes that exist only in test mode (the program registers them only when test
// mode is on), behind the same token as every control route: publishing events, ending or
// breaking the open event streams, expiring client registrations, the request log, an echo, the
// telemetry state, and the ChatGPT provider's configuration and browser callback.

#include "core-process/control_routes.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qc::core_process {

class ChatGptSignIn;
class ClientRegistry;
class EventBus;

// What the test routes reach in the core; it outlives the control server.
struct TestRouteContext {
  EventBus& bus;
  ClientRegistry& clients;
  ChatGptSignIn& sign_in;
  std::string instance_id;
  // Raised to end (or break) every event stream open at the time.
  std::atomic<std::uint64_t>& end_streams;
  std::atomic<std::uint64_t>& break_streams;
  std::function<nlohmann::ordered_json()> request_log;  // the logged requests, oldest first
  std::function<nlohmann::ordered_json()> telemetry;    // the telemetry state the core holds
};

[[nodiscard]] std::vector<Route> test_routes(TestRouteContext const& context);

}  // namespace qc::core_process

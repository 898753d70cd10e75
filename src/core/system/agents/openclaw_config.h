#pragma once

// OpenClaw (openclaw.json, JSON5) and the maker's own agent (config.json): a small set of keys
// and array entries put in place for the local API server, with a KeyBackup beside each file
// recording what the replaced keys held. And the probe of a running OpenClaw gateway.

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qc::agents {

struct OpenclawAppStatus {
  bool installed = false;
  bool launched = false;
  bool gateway_running = false;
};
[[nodiscard]] Json openclaw_app_status_json(OpenclawAppStatus const& status);

[[nodiscard]] std::filesystem::path openclaw_config_path(AgentEnvironment const& env,
                                                         std::filesystem::path const& home);
// Absent (no file), the document, or an error text.
[[nodiscard]] tl::expected<std::optional<Json>, std::string> read_openclaw_config(std::filesystem::path const& path);

[[nodiscard]] tl::expected<void, std::string> configure_openclaw(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_openclaw(AgentEnvironment& env);
// Each candidate port from the gateway's lock files gets a connect that may wait `timeout`.
[[nodiscard]] OpenclawAppStatus launch_openclaw_app(AgentEnvironment const& env,
                                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(300));

[[nodiscard]] tl::expected<std::filesystem::path, std::string> quorix_agent_state_dir(AgentEnvironment const& env);
[[nodiscard]] tl::expected<void, std::string> configure_quorix_agent(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_quorix_agent(AgentEnvironment& env);

// True when `port` on 127.0.0.1 accepts a connection within `timeout`.
[[nodiscard]] bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qc::agents

#pragma once

// Zed (an OpenAI-compatible provider and the agent's default model in its settings.json) and
// ZCode (a provider rule, a model rule and the default model selection in
// provider_config.json, which ZCode itself also writes: writers take a lock folder first).

#include "core/system/agents/agent_env.h"
#include "core/system/agents/agent_files.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qc::agents {

[[nodiscard]] tl::expected<std::filesystem::path, std::string> zed_settings_dir(AgentEnvironment const& env);
[[nodiscard]] bool zed_provider_is_ours(Json const* value);
[[nodiscard]] tl::expected<void, std::string> configure_zed(AgentEnvironment& env, ConfigureArgs const& args);
[[nodiscard]] tl::expected<void, std::string> disconnect_zed(AgentEnvironment& env);

// The waits of the ZCode lock: the time now, and a pause.
struct LockClock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// Held while alive: removes its owner file and the lock folder when destroyed.
class ZcodeLock {
 public:
  ZcodeLock(std::filesystem::path folder, std::filesystem::path owner)
      : m_folder(std::move(folder)), m_owner(std::move(owner)) {}
  ZcodeLock(ZcodeLock&& other) noexcept : m_folder(std::move(other.m_folder)), m_owner(std::move(other.m_owner)) {
    other.m_folder.clear();
  }
  ZcodeLock(ZcodeLock const&) = delete;
  ZcodeLock& operator=(ZcodeLock const&) = delete;
  ZcodeLock& operator=(ZcodeLock&&) = delete;
  ~ZcodeLock();

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_owner;
};

[[nodiscard]] tl::expected<ZcodeLock, std::string> acquire_zcode_lock(std::filesystem::path const& file,
                                                                      LockClock const& clock = {});

[[nodiscard]] tl::expected<std::filesystem::path, std::string> zcode_data_dir(AgentEnvironment const& env);
[[nodiscard]] tl::expected<void, std::string> configure_zcode(AgentEnvironment& env, ConfigureArgs const& args,
                                                              LockClock const& clock = {});
[[nodiscard]] tl::expected<void, std::string> disconnect_zcode(AgentEnvironment& env, LockClock const& clock = {});

// Whether a process named "zed", "zed.exe" or "zed-editor" (letter case ignored) runs: its
// executable's file name or its kernel name (/proc).
[[nodiscard]] bool zed_is_running();
// Whether Zed is started with "--foreground": not for "zed-editor" (the application itself), nor
// for a "zed" or "zed.exe" inside a folder other than "bin" (the application in its install
// folder, or the macOS bundle); a bare command name and the launcher in "bin" get it.
[[nodiscard]] bool zed_wants_foreground(std::filesystem::path const& candidate);
// The command launch_zed: refuses while Zed runs ("Quit Zed, then connect again to apply the
// current Quorix Chat API key. Save any unsaved work before quitting."), else starts the first of
// `path`, "zed" on the search path and the usual install places, with the key (else "quorix")
// in QUORIX_CHAT_API_KEY. "Could not launch Zed. Is it installed and on your PATH?" when none
// starts.
[[nodiscard]] tl::expected<void, std::string> launch_zed(AgentEnvironment const& env,
                                                         std::optional<std::string> const& api_key,
                                                         std::optional<std::string> const& path);

// The answer of launch_zcode.
struct ZcodeAppStatus {
  bool installed = false;
  bool launched = false;
  friend bool operator==(ZcodeAppStatus const&, ZcodeAppStatus const&) = default;
};
// {"installed", "launched"} in that order.
[[nodiscard]] nlohmann::ordered_json zcode_app_status_json(ZcodeAppStatus const& status);
// The command launch_zcode: `path` when it names a file, else ZCode where it is installed.
[[nodiscard]] ZcodeAppStatus launch_zcode(AgentEnvironment const& env, std::optional<std::string> const& path);

}  // namespace qc::agents

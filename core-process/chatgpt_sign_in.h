#pragma once

// The core's ChatGPT subscription session behind /auth/chatgpt. This core knows no provider of
// its own: until a sign-in provider is configured (the test route POST /test/chatgpt in test
// mode) nothing is connected and a sign-in is refused. With one configured, a sign-in runs as
// the browser flow does: login answers the address to open with a fresh `state`, wait holds
// until the browser's callback (POST /test/chatgpt/callback {state, code?, error?}), a cancel,
// or the provider's time limit ends it.

#include "core-process/api_error.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qc::core_process {

class ChatGptSignIn {
 public:
  using Answer = tl::expected<nlohmann::ordered_json, ApiError>;

  // {authorize_url, account: {email, plan_type, expires_at}, models: [...], wait_ms}.
  Answer configure(nlohmann::json const& provider);
  [[nodiscard]] nlohmann::ordered_json status() const;
  nlohmann::ordered_json logout();
  [[nodiscard]] Answer models() const;
  Answer login();
  // Blocks until the pending sign-in ends.
  Answer wait();
  nlohmann::ordered_json cancel();
  Answer callback(nlohmann::json const& body);
  // Ends every wait (the core stops).
  void shutdown();

 private:
  struct Pending {
    std::string state;
    bool ended = false;
    std::optional<ApiError> error;
  };
  void end_locked(Pending& p, std::optional<ApiError> error);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_configured = false;                          // guarded by m_mutex
  std::string m_authorize_url;                        // guarded by m_mutex
  nlohmann::json m_account;                           // guarded by m_mutex
  nlohmann::json m_models = nlohmann::json::array();  // guarded by m_mutex
  std::chrono::milliseconds m_wait_limit{600'000};    // guarded by m_mutex
  bool m_connected = false;                           // guarded by m_mutex
  std::shared_ptr<Pending> m_pending;                 // guarded by m_mutex
  bool m_stopping = false;                            // guarded by m_mutex
};

}  // namespace qc::core_process

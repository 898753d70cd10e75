#pragma once

// The loopback listener of a browser sign-in: an HTTP server on 127.0.0.1 at a port the system
// picks, that answers the authorization server's redirect to /callback with a small static page
// and hands the first outcome to the waiting sign-in through a one-outcome channel.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qc::mcp::oauth {

inline constexpr std::string_view kCallbackPath = "/callback";

// The page every request to the callback path gets.
[[nodiscard]] std::string_view oauth_callback_page();

struct CallbackCode {
  std::string code;
  std::string state;
  bool operator==(CallbackCode const&) const = default;
};
// The outcome of one callback request: the code and state, or an error text.
using OAuthCallback = std::variant<CallbackCode, std::string>;

// Holds at most one outcome. The listener is its only sender; once the listener has ended the
// channel is closed and a waiting receiver learns so.
class CallbackChannel {
 public:
  // Offers an outcome without waiting: false when one is held already or the channel is closed.
  bool try_send(OAuthCallback outcome);
  void close();
  // Requested when an outcome arrives or the channel closes (the receiver's wake-up).
  [[nodiscard]] std::stop_token changed() const { return m_changed.get_token(); }
  // The outcome, once; none while empty.
  [[nodiscard]] std::optional<OAuthCallback> take();
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex m_lock;
  std::optional<OAuthCallback> m_slot;  // guarded by m_lock
  bool m_taken = false;                 // guarded by m_lock
  bool m_closed = false;                // guarded by m_lock
  std::stop_source m_changed;
};

struct CallbackResponse {
  int status = 200;
  std::string content_type;  // empty: none
  std::string body;
};

// One request to the listener, any method: `path` as requested, `query` its decoded name and
// value pairs in order.
[[nodiscard]] CallbackResponse handle_oauth_callback(std::string_view path,
                                                     std::vector<std::pair<std::string, std::string>> const& query,
                                                     CallbackChannel& channel);

// The running listener. Destroying it (or stop()) closes the port, ends its thread and closes
// the channel.
class CallbackListener {
 public:
  // Binds 127.0.0.1 at a port the system picks, or fails with the reason.
  [[nodiscard]] static std::unique_ptr<CallbackListener> start(std::shared_ptr<CallbackChannel> channel,
                                                               std::string& error);
  ~CallbackListener();
  CallbackListener(CallbackListener const&) = delete;
  CallbackListener& operator=(CallbackListener const&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  void stop();

 private:
  struct Server;
  CallbackListener() = default;

  std::unique_ptr<Server> m_server;
  std::shared_ptr<CallbackChannel> m_channel;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace qc::mcp::oauth

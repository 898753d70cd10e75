#pragma once

// One running instance per user. The first start takes an advisory lock beside a Unix socket in
// the user's runtime folder ($XDG_RUNTIME_DIR, else a 0700 folder /tmp/quorix-chat-<uid>) and
// listens on the socket (mode 0600); a later start finds the lock taken, sends its command line
// and working folder over the socket and ends. The first instance accepts only peers of its own
// user id (SO_PEERCRED) and hands each second start to its callback.

#include "platform/known_folders/environment.h"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::single_instance {

inline constexpr std::string_view kSocketName = "app.quorix.chat.sock";
inline constexpr std::string_view kLockName = "app.quorix.chat.lock";
// Largest message a second start may send.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// The folder of the socket: $XDG_RUNTIME_DIR when it is set and absolute, else
// /tmp/quorix-chat-<uid>, created 0700 when missing. A fallback folder that is a link, not a
// folder, not owned by `uid` or open to others is refused.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> socket_dir(platform::Environment const& env, uid_t uid);
// Checks (and creates) a private folder as above.
[[nodiscard]] tl::expected<void, std::string> ensure_private_dir(std::filesystem::path const& dir, uid_t uid);

// Whether a peer with credentials of user `peer_uid` may talk to an instance of user `own_uid`.
[[nodiscard]] bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// The message a second start sends, and its reading (a JSON object {"args": [...], "cwd": "..."}).
[[nodiscard]] std::string encode_second_start(SecondStart const& start);
[[nodiscard]] tl::expected<SecondStart, std::string> decode_second_start(std::string_view text);

// The first instance: owns the lock and the listening socket while it lives.
class Instance {
 public:
  using Callback = std::function<void(SecondStart)>;
  ~Instance();
  Instance(Instance const&) = delete;
  Instance& operator=(Instance const&) = delete;

  // Starts handing second starts to `callback` (on a thread of the instance's own).
  void listen(Callback callback);
  // Stops listening and removes the socket; the lock goes with the object.
  void stop();
  [[nodiscard]] std::filesystem::path const& socket_path() const;

 private:
  friend struct InstanceAccess;
  Instance();

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// A start that found another instance and handed its command line to it.
struct Forwarded {};

using Claim = std::variant<std::unique_ptr<Instance>, Forwarded>;

// Claims the single instance in `dir`: the instance when this is the first start, or Forwarded
// after `self` reached the first instance. `wait` bounds how long a later start tries to reach a
// first instance that is still starting.
[[nodiscard]] tl::expected<Claim, std::string> claim(std::filesystem::path const& dir, SecondStart const& self,
                                                     std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qc::single_instance

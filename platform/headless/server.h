#pragma once

// The headless back-end's IPC over loopback HTTP (docs/ipc.md):
//
//   POST /__ipc/<command>          body: the JSON arguments (or raw bytes as
//                                  application/octet-stream); header X-Quorix-Window: the label
//   GET  /__events?window=<label>  text/event-stream, one "data: <message>" per message
//
// Every IPC and event request needs "Host: 127.0.0.1:<port>" (403 otherwise, which refuses a
// DNS-rebound name), "Authorization: Bearer <application token>" (401 otherwise) and, when it
// carries an Origin, the server's own origin http://127.0.0.1:<port> (403 otherwise). The server
// listens on 127.0.0.1 only. Calls run on the main loop (synchronous commands keep their
// main-thread semantics); the HTTP threads only wait for the answer.
//
// With a front-end hook, every other GET is the page's (the embedded table with its content types
// and policy header), and the server adds the bridge for browsers:
//
//   GET  /__quorix/bridge.js       the bridge script (docs/ipc.md) for this origin
//   GET  /__asset/<token>/<path>   a local file through the asset hook (the page imports
//                                  extension modules by URL, so the token is in the path)
//
// which every HTML answer loads first, through <script src> (the policy admits no inline script).

#include "platform/headless/headless.h"
#include "platform/shell/app.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::headless {

inline constexpr std::string_view kBridgePath = "/__quorix/bridge.js";
inline constexpr std::string_view kAssetPrefix = "/__asset/";

// One answer of the front-end hook. `static_body`, when set, is served without a copy (data that
// lives as long as the process, such as the embedded table); `body` otherwise.
struct FrontendAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order; Content-Type among them
  std::string body;
  std::optional<std::span<unsigned char const>> static_body;
};

struct ServerOptions {
  // 0: any free port.
  std::uint16_t port = 0;
  // The application token every request must carry.
  std::string token;
  // Serves the embedded front end: the answer for a request path (decoded, no query). Empty: no
  // page and no bridge script, only the IPC (404 elsewhere).
  std::function<FrontendAnswer(std::string_view path)> frontend;
  // Threads that serve connections (open event streams and waiting calls each hold one).
  std::size_t threads = 32;
  // With `port` 0: the file that remembers the port across starts. The remembered port is taken
  // again while it is free (so the page's origin, and the local storage kept under it, stays the
  // same); a new one is picked, and remembered, only when it is taken. Empty: any free port.
  std::filesystem::path port_file;
  // The asset protocol: the answer for a local file's absolute path. Empty: 404.
  std::function<FrontendAnswer(std::string_view path)> asset;
};

class Server {
 public:
  // `app` and `streams` outlive the server.
  Server(shell::App& app, WindowStreams& streams, ServerOptions options);
  ~Server();
  Server(Server const&) = delete;
  Server& operator=(Server const&) = delete;

  // Binds 127.0.0.1 and starts serving on threads of its own.
  [[nodiscard]] tl::expected<void, std::string> start();
  // Stops serving: open streams end, waiting calls answer 503. Idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // http://127.0.0.1:<port>
  [[nodiscard]] std::string origin() const;
  // The address to open: http://127.0.0.1:<port>/#token=<token>
  [[nodiscard]] std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// True when `header` is "Bearer <token>" for this token (compared in constant time).
[[nodiscard]] bool bearer_matches(std::string_view header, std::string_view token);

// An HTML document with the bridge script element as the first element of its head (or in
// front of everything when it has no head).
[[nodiscard]] std::string with_bridge_element(std::string_view html);

}  // namespace qc::headless

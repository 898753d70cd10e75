#pragma once

// The headless back-end's IPC over loopback HTTP (docs/ipc.md):
//
//   POST /__ipc/<command>          body: the JSON arguments (or raw bytes as
//                                  application/octet-stream); header X-Quorix-Window: the label
//   GET  /__events?window=<label>  text/event-stream, one "data: <message>" per message
//
// Every request needs "Authorization: Bearer <application token>" (401 otherwise) and, when it
// carries an Origin, the server's own origin http://127.0.0.1:<port> (403 otherwise). The server
// listens on 127.0.0.1 only. Calls run on the main loop (synchronous commands keep their
// main-thread semantics); the HTTP threads only wait for the answer. Other GET paths are served
// from the front-end hook when one is set.

#include "platform/headless/headless.h"
#include "platform/shell/app.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qc::headless {

struct StaticFile {
  std::string body;
  std::string mime_type;
};

struct ServerOptions {
  // 0: any free port.
  std::uint16_t port = 0;
  // The application token every request must carry.
  std::string token;
  // Serves the embedded front end: the file for a request path, or nullopt (404).
  std::function<std::optional<StaticFile>(std::string_view path)> frontend;
  // Threads that serve connections (open event streams and waiting calls each hold one).
  std::size_t threads = 32;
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

}  // namespace qc::headless

#pragma once

// Our MCP client: JSON-RPC 2.0 sessions over three transports.
//   - stdio: newline-delimited JSON over a child's standard input and output
//     (the MCP transports document of 2025-03-26, section "stdio" (modelcontextprotocol.io));
//   - streamable HTTP: every message POSTed to one URL, answered with JSON or an SSE stream,
//     `Mcp-Session-Id` kept from the initialize answer and a DELETE on close
//     (…/transports#streamable-http);
//   - SSE (the 2024-11-05 transport): a GET event stream whose `endpoint` event names the URL
//     to POST to, which must be of the stream's own origin.
//
//   auto session = client::Session::create(std::move(transport));
//   RETURN_IF_ERROR(session->initialize(info, deadline, stop));
//   auto tools = session->list_all_tools(deadline, stop);
//
// Every wait takes a deadline and a stop token and returns as soon as either passes, so a
// handshake with a silent server is abandoned on time. Errors are display texts.

#include "utils/http_client.h"
#include "utils/process.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qc::mcp::client {

using Json = nlohmann::json;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct ClientInfo {
  std::string name;
  std::optional<std::string> title;
  std::string version;
};

// The library's own identity, sent by stdio sessions.
[[nodiscard]] ClientInfo default_client_info();

// Incoming messages and the end of the connection, delivered by a transport on its own thread.
struct TransportHandlers {
  std::function<void(Json message)> on_message;
  // The connection ended (the stream closed, the child exited); the text says why.
  std::function<void(std::string reason)> on_closed;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the connection (the SSE transport waits here for its `endpoint` event).
  [[nodiscard]] virtual tl::expected<void, std::string> start(TransportHandlers handlers, Deadline deadline,
                                                              std::stop_token stop) = 0;
  // Sends one message. Answers that travel back on the same exchange (streamable HTTP) reach
  // on_message before this returns.
  [[nodiscard]] virtual tl::expected<void, std::string> send(Json const& message, Deadline deadline,
                                                             std::stop_token stop) = 0;
  // Ends the connection politely; true when it ended before the deadline. Idempotent.
  virtual bool close(Deadline deadline) = 0;
};

// The current bearer token for every request of an HTTP transport (none: no Authorization).
using BearerSource = std::function<std::optional<std::string>()>;

// A child's standard input and output as a transport. The child was spawned by the caller with
// both streams piped; the transport owns it from then on. close() closes the child's input and
// waits for it to end; the destructor kills the child's process group when it still runs.
[[nodiscard]] std::unique_ptr<Transport> make_stdio_transport(utils::Child child);

struct HttpTransportOptions {
  std::string url;
  http::Engine* engine = nullptr;  // not owned; outlives the transport
  std::vector<http::Header> headers;
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  BearerSource bearer;
};
[[nodiscard]] tl::expected<std::unique_ptr<Transport>, std::string> make_streamable_http_transport(
    HttpTransportOptions options);
[[nodiscard]] tl::expected<std::unique_ptr<Transport>, std::string> make_sse_transport(HttpTransportOptions options);

// One JSON-RPC session over a transport.
class Session {
 public:
  [[nodiscard]] static std::unique_ptr<Session> create(std::unique_ptr<Transport> transport);
  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // Starts the transport, sends `initialize` and `notifications/initialized`; the server's
  // initialize result is kept as peer information.
  [[nodiscard]] tl::expected<void, std::string> initialize(ClientInfo const& info, Deadline deadline,
                                                           std::stop_token stop);
  // A request and its result (a JSON-RPC error becomes "MCP error <code>: <message>").
  [[nodiscard]] tl::expected<Json, std::string> request(std::string_view method, Json params, Deadline deadline,
                                                        std::stop_token stop);
  [[nodiscard]] tl::expected<void, std::string> notify(std::string_view method, Json params, Deadline deadline,
                                                       std::stop_token stop);

  // tools/list, following nextCursor to the last page.
  [[nodiscard]] tl::expected<std::vector<Json>, std::string> list_all_tools(Deadline deadline, std::stop_token stop);
  // tools/call; `arguments` null or an object.
  [[nodiscard]] tl::expected<Json, std::string> call_tool(std::string_view name, Json arguments, Deadline deadline,
                                                          std::stop_token stop);

  // The initialize result, once the handshake succeeded.
  [[nodiscard]] std::optional<Json> peer_info() const;
  // Whether initialize() got the transport started (an SSE stream opened, for one).
  [[nodiscard]] bool transport_started() const { return m_started; }
  // Whether the connection ended.
  [[nodiscard]] bool closed() const;
  // Ends the session (see Transport::close); pending requests fail.
  bool close(Deadline deadline);

 private:
  struct Shared;
  explicit Session(std::unique_ptr<Transport> transport);
  std::shared_ptr<Shared> m_shared;
  std::unique_ptr<Transport> m_transport;
  bool m_started = false;  // set once by initialize()
};

// A deadline `timeout` from now (steady clock; saturating).
[[nodiscard]] Deadline deadline_after(std::chrono::steady_clock::duration timeout);

// The origin (scheme://host[:port], lower-case scheme and host) of an http(s) URL.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);
// `reference` resolved against `base` (absolute URL, absolute path, or relative path).
[[nodiscard]] std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// Server-sent events, framed: a block ends at an empty line; "event", "data" (joined with
// "\n") and "id" are read; comments and empty blocks are skipped.
struct SseEvent {
  std::string event;
  std::string data;
  std::optional<std::string> id;
};
class SseReader {
 public:
  std::vector<SseEvent> feed(std::string_view chunk);

 private:
  std::string m_buffer;
};

}  // namespace qc::mcp::client

#pragma once

// The local HTTP proxy through which the front end reaches local model servers: every chat
// completion against a local model streams back through stream_local_http as chunks of whole
// UTF-8 characters on a channel; get_local_http and post_local_http answer a whole body; and
// cancel_local_stream stops a stream by its request id.
//
// Streams never end on their own while a server is slow: the idle time-out is at least 1800 s
// (kIdleFloorSecs), measured until the response headers and then between body pieces, on the
// clock of the HTTP engine (a test hands the engine a FakeClock). One stream client is cached
// per idle time-out value, so that loopback connections stay pooled between chat requests.
//
// Only loopback URLs are fetched, redirects included; anything else is refused before a request
// is made. A whole-body answer holds at most kMaxFetchBody bytes.
//
// Threads. Every call returns at once; the handlers run on the HTTP engine's thread, chunks in
// body order and the answer last. cancel_local_stream may be called from any thread.

#include "utils/clock.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::core_http {

inline constexpr std::string_view kTarget = "app_lib::core::http";
// Smallest idle time-out of a stream, in seconds: smaller configured values are raised to it.
inline constexpr std::uint64_t kIdleFloorSecs = 1800;
// A cancel that came before its stream is kept this long for the stream to find.
inline constexpr std::chrono::seconds kTombstoneLife{60};
inline constexpr std::string_view kAbortedError = "Request aborted";
// The most a get_local_http or post_local_http answer may hold; a longer body is an error.
inline constexpr std::size_t kMaxFetchBody = 64 * 1024 * 1024;

// The transport failure kinds, in their fixed order.
enum class TransportKind { ConnectRefused, ConnectTimeout, ConnectionReset, BodyEof, IdleTimeout, RequestFailed };

[[nodiscard]] std::string_view transport_kind_name(TransportKind kind);
// The kind of a failed transfer: the socket error decides first (refused, reset or aborted,
// timed out), then a connection closed before the message was complete, then the time-outs;
// anything else is request_failed.
[[nodiscard]] TransportKind classify_transport(http::Error const& error);
// "[transport:<kind>] <message>".
[[nodiscard]] std::string tagged_message(TransportKind kind, std::string_view message);

// One message of the onChunk channel: `data`, and `done` (written only when true) on the last.
struct HttpStreamChunk {
  std::string data;
  bool done = false;
};
[[nodiscard]] nlohmann::ordered_json to_json(HttpStreamChunk const& chunk);
// The same, taking over the chunk's text instead of copying it.
[[nodiscard]] nlohmann::ordered_json to_json(HttpStreamChunk&& chunk);

using Headers = std::map<std::string, std::string>;

struct StreamRequest {
  std::string url;
  Headers headers;  // sent in the map's order
  std::string body;
  std::uint64_t timeout_secs = 0;
  std::optional<std::string> request_id;
};

struct FetchRequest {
  std::string url;
  Headers headers;
  std::string body;  // post only
  std::uint64_t timeout_secs = 0;
};

// Sends one chunk, which the sink may keep; false when the receiver refused it (the front end
// dropped the channel).
using ChunkSink = std::function<bool(HttpStreamChunk chunk)>;
// The answer of a stream: the HTTP status, or the error text.
using StatusHandler = std::function<void(tl::expected<std::uint16_t, std::string>)>;
// The answer of get/post: the body text, or the error text.
using TextHandler = std::function<void(tl::expected<std::string, std::string>)>;

// The larger of `timeout_secs` and the floor.
[[nodiscard]] std::uint64_t stream_idle_secs(std::uint64_t timeout_secs);

class LocalHttp {
 public:
  // The engine's clock times the idle limits and the cancel tombstones.
  explicit LocalHttp(std::unique_ptr<http::Engine> engine);
  // Ends what still runs (those streams answer "Request aborted").
  ~LocalHttp();
  LocalHttp(LocalHttp const&) = delete;
  LocalHttp& operator=(LocalHttp const&) = delete;

  // POSTs and relays a 2xx body on `sink`: chunks of whole characters as they arrive, then one
  // chunk marked done; answers the status. Other statuses answer "HTTP <status>: <body>".
  void stream_local_http(StreamRequest request, ChunkSink sink, StatusHandler done);
  // Answer the body text; a status of 400 or more answers "HTTP <status>: <body>".
  void get_local_http(FetchRequest request, TextHandler done);
  void post_local_http(FetchRequest request, TextHandler done);
  // Stops the stream registered under `request_id`, or the one that registers under it within
  // kTombstoneLife. Never fails.
  void cancel_local_stream(std::string_view request_id);

  // Streams between their start and their end.
  [[nodiscard]] std::uint64_t in_flight() const;
  [[nodiscard]] std::size_t cancel_entries_for_testing() const;
  [[nodiscard]] std::size_t cached_stream_clients_for_testing() const;

  struct Shared;

 private:
  std::unique_ptr<http::Engine> m_engine;
  std::shared_ptr<Shared> m_shared;  // also held by every running call
};

// The program's proxy (its own engine on the real clock), created on first use and kept until
// the process ends. Tests register their own LocalHttp as managed state instead.
[[nodiscard]] std::shared_ptr<LocalHttp> process_local_http();

}  // namespace qc::core_http

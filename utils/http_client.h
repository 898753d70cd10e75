#pragma once

// The HTTP client: one thin layer over libcurl.
//
// An Engine owns one thread that drives every transfer through a single curl multi handle, so
// any number of concurrent requests (eight segments of each of several downloads, long chat
// streams) costs one thread, and connections are pooled between requests. main creates the
// Engine and hands it to whoever makes requests; a Client is a cheap value holding the Engine
// and the settings shared by a family of requests (default headers, proxy, TLS checks, HTTP
// version, redirects, time-outs).
//
//   auto client = http::Client::create(engine, options);        // fails on bad settings
//   auto answer = client->perform({.url = "http://127.0.0.1:8080/health"}, {}, stop);
//
//   client->start(request, {.on_response = check_status, .on_data = write_piece},
//                 [weak = weak_from_this(), strand](http::Result r) {
//                   asio::post(strand, [weak, r = std::move(r)] { ... });
//                 }, stop);
//
// Threads. start() may be called from any thread and returns at once. on_response, on_data and
// on_complete run on the engine's thread: keep them short and post real work to its owner's
// strand (a slow callback holds up every other transfer). perform() blocks the calling thread
// until the transfer ends; it must not be called from the engine's thread.
//
// Cancellation. A request's std::stop_token ends it promptly, before it starts or in the middle
// of a body (the engine is woken, the connection closed); the result is an Error of kind
// Cancelled. A callback returning Flow::Stop ends it the same way.
//
// Flow control. An on_data callback that cannot take a piece now answers Flow::Pause: the piece
// is not taken, nothing more is read from the connection (so the peer's sending stalls once the
// socket buffers are full), and the same piece comes again after the receiver called resume()
// on the TransferControl that start() answered. The idle time-out does not run while a
// transfer waits for its receiver.
//
// Time-outs. `connect` is libcurl's own (real time). `headers` (until the final response's
// headers), `idle` (no bytes moved for that long, from the start of the request on) and `total`
// follow the Engine's Clock, so a test with a FakeClock can pass an 1,800-second idle limit at
// once.
//
// Safety. Header names and values, the URL, the proxy settings and form fields are checked
// before anything is sent: CR, LF and other control characters are refused. Redirects are
// followed by this layer, not by libcurl, so that a redirect to another origin (scheme, host or
// port) never carries the Authorization, Cookie or any API-key-like header, nor URL user info.
// Only http and https are spoken, also after a redirect. Nothing here logs a URL, a header
// value or a proxy password.

#include "utils/clock.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qc::http {

using Duration = std::chrono::steady_clock::duration;

enum class ErrorKind {
  Connect,    // the host, or the proxy, could not be resolved or reached
  Timeout,    // a time limit ran out (see Error::limit)
  Tls,        // TLS handshake or certificate verification failed
  Cancelled,  // the stop token, or a callback returning Flow::Stop, ended the transfer
  Protocol,   // the peer broke HTTP: garbled reply, nothing received, body cut short, too many redirects
  Other,      // refused before sending (invalid URL, header, setting), or anything else
};

[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);  // "connect", "timeout", ...

// Which time limit ran out, for ErrorKind::Timeout.
enum class TimeLimit { None, Connect, Headers, Idle, Total };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  // libcurl's description of the failure, or this layer's own for checks it makes itself.
  std::string message{};
  TimeLimit limit = TimeLimit::None;
  // The CURLcode, 0 when the failure is this layer's own.
  int curl_code = 0;
  // errno of the failed socket call, when libcurl kept one (ECONNREFUSED, ECONNRESET, ...).
  int os_errno = 0;
};

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(Header const&) const = default;
};

struct Response {
  int status = 0;
  // The final response's headers in order, values without surrounding white space.
  std::vector<Header> headers{};
  // The body, unless an on_data callback took it.
  std::string body{};
  // The URL that answered (the last one after redirects).
  std::string url{};

  // The first header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length, when present and a plain decimal number.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
};

using Result = tl::expected<Response, Error>;

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };

// An inclusive byte range: "Range: bytes=<first>-<last>", or "bytes=<first>-" without a last.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last{};
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string data{};
  std::optional<std::string> filename{};
  std::optional<std::string> content_type{};
};

// Unset fields fall back: a request's to its client's, a client's to no limit (libcurl's
// default of 300 s for `connect`).
struct Timeouts {
  std::optional<Duration> connect{};
  std::optional<Duration> headers{};
  std::optional<Duration> idle{};
  std::optional<Duration> total{};
};

struct Request {
  Method method = Method::Get;
  // When set, this method token (PROPFIND, PURGE, ...) is sent in place of `method`, which then
  // only decides how a body goes (a request with a body as for POST). Never repeated unasked.
  std::optional<std::string> extension_method{};
  std::string url{};
  // Sent after the client's default headers. A header of the same name as a default replaces it.
  std::vector<Header> headers{};
  // Sent for POST, PUT and PATCH (also when empty), and for other methods when not empty.
  std::string body{};
  // When not empty, the body is multipart/form-data made of these parts (`body` must be empty).
  std::vector<FormPart> form{};
  std::optional<ByteRange> range{};
  Timeouts timeouts{};
};

enum class Redirects { Follow, Keep };  // Keep: a 3xx is the final response
enum class HttpVersion { Default, Http1Only };

enum class ProxyMode {
  FromEnvironment,  // http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY, no_proxy / NO_PROXY
  Direct,           // no proxy at all
  Explicit,         // `url` below
};

struct ProxySettings {
  ProxyMode mode = ProxyMode::FromEnvironment;
  // Explicit: scheme://host:port with scheme http, https, socks4, socks4a, socks5 or socks5h.
  std::string url{};
  // Basic proxy authentication, used when both are given.
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  // Hosts that are reached without the proxy, in libcurl's rules ("*" for every host; a name
  // matches itself and its subdomains; an address or CIDR block). In FromEnvironment mode the
  // environment's list is added to these.
  std::vector<std::string> no_proxy{};
};

struct TlsChecks {
  bool verify_peer = true;  // the server's certificate chain
  bool verify_host = true;  // the certificate's name against the host
};

// Guarded mode: a connection may only go to an address the caller checked. The host of a
// request is connected to `address` (no name lookup, no shared name cache), and every socket the
// transfer would open is first passed to `socket_allowed` (the address as text without brackets,
// and the port); a refused socket fails the transfer with a Connect error before anything is
// sent. Connections are then never taken from or left in the pool, so no other request's
// connection is ever used. Use it with ProxyMode::Direct: a proxy would resolve names itself.
struct PinnedHost {
  std::string host;  // as in the URL (a bracketed IPv6 literal stays bracketed)
  std::uint16_t port = 0;
  std::string address;  // an IP address: "93.184.216.34", "2001:db8::1"
};
using SocketCheck = std::function<bool(std::string_view address, std::uint16_t port)>;

struct ClientOptions {
  std::vector<Header> default_headers{};
  Redirects redirects = Redirects::Follow;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the next URL; false ends the transfer with a
  // Protocol error before anything is sent there.
  std::function<bool(std::string const& next_url)> redirect_allowed{};
  HttpVersion version = HttpVersion::Default;
  ProxySettings proxy{};
  TlsChecks tls{};
  Timeouts timeouts{};
  // Guarded mode (see above). A socket check alone suits a URL whose host is an IP address.
  std::optional<PinnedHost> pinned_host{};
  SocketCheck socket_allowed{};
};

enum class Flow {
  Continue,
  Stop,
  Pause,  // on_data only (elsewhere it means Continue): hold this piece and the rest until resume()
};

struct BodyHandlers {
  // The final response's status and headers (body empty), before any of its body.
  std::function<Flow(Response const& head)> on_response{};
  // Each piece of the body as it arrives. When set, Response::body stays empty.
  std::function<Flow(std::string_view piece)> on_data{};
};

using CompletionHandler = std::function<void(Result)>;

class Engine;

// What the receiver of a started request can do to it: resume() asks for the piece that on_data
// answered Flow::Pause and the rest of the body. From any thread, any number of times; it does
// nothing once the transfer has ended. The engine must outlive it.
class TransferControl {
 public:
  struct Gate;  // shared with the engine; defined with it

  TransferControl() = default;
  void resume() const;

 private:
  friend class Client;
  explicit TransferControl(std::weak_ptr<Gate> gate) : m_gate(std::move(gate)) {}
  std::weak_ptr<Gate> m_gate;
};

class Engine {
 public:
  // Time-outs other than `connect` follow `clock`, which must outlive the engine.
  explicit Engine(utils::Clock& clock = utils::real_clock());
  // Ends every transfer still running (Cancelled) and joins the thread. Not from a callback,
  // which runs on that thread.
  ~Engine();
  Engine(Engine const&) = delete;
  Engine& operator=(Engine const&) = delete;

  [[nodiscard]] utils::Clock& clock() const noexcept { return m_clock; }
  [[nodiscard]] bool on_engine_thread() const noexcept;

 private:
  friend class Client;
  friend class TransferControl;
  struct Transfer;
  struct Loop;

  // Hands a prepared transfer to the loop; completes it at once (Cancelled) after shutdown.
  void submit(std::shared_ptr<Transfer> transfer);

  utils::Clock& m_clock;
  std::unique_ptr<Loop> m_loop;
  std::thread m_thread;
};

class Client {
 public:
  // Checks the options (header texts, proxy URL, limits); the error names the first fault.
  [[nodiscard]] static tl::expected<Client, Error> create(Engine& engine, ClientOptions options);

  // Starts a request. `on_complete` runs exactly once, on the engine's thread, with the final
  // response or the failure (a request refused by the checks completes at once with Other).
  // The answer resumes a body that on_data paused.
  TransferControl start(Request request, BodyHandlers body, CompletionHandler on_complete,
                        std::stop_token stop = {}) const;

  // Runs a request and waits for its end. Not from the engine's thread.
  [[nodiscard]] Result perform(Request request, BodyHandlers body = {}, std::stop_token stop = {}) const;

  [[nodiscard]] ClientOptions const& options() const noexcept { return *m_options; }

 private:
  Client(Engine& engine, std::shared_ptr<ClientOptions const> options)
      : m_engine(&engine), m_options(std::move(options)) {}

  Engine* m_engine;  // owned by whoever created the engine (main, a test)
  std::shared_ptr<ClientOptions const> m_options;
};

}  // namespace qc::http

/*
 * Carries MCP messages over HTTP in two ways, and supplies the URL and event-stream helpers for
 * them. The streamable transport posts each message and takes the answers from that same response,
 * on the caller's thread. The SSE transport keeps one long GET open: its endpoint event says where
 * to post, and later events are parsed on the engine's thread, queued, and handed to the session
 * by a delivery thread. One mutex and one condition variable tie these threads together. start has
 * to come before send, since it stores the handlers, and destruction closes the transport.
 */
#include "core/mcp/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>

namespace qc::mcp::client {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The rest of the deadline as a total time limit; none for an unbounded deadline.
std::optional<http::Duration> remaining(Deadline deadline) {
  if (deadline == Deadline::max()) return std::nullopt;
  auto const now = std::chrono::steady_clock::now();
  // A deadline already past yields 1 ms, so the limit is never zero or negative.
  return deadline > now ? deadline - now : http::Duration(std::chrono::milliseconds(1));
}

std::string http_error_text(http::Error const& e) {
  return fmt::format("{} error: {}", http::error_kind_name(e.kind), e.message);
}

// The start of a body for an error text, on one line.
std::string body_excerpt(std::string_view body) {
  std::string out(body.substr(0, 300));
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

tl::expected<http::Client, std::string> make_client(HttpTransportOptions const& options) {
  if (options.engine == nullptr) return tl::make_unexpected(std::string("no HTTP engine"));
  http::ClientOptions client;
  client.default_headers = options.headers;
  client.timeouts.connect = options.connect_timeout;
  // A redirect never carries the bearer token or the entry's headers to another origin (the
  // HTTP layer's rule); the MCP endpoints do not redirect in the first place.
  auto made = http::Client::create(*options.engine, std::move(client));
  if (!made) return tl::make_unexpected(made.error().message);
  return std::move(*made);
}

// The source is asked anew for each request, so a token renewed between two requests is picked up.
// An empty answer sends the request without the header.
void add_bearer(std::vector<http::Header>& headers, BearerSource const& bearer) {
  if (!bearer) return;
  if (auto token = bearer()) headers.push_back({"Authorization", "Bearer " + *token});
}

// the MCP transports document of 2025-03-26, section "streamable-http" (modelcontextprotocol.io)
class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(HttpTransportOptions options, http::Client client)
      : m_options(std::move(options)), m_client(std::move(client)) {}
  ~StreamableHttpTransport() override { close(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

  tl::expected<void, std::string> start(TransportHandlers handlers, Deadline, std::stop_token) override {
    m_handlers = std::move(handlers);
    return {};
  }

  // Returns only after the answers in the response have passed through on_message, so a caller
  // must not hold a lock that the handler also takes.
  tl::expected<void, std::string> send(Json const& message, Deadline deadline, std::stop_token stop) override {
    {
      std::lock_guard const guard(m_lock);
      if (m_closed) return tl::make_unexpected(std::string("Transport closed"));
    }
    // 1. POST the message, accepting a JSON answer or an event stream.
    http::Request request;
    request.method = http::Method::Post;
    request.url = m_options.url;
    request.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (auto id = session_id()) request.headers.push_back({"Mcp-Session-Id", *id});
    add_bearer(request.headers, m_options.bearer);
    request.timeouts.total = remaining(deadline);

    bool streamed = false;
    SseReader reader;
    std::vector<Json> messages;
    http::BodyHandlers body;
    std::string plain;
    // These callbacks write to locals of this call, so they must not run after perform returns. A
    // status from 200 to 299 with an event-stream type sets streamed; an error answer stays
    // unstreamed whatever its type, so its body ends up in plain for the error text.
    body.on_response = [&](http::Response const& head) {
      auto type = head.header("Content-Type");
      streamed = head.status / 100 == 2 && type && lower(*type).starts_with("text/event-stream");
      return http::Flow::Continue;
    };
    body.on_data = [&](std::string_view piece) {
      if (!streamed) {
        plain.append(piece);
        return http::Flow::Continue;
      }
      for (auto& e : reader.feed(piece)) {
        if (!e.event.empty() && e.event != "message") continue;
        Json m = Json::parse(e.data, nullptr, false);
        if (!m.is_discarded()) messages.push_back(std::move(m));
      }
      return http::Flow::Continue;
    };
    auto answer = m_client.perform(std::move(request), std::move(body), stop);
    if (!answer) return tl::make_unexpected(http_error_text(answer.error()));
    // 2. Errors: the status leads the text so that callers can tell an authorization failure.
    if (answer->status / 100 != 2)
      return tl::make_unexpected(fmt::format("HTTP {}: {}", answer->status, body_excerpt(plain)));
    // 3. The session id handed out with the initialize answer is sent with every later request.
    if (auto id = answer->header("Mcp-Session-Id")) {
      std::lock_guard const guard(m_lock);
      // The first id is kept; a later, different one does not replace it.
      if (!m_session_id) m_session_id = std::string(*id);
    }
    // A blank body is a success without messages, such as a 202 with no content.
    if (!streamed && !utils_trim(plain).empty()) {
      Json m = Json::parse(plain, nullptr, false);
      if (m.is_discarded()) return tl::make_unexpected(std::string("the server answered no JSON"));
      messages.push_back(std::move(m));
    }
    // 4. Answers are handed over on this (the caller's) thread, never on the HTTP engine's.
    for (auto& m : messages) m_handlers.on_message(std::move(m));
    return {};
  }

  // The flag is set and the id copied under the lock, while the DELETE runs outside it. A second
  // close therefore returns at once and sends nothing, and on_closed is called once.
  bool close(Deadline deadline) override {
    std::optional<std::string> id;
    {
      std::lock_guard const guard(m_lock);
      if (m_closed) return true;
      m_closed = true;
      id = m_session_id;
    }
    bool ok = true;
    // Ends the server's session: DELETE with the session id.
    if (id) {
      http::Request request;
      request.method = http::Method::Delete;
      request.url = m_options.url;
      request.headers = {{"Mcp-Session-Id", *id}};
      add_bearer(request.headers, m_options.bearer);
      request.timeouts.total = remaining(deadline);
      auto answer = m_client.perform(std::move(request));
      // Any HTTP answer counts, whatever its status; only a failed transfer makes close return
      // false.
      ok = answer.has_value();
    }
    if (m_handlers.on_closed) m_handlers.on_closed("Transport closed");
    return ok;
  }

 private:
  static std::string_view utils_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }
  std::optional<std::string> session_id() {
    std::lock_guard const guard(m_lock);
    return m_session_id;
  }

  HttpTransportOptions m_options;
  http::Client m_client;
  TransportHandlers m_handlers;
  std::mutex m_lock;
  std::optional<std::string> m_session_id;  // guarded by m_lock
  bool m_closed = false;                    // guarded by m_lock
};

// the MCP transports document of 2024-11-05, section "http-with-sse" (modelcontextprotocol.io)
class SseTransport final : public Transport {
 public:
  SseTransport(HttpTransportOptions options, http::Client client)
      : m_options(std::move(options)), m_client(std::move(client)) {}
  ~SseTransport() override {
    close(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    {
      // The stream's callbacks run on the engine's thread and use this object's lock, so the
      // object outlives the stream's completion however late it comes: the engine completes
      // every transfer exactly once, a stopped one promptly.
      std::unique_lock lock(m_lock);
      // Without a started stream no completion would ever come, hence the second condition.
      m_changed.wait(lock, [this] { return m_stream_ended || !m_stream_started; });
      // Set only after the stream has ended, so the delivery thread still hands over what is
      // queued and reports the closure before it returns.
      m_delivery_done = true;
      m_changed.notify_all();
    }
    if (m_delivery.joinable()) m_delivery.join();
  }

  // Returns once the endpoint is known, since send has no address before that. The stream outlives
  // this call: stop and deadline bound only the wait, and m_stream_stop is what ends the transfer.
  tl::expected<void, std::string> start(TransportHandlers handlers, Deadline deadline, std::stop_token stop) override {
    m_handlers = std::move(handlers);
    m_delivery = std::thread([this] { deliver_loop(); });
    // 1. Open the event stream.
    http::Request request;
    request.url = m_options.url;
    request.headers = {{"Accept", "text/event-stream"}};
    add_bearer(request.headers, m_options.bearer);
    http::BodyHandlers body;
    body.on_response = [this](http::Response const& head) {
      auto type = head.header("Content-Type");
      if (head.status / 100 == 2 && type && lower(*type).starts_with("text/event-stream")) return http::Flow::Continue;
      std::lock_guard const guard(m_lock);
      // Stored before the stream ends, so on_stream_end keeps this text instead of an error that
      // the stop itself may cause.
      m_stream_error = fmt::format("HTTP {}", head.status);
      m_changed.notify_all();
      return http::Flow::Stop;
    };
    body.on_data = [this](std::string_view piece) {
      for (auto& e : m_reader.feed(piece)) on_event(std::move(e));
      return http::Flow::Continue;
    };
    {
      std::lock_guard const guard(m_lock);
      m_stream_started = true;
    }
    m_client.start(
        std::move(request), std::move(body), [this](http::Result r) { on_stream_end(std::move(r)); },
        m_stream_stop.get_token());
    // 2. Wait for the `endpoint` event.
    std::unique_lock lock(m_lock);
    bool const ready = m_changed.wait_until(lock, stop, deadline, [this] {
      return m_endpoint.has_value() || m_stream_error.has_value() || m_stream_ended;
    });
    if (m_endpoint) return {};
    // A recorded error explains more than the bare end of the stream, so it is tested first. The
    // text is copied under the lock because the engine's thread may still write it.
    std::string const why = m_stream_error   ? *m_stream_error
                            : m_stream_ended ? std::string("the event stream ended before its endpoint event")
                            : !ready && stop.stop_requested() ? std::string("cancelled")
                                                              : std::string("no endpoint event before the deadline");
    // request_stop runs registered callbacks on this thread; with the lock held, one that led to
    // on_stream_end would deadlock.
    lock.unlock();
    m_stream_stop.request_stop();
    return tl::make_unexpected(why);
  }

  // The POST only delivers the message. The peer's messages arrive as events on the stream, so the
  // body of a successful response is ignored.
  tl::expected<void, std::string> send(Json const& message, Deadline deadline, std::stop_token stop) override {
    std::optional<std::string> endpoint;
    {
      std::lock_guard const guard(m_lock);
      if (m_closed || m_stream_ended) return tl::make_unexpected(std::string("Transport closed"));
      endpoint = m_endpoint;
    }
    if (!endpoint) return tl::make_unexpected(std::string("Transport not started"));
    http::Request request;
    request.method = http::Method::Post;
    request.url = *endpoint;
    request.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.headers = {{"Content-Type", "application/json"}};
    add_bearer(request.headers, m_options.bearer);
    request.timeouts.total = remaining(deadline);
    auto answer = m_client.perform(std::move(request), {}, stop);
    if (!answer) return tl::make_unexpected(http_error_text(answer.error()));
    if (answer->status / 100 != 2)
      return tl::make_unexpected(fmt::format("HTTP {}: {}", answer->status, body_excerpt(answer->body)));
    return {};
  }

  // Returns false when the stream has not ended by the deadline. A repeated call returns true
  // without waiting, so the destructor has to wait for the completion itself.
  bool close(Deadline deadline) override {
    std::unique_lock lock(m_lock);
    if (m_closed) return true;
    m_closed = true;
    lock.unlock();
    m_stream_stop.request_stop();
    lock.lock();
    return m_changed.wait_until(lock, deadline, [this] { return m_stream_ended; });
  }

 private:
  void on_event(SseEvent e) {
    if (e.event == "endpoint") {
      auto resolved = resolve_url(m_options.url, e.data);
      std::lock_guard const guard(m_lock);
      // The endpoint must be of the stream's own origin: a server cannot send our messages
      // (and the bearer token) elsewhere.
      if (!resolved || url_origin(*resolved) != url_origin(m_options.url))
        m_stream_error = "the endpoint event names another origin";
      else if (!m_endpoint)
        m_endpoint = std::move(*resolved);
      m_changed.notify_all();
      return;
    }
    if (!e.event.empty() && e.event != "message") return;
    Json m = Json::parse(e.data, nullptr, false);
    if (m.is_discarded()) return;
    std::lock_guard const guard(m_lock);
    m_queue.push_back(std::move(m));
    m_changed.notify_all();
  }

  // Everything, the notification included, happens under the lock: once m_stream_ended is visible,
  // the destructor may go on and destroy the condition variable. An error after close is not
  // recorded, because the stop was asked for.
  void on_stream_end(http::Result r) {
    std::lock_guard const guard(m_lock);
    if (!r && !m_stream_error && !m_closed) m_stream_error = http_error_text(r.error());
    m_stream_ended = true;
    m_changed.notify_all();
  }

  // Messages reach the session on this thread, so that an answer to the server (a POST) never
  // runs on the HTTP engine's thread.
  void deliver_loop() {
    std::unique_lock lock(m_lock);
    bool announced = false;
    for (;;) {
      m_changed.wait(lock, [this] { return m_delivery_done || !m_queue.empty() || m_stream_ended; });
      while (!m_queue.empty()) {
        Json m = std::move(m_queue.front());
        m_queue.pop_front();
        // Released for the handler, which may call send and so take m_lock again. The inner loop
        // empties the queue before the closure is announced, so messages that came ahead of the
        // end are still delivered.
        lock.unlock();
        m_handlers.on_message(std::move(m));
        lock.lock();
      }
      if (m_stream_ended && !announced) {
        announced = true;
        std::string const why = m_stream_error.value_or("SSE stream closed");
        lock.unlock();
        if (m_handlers.on_closed) m_handlers.on_closed(why);
        lock.lock();
      }
      if (m_delivery_done) return;
      // After the end the first wait's condition stays true, so looping on would spin; this waits
      // for the destructor alone.
      if (m_stream_ended && m_queue.empty()) {
        m_changed.wait(lock, [this] { return m_delivery_done; });
        return;
      }
    }
  }

  HttpTransportOptions m_options;
  http::Client m_client;
  TransportHandlers m_handlers;
  SseReader m_reader;  // fed on the engine's thread only
  std::stop_source m_stream_stop;
  std::mutex m_lock;
  std::condition_variable_any m_changed;
  std::optional<std::string> m_endpoint;      // guarded by m_lock
  std::optional<std::string> m_stream_error;  // guarded by m_lock
  bool m_stream_started = false;              // guarded by m_lock
  bool m_stream_ended = false;                // guarded by m_lock
  bool m_closed = false;                      // guarded by m_lock
  bool m_delivery_done = false;               // guarded by m_lock
  std::deque<Json> m_queue;                   // guarded by m_lock
  std::thread m_delivery;
};

}  // namespace

tl::expected<std::unique_ptr<Transport>, std::string> make_streamable_http_transport(HttpTransportOptions options) {
  auto client = make_client(options);
  if (!client) return tl::make_unexpected(client.error());
  return std::make_unique<StreamableHttpTransport>(std::move(options), std::move(*client));
}

tl::expected<std::unique_ptr<Transport>, std::string> make_sse_transport(HttpTransportOptions options) {
  auto client = make_client(options);
  if (!client) return tl::make_unexpected(client.error());
  return std::make_unique<SseTransport>(std::move(options), std::move(*client));
}

// --- URLs and event framing -----------------------------------------------------------------

std::optional<std::string> url_origin(std::string_view url) {
  auto const scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string const scheme = lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string host_port = lower(authority);
  // The default port is the same origin as no port.
  if (scheme == "http" && host_port.ends_with(":80")) host_port.resize(host_port.size() - 3);
  if (scheme == "https" && host_port.ends_with(":443")) host_port.resize(host_port.size() - 4);
  return scheme + "://" + host_port;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  // An absolute reference is returned as it stands, even if it names another origin; comparing
  // origins is left to the caller.
  if (reference.find("://") != std::string_view::npos) {
    if (!url_origin(reference)) return std::nullopt;
    return std::string(reference);
  }
  auto origin = url_origin(base);
  if (!origin) return std::nullopt;
  if (reference.starts_with("//")) return std::nullopt;  // another authority
  if (reference.starts_with("/")) return *origin + std::string(reference);
  // A relative path: beside the base URL's last segment.
  auto const scheme_end = base.find("://");
  std::string_view path = base.substr(scheme_end + 3);
  auto const slash = path.find('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(slash));
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return *origin + dir + std::string(reference);
}

// Parsing restarts at the oldest unfinished block on each call, so no half-read event has to be
// kept between calls. If a chunk ends inside "data: /messages?s", its block stays in m_buffer;
// once the next chunk brings "=1" and a blank line, the block is read whole and its data is
// /messages?s=1.
std::vector<SseEvent> SseReader::feed(std::string_view chunk) {
  m_buffer.append(chunk);
  std::vector<SseEvent> out;
  std::size_t start = 0;
  SseEvent current;
  bool has_data = false;
  std::size_t consumed = 0;
  for (;;) {
    std::size_t const eol = m_buffer.find('\n', start);
    if (eol == std::string::npos) break;
    // The view points into m_buffer, which therefore must not change until the loop is done.
    std::string_view line(m_buffer.data() + start, eol - start);
    start = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // The end of a block.
      if (has_data || !current.event.empty()) out.push_back(std::move(current));
      // Each block starts from a fresh event, so an id belongs to its own block and is not carried
      // over.
      current = SseEvent{};
      has_data = false;
      consumed = start;
      continue;
    }
    if (line.front() == ':') continue;
    std::string_view field = line;
    std::string_view value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      current.event = std::string(value);
    } else if (field == "data") {
      // has_data decides, not whether data is empty, so an empty data line also counts: the lines
      // "data:" and "data: x" give a newline followed by x.
      if (has_data) current.data.push_back('\n');
      current.data.append(value);
      has_data = true;
    } else if (field == "id") {
      current.id = std::string(value);
    }
  }
  // Lines of an unfinished block are read again with the next chunk.
  m_buffer.erase(0, consumed);
  return out;
}

}  // namespace qc::mcp::client

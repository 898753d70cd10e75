/*
 * Sends requests to loopback servers and hands the answers to callbacks, either as a stream of
 * text chunks or as one whole body. Both paths check the URL before sending and check redirects
 * again on the way. A stream registers a stop source under its request id, takes a client cached
 * by idle time, and gathers events in a StreamCall until finish removes the registration, lowers
 * the count and answers. A whole-body fetch builds its own client and keeps its state between its
 * own handlers. Stop sources, cached clients and the count live in Shared, which running streams
 * hold too.
 */
#include "core/http/local_http.h"

#include "core/http/loopback.h"
#include "core/http/utf8_chunks.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace qc::core_http {

namespace {

// libcurl's codes for the failures the kinds tell apart.
constexpr int kCurlPartialFile = 18;  // CURLE_PARTIAL_FILE: the body ended before its length
constexpr int kCurlGotNothing = 52;   // CURLE_GOT_NOTHING: closed before any reply

// Longer limits than this mean "no limit" in practice and would overflow the clock's duration.
constexpr std::uint64_t kLongestLimitSecs = 10ull * 365 * 24 * 3600;

// The minimum is taken before the cast to a signed number; the largest unsigned value would
// otherwise turn into -1 second.
http::Duration limit_of(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongestLimitSecs)));
}

// Every redirect is judged as the first URL was: a loopback server cannot send the request on
// to another host.
bool loopback_hop(std::string const& next_url) {
  // A URL that cannot be checked counts as refused, the same as one that leads elsewhere.
  auto const checked = check_loopback_url(next_url);
  return checked && *checked == UrlCheck::Loopback;
}

// The client's error for a redirect that the predicate refused.
bool refused_redirect(http::Error const& error) {
  // The Protocol kind alone is too broad, so the message is compared as well. It must stay equal
  // to the client's wording, or a refused redirect would be reported as an ordinary transport
  // failure.
  return error.kind == http::ErrorKind::Protocol && error.message == "redirect to a URL that is not allowed";
}

// The most an error status's body keeps of a stream (it becomes the error text).
constexpr std::size_t kMaxStreamErrorBody = 1024 * 1024;

std::vector<http::Header> header_list(Headers const& headers) {
  std::vector<http::Header> out;
  out.reserve(headers.size());
  for (auto const& [name, value] : headers) out.push_back(http::Header{name, value});
  return out;
}

}  // namespace

std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::ConnectRefused:
      return "connect_refused";
    case TransportKind::ConnectTimeout:
      return "connect_timeout";
    case TransportKind::ConnectionReset:
      return "connection_reset";
    case TransportKind::BodyEof:
      return "body_eof";
    case TransportKind::IdleTimeout:
      return "idle_timeout";
    case TransportKind::RequestFailed:
      return "request_failed";
  }
  return "request_failed";
}

// Goes from the most exact evidence to the least: socket error, then libcurl code, then the
// client's own kind. A body cut short by ECONNRESET is therefore ConnectionReset, even when the
// libcurl code is 18.
TransportKind classify_transport(http::Error const& error) {
  bool const connect_error = error.kind == http::ErrorKind::Connect ||
                             (error.kind == http::ErrorKind::Timeout && error.limit == http::TimeLimit::Connect);
  // The socket's own error, when libcurl kept one, decides first.
  if (error.curl_code != 0) {
    switch (error.os_errno) {
      case ECONNREFUSED:
        return TransportKind::ConnectRefused;
      case ECONNRESET:
      case ECONNABORTED:
        return TransportKind::ConnectionReset;
      case ETIMEDOUT:
        // The same socket error has two meanings: during connecting it is a connect time-out,
        // later it is an idle one.
        return connect_error ? TransportKind::ConnectTimeout : TransportKind::IdleTimeout;
      default:
        break;
    }
    if (error.curl_code == kCurlPartialFile || error.curl_code == kCurlGotNothing) return TransportKind::BodyEof;
  }
  // Reached by time-outs that no socket error or libcurl code has decided. A connect failure that
  // is neither refused, reset nor timed out ends as RequestFailed.
  if (error.kind == http::ErrorKind::Timeout)
    return connect_error ? TransportKind::ConnectTimeout : TransportKind::IdleTimeout;
  return TransportKind::RequestFailed;
}

std::string tagged_message(TransportKind kind, std::string_view message) {
  return fmt::format("[transport:{}] {}", transport_kind_name(kind), message);
}

// The explicit copy is a temporary, so the overload below is chosen; passing chunk itself would
// call this function again without end.
nlohmann::ordered_json to_json(HttpStreamChunk const& chunk) { return to_json(HttpStreamChunk(chunk)); }

nlohmann::ordered_json to_json(HttpStreamChunk&& chunk) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Works on the object's own container to reserve room and move the text in. The order of
  // insertion is the order written: {"data":"","done":true} for an empty last chunk.
  auto& members = j.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(chunk.done ? 2 : 1);
  members.emplace("data", std::move(chunk.data));
  if (chunk.done) members.emplace("done", true);
  return j;
}

// A configured 30 becomes 1800, while 3600 stays as it is.
std::uint64_t stream_idle_secs(std::uint64_t timeout_secs) { return std::max(timeout_secs, kIdleFloorSecs); }

namespace {

struct StreamCancelEntry {
  // Copies of a stop source share one state, so a stop requested through the map reaches the copy
  // held by the stream.
  std::stop_source token;                               // shared by every stream of the id
  std::optional<utils::Clock::TimePoint> cancelled_at;  // set only on a tombstone
};

}  // namespace

struct LocalHttp::Shared {
  Shared(http::Engine& engine_) : engine(engine_), clock(engine_.clock()) {}

  http::Engine& engine;  // owned by the LocalHttp; outlives every transfer it started
  utils::Clock& clock;

  mutable std::mutex cancels_mutex;
  // The transparent comparison lets a cancel look up its string_view without building a string.
  std::map<std::string, StreamCancelEntry, std::less<>> stream_cancels;  // guarded by cancels_mutex

  mutable std::mutex clients_mutex;
  // Because of the idle floor, all configured values up to 1800 share a single client. Entries are
  // not removed while Shared lives.
  std::map<std::uint64_t, http::Client> stream_clients;  // guarded by clients_mutex; by idle seconds

  std::atomic<std::uint64_t> in_flight{0};

  // The token of a starting stream; a cancel that came first is seen at once.
  std::stop_source register_stream(std::optional<std::string> const& request_id) {
    // Without an id there is nothing to look up, so this source stays out of the map and
    // cancel_local_stream cannot reach it.
    if (!request_id) return std::stop_source();
    std::lock_guard lock(cancels_mutex);
    // An existing entry is reused, not replaced. If a cancel left it there, its token is already
    // stopped; if a running stream has the same id, one cancel stops both.
    auto [it, inserted] = stream_cancels.try_emplace(*request_id);
    // The entry now belongs to a live stream; with the time still set, a later sweep in
    // cancel_local_stream would drop it.
    it->second.cancelled_at.reset();
    return it->second.token;
  }

  // Whatever the entry holds by now, the stream that ends takes it away.
  void unregister_stream(std::optional<std::string> const& request_id) {
    if (!request_id) return;
    std::lock_guard lock(cancels_mutex);
    if (auto it = stream_cancels.find(*request_id); it != stream_cancels.end()) stream_cancels.erase(it);
  }

  // The lock is held from the lookup to the insertion, so two streams starting together cannot
  // build two clients for one value. A failed creation is not stored, and the next stream tries
  // again.
  tl::expected<http::Client, std::string> stream_client(std::uint64_t idle_secs) {
    std::lock_guard lock(clients_mutex);
    if (auto it = stream_clients.find(idle_secs); it != stream_clients.end()) return it->second;
    http::ClientOptions options;
    options.proxy.mode = http::ProxyMode::Direct;
    options.redirects = http::Redirects::Follow;
    options.max_redirects = 10;
    options.redirect_allowed = loopback_hop;
    // Connecting, waiting for headers and each silence are limited, but no total is set: a stream
    // may last as long as data keeps coming.
    options.timeouts.connect = limit_of(idle_secs);
    options.timeouts.headers = limit_of(idle_secs);
    options.timeouts.idle = limit_of(idle_secs);
    auto client = http::Client::create(engine, std::move(options));
    if (!client) return tl::make_unexpected("stream HTTP client: " + client.error().message);
    stream_clients.emplace(idle_secs, *client);
    return *client;
  }
};

namespace {

// One running stream. Its handlers run on the engine's thread, one at a time.
struct StreamCall {
  std::shared_ptr<LocalHttp::Shared> shared;
  std::optional<std::string> request_id;
  std::stop_source token;
  std::uint64_t idle_secs = 0;
  ChunkSink sink;
  StatusHandler done;

  // A piece may end in the middle of a character; the unfinished bytes wait here for the next
  // piece.
  Utf8Carry carry;
  bool headers_seen = false;
  int status = 0;
  std::string error_body;  // the body of a status outside 2xx
  bool receiver_refused = false;

  // False as well while status is still 0, so code that reports an error status has to check
  // headers_seen first.
  [[nodiscard]] bool ok_status() const { return status >= 200 && status <= 299; }

  // Must not be called after finish, which empties the sink. A refusal is only remembered here;
  // on_data turns it into a stop.
  void send(HttpStreamChunk chunk) {
    if (!sink(std::move(chunk))) {
      QC_LOG_DEBUG(kTarget, "Channel closed by receiver: {}", "the channel no longer takes messages");
      receiver_refused = true;
    }
  }

  // Call it before finish, which lowers the count; otherwise the stalled stream would be missing
  // from the number logged.
  void stall_log(std::string const& message) const {
    QC_LOG_WARN(kTarget, "[stream] {} local streams in flight (this one included) when it stalled",
                shared->in_flight.load());
    QC_LOG_ERROR(kTarget, "[stream] {}", message);
  }

  // Every way out: the registration goes, the count drops, then the caller hears.
  void finish(tl::expected<std::uint16_t, std::string> answer) {
    // Runs once per call, since each run takes one off in_flight. By the time the handler is
    // called, the id is free and the sink is released, so the handler may start a new stream under
    // the same id.
    shared->unregister_stream(request_id);
    shared->in_flight.fetch_sub(1);
    StatusHandler handler = std::move(done);
    done = nullptr;
    sink = nullptr;
    if (handler) handler(std::move(answer));
  }

  void aborted() {
    QC_LOG_INFO(kTarget, "[stream] cancelled by the client; closing the connection");
    finish(tl::make_unexpected(std::string(kAbortedError)));
  }

  http::Flow on_response(http::Response const& head) {
    // Stopping here only ends the transfer; the answer comes from on_complete, which sees the same
    // token.
    if (token.stop_requested()) return http::Flow::Stop;
    headers_seen = true;
    status = head.status;
    return http::Flow::Continue;
  }

  http::Flow on_data(std::string_view piece) {
    if (token.stop_requested()) return http::Flow::Stop;
    if (!ok_status()) {
      // Keeps only what still fits: with 1048570 bytes held and a piece of 100, 6 are added. The
      // size never passes the limit, so the subtraction cannot wrap. Further pieces are dropped
      // but still read, which lets the transfer end normally with its status.
      error_body.append(piece.substr(0, std::min(piece.size(), kMaxStreamErrorBody - error_body.size())));
      return http::Flow::Continue;
    }
    std::string text = carry.push(piece);
    if (!text.empty()) {
      send(HttpStreamChunk{std::move(text), false});
      // No more of the body is read once the front end stopped listening.
      if (receiver_refused) return http::Flow::Stop;
    }
    return http::Flow::Continue;
  }

  // The order of the checks decides the answer. A cancel wins even over a transfer that succeeded,
  // and a refusal by the receiver comes before the result, because the stop it caused would
  // otherwise look like a failure.
  void on_complete(http::Result result) {
    if (token.stop_requested()) return aborted();
    if (receiver_refused) {
      // The status is 2xx here, since only the body of such a status reaches the sink. The closing
      // chunk is offered even though an earlier one was refused.
      send(HttpStreamChunk{carry.finish(), true});
      return finish(static_cast<std::uint16_t>(status));
    }
    if (result) {
      status = result->status;
      if (!ok_status())
        return finish(tl::make_unexpected(fmt::format("HTTP {}: {}", status, utils::to_utf8_lossy(error_body))));
      // Hands over whatever the carry still holds, so the last chunk may have text or be empty. It
      // goes out before the status answer.
      send(HttpStreamChunk{carry.finish(), true});
      return finish(static_cast<std::uint16_t>(status));
    }
    http::Error const& error = result.error();
    // Covers a transfer cancelled without its token, as when the engine is destroyed under a
    // running stream.
    if (error.kind == http::ErrorKind::Cancelled) return aborted();
    // Answers with the same untagged text as a first URL that is not loopback.
    if (refused_redirect(error)) return finish(tl::make_unexpected(std::string(kNotLoopbackError)));
    // The body of an error status that could not be read is given as empty text.
    if (headers_seen && !ok_status()) return finish(tl::make_unexpected(fmt::format("HTTP {}: ", status)));
    // A connect time-out is left out and gets its kind from classify_transport below. Silence
    // after the headers with an idle time of 1800 gives "[transport:idle_timeout] Stream error: no
    // data received for 1800s".
    bool const idle_limit = error.kind == http::ErrorKind::Timeout &&
                            (error.limit == http::TimeLimit::Headers || error.limit == http::TimeLimit::Idle);
    if (idle_limit) {
      std::string const message = headers_seen
                                      ? fmt::format("Stream error: no data received for {}s", idle_secs)
                                      : fmt::format("Request failed: no response headers within {}s", idle_secs);
      stall_log(message);
      return finish(tl::make_unexpected(tagged_message(TransportKind::IdleTimeout, message)));
    }
    std::string const message = fmt::format("{}: {}", headers_seen ? "Stream error" : "Request failed", error.message);
    finish(tl::make_unexpected(tagged_message(classify_transport(error), message)));
  }
};

enum class Tagging { Tagged, Plain };

}  // namespace

// Shared keeps a reference to the engine, so m_engine has to stay declared before m_shared.
LocalHttp::LocalHttp(std::unique_ptr<http::Engine> engine)
    : m_engine(std::move(engine)), m_shared(std::make_shared<Shared>(*m_engine)) {}

// The explicit reset ends the engine while m_shared is still held; members are destroyed in
// reverse order, which would let go of m_shared first.
LocalHttp::~LocalHttp() {
  // The engine ends what still runs; its handlers only reach the shared part, which they hold.
  m_engine.reset();
}

// A URL that is refused is answered on the calling thread before this returns, with no
// registration and no change to the count.
void LocalHttp::stream_local_http(StreamRequest request, ChunkSink sink, StatusHandler done) {
  auto checked = check_loopback_url(request.url);
  if (!checked) {
    done(tl::make_unexpected(tagged_message(TransportKind::RequestFailed, "Request failed: " + checked.error())));
    return;
  }
  if (*checked != UrlCheck::Loopback) {
    done(tl::make_unexpected(std::string(kNotLoopbackError)));
    return;
  }

  auto call = std::make_shared<StreamCall>();
  call->shared = m_shared;
  call->sink = std::move(sink);
  call->done = std::move(done);
  call->request_id = std::move(request.request_id);
  // From here on each way out has to pass through finish, which undoes both the count and the
  // registration.
  m_shared->in_flight.fetch_add(1);
  call->token = m_shared->register_stream(call->request_id);

  call->idle_secs = stream_idle_secs(request.timeout_secs);
  QC_LOG_INFO(kTarget, "[stream] idle timeout {}s (configured {}s, floor {}s)", call->idle_secs, request.timeout_secs,
              kIdleFloorSecs);

  // A cancel that came before the stream has already stopped the token, so the answer is given
  // without sending a request.
  if (call->token.stop_requested()) return call->aborted();

  auto client = m_shared->stream_client(call->idle_secs);
  if (!client) {
    QC_LOG_ERROR(kTarget, "[stream] {}", client.error());
    return call->finish(tl::make_unexpected(client.error()));
  }

  http::Request post;
  post.method = http::Method::Post;
  post.url = std::move(request.url);
  post.headers = header_list(request.headers);
  post.body = std::move(request.body);

  http::BodyHandlers handlers;
  // Each handler holds the call, which keeps it and Shared alive while the transfer runs.
  handlers.on_response = [call](http::Response const& head) { return call->on_response(head); };
  handlers.on_data = [call](std::string_view piece) { return call->on_data(piece); };
  // The handlers look at the token only when something arrives; passing it to the client covers a
  // cancel during silence.
  std::stop_token stop = call->token.get_token();
  client->start(
      std::move(post), std::move(handlers), [call](http::Result result) { call->on_complete(std::move(result)); },
      std::move(stop));
}

namespace {

void fetch(http::Engine& engine, http::Method method, FetchRequest request, TextHandler done, Tagging tagging) {
  // Only transport failures pass through this; refused URLs and HTTP statuses read the same for
  // both taggings.
  auto tag = [tagging](TransportKind kind, std::string message) {
    return tagging == Tagging::Tagged ? tagged_message(kind, message) : std::move(message);
  };
  auto checked = check_loopback_url(request.url);
  if (!checked) {
    done(tl::make_unexpected(tag(TransportKind::RequestFailed, "Request failed: " + checked.error())));
    return;
  }
  if (*checked != UrlCheck::Loopback) {
    done(tl::make_unexpected(std::string(kNotLoopbackError)));
    return;
  }

  http::ClientOptions options;
  options.proxy.mode = http::ProxyMode::Direct;
  options.redirects = http::Redirects::Follow;
  options.max_redirects = 10;
  options.redirect_allowed = loopback_hop;
  options.timeouts.connect = limit_of(request.timeout_secs);
  // Unlike a stream, a fetch has a limit on the whole exchange, and the configured seconds are
  // used without a floor.
  options.timeouts.total = limit_of(request.timeout_secs);
  auto client = http::Client::create(engine, std::move(options));
  if (!client) {
    std::string const what = method == http::Method::Post ? "post HTTP client" : "get HTTP client";
    QC_LOG_ERROR(kTarget, "{}: {}", what, client.error().message);
    done(tl::make_unexpected(fmt::format("{}: {}", what, client.error().message)));
    return;
  }

  http::Request req;
  req.method = method;
  req.url = std::move(request.url);
  req.headers = header_list(request.headers);
  if (method == http::Method::Post) req.body = std::move(request.body);

  // Whether the headers came, to tell a failed send from a failed body read; the body, which
  // may hold at most kMaxFetchBody bytes.
  struct Received {
    bool headers_seen = false;
    bool too_large = false;
    std::string body;
  };
  // Shared by the three handlers, because it has to outlive this function.
  auto received = std::make_shared<Received>();
  http::BodyHandlers handlers;
  handlers.on_response = [received](http::Response const&) {
    received->headers_seen = true;
    return http::Flow::Continue;
  };
  handlers.on_data = [received](std::string_view piece) {
    // Subtracting from the limit avoids an overflowing sum. An answer of exactly 67108864 bytes is
    // accepted; one byte more stops the transfer.
    if (piece.size() > kMaxFetchBody - received->body.size()) {
      received->too_large = true;
      return http::Flow::Stop;
    }
    received->body.append(piece);
    return http::Flow::Continue;
  };
  client->start(std::move(req), std::move(handlers), [done = std::move(done), received, tag](http::Result result) {
    // Checked before the result, since the stop made by on_data would otherwise hide the real
    // reason.
    if (received->too_large) {
      done(tl::make_unexpected(
          tag(TransportKind::RequestFailed,
              fmt::format("Body read failed: the answer is larger than the {} bytes it may hold", kMaxFetchBody))));
      return;
    }
    if (!result) {
      http::Error const& error = result.error();
      if (refused_redirect(error)) {
        done(tl::make_unexpected(std::string(kNotLoopbackError)));
        return;
      }
      std::string message =
          fmt::format("{}: {}", received->headers_seen ? "Body read failed" : "Request failed", error.message);
      done(tl::make_unexpected(tag(classify_transport(error), std::move(message))));
      return;
    }
    std::string body = utils::to_utf8_lossy(received->body);
    // Statuses below 400 count as answers, so a 304 gives its body here, while a stream reports
    // anything outside 2xx as an error.
    if (result->status >= 400) {
      done(tl::make_unexpected(fmt::format("HTTP {}: {}", result->status, body)));
      return;
    }
    done(std::move(body));
  });
}

}  // namespace

void LocalHttp::get_local_http(FetchRequest request, TextHandler done) {
  fetch(*m_engine, http::Method::Get, std::move(request), std::move(done), Tagging::Plain);
}

void LocalHttp::post_local_http(FetchRequest request, TextHandler done) {
  fetch(*m_engine, http::Method::Post, std::move(request), std::move(done), Tagging::Tagged);
}

void LocalHttp::cancel_local_stream(std::string_view request_id) {
  std::lock_guard lock(m_shared->cancels_mutex);
  auto const now = m_shared->clock.now();
  // Expired tombstones are swept only here, when another cancel comes; entries of live streams
  // have no time and stay. One cancelled at second 10 survives a sweep at 69 and goes at 70.
  std::erase_if(m_shared->stream_cancels, [now](auto const& entry) {
    auto const& at = entry.second.cancelled_at;
    return at && now - *at >= kTombstoneLife;
  });
  auto it = m_shared->stream_cancels.find(request_id);
  // No stream has this id yet, so a tombstone is left for it. A repeated cancel finds that entry
  // and does not extend its life.
  if (it == m_shared->stream_cancels.end()) {
    it = m_shared->stream_cancels.emplace(std::string(request_id), StreamCancelEntry{}).first;
    it->second.cancelled_at = now;
  }
  // Stop callbacks tied to the token run inside this call, with cancels_mutex held, so they must
  // not register or unregister a stream.
  it->second.token.request_stop();
}

std::uint64_t LocalHttp::in_flight() const { return m_shared->in_flight.load(); }

// Counts tombstones together with running streams that have an id.
std::size_t LocalHttp::cancel_entries_for_testing() const {
  std::lock_guard lock(m_shared->cancels_mutex);
  return m_shared->stream_cancels.size();
}

std::size_t LocalHttp::cached_stream_clients_for_testing() const {
  std::lock_guard lock(m_shared->clients_mutex);
  return m_shared->stream_clients.size();
}

// The static is set up once, even when several threads make the first call together; callers get a
// further share of the same object.
std::shared_ptr<LocalHttp> process_local_http() {
  // Never destroyed: streams may still be running while the process exits.
  static auto* const instance =
      new std::shared_ptr<LocalHttp>(std::make_shared<LocalHttp>(std::make_unique<http::Engine>()));
  return *instance;
}

}  // namespace qc::core_http

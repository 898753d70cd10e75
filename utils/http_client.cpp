/*
 * Runs HTTP requests on one background thread around a libcurl multi handle. Client::start() packs
 * a request into a Transfer and Engine::submit() queues it under the mutex; the loop thread then
 * configures an easy handle, drives it, enforces the time limits and follows redirects itself, one
 * easy handle per hop. Libcurl's callbacks fill the response or feed the receiver's handlers, and
 * finish() ends a queued transfer by calling its completion handler. Other threads reach a running
 * transfer only through atomic flags followed by a wake-up of the loop. Time comes from the
 * injected Clock, so a manual clock can drive the time-outs through alarms instead of poll waits.
 */
#include "utils/http_client.h"

#include "utils/http_client_internal.h"
#include "utils/log.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>

namespace qc::http {

namespace {

using utils::Clock;

// Must run before any other libcurl call; the once flag lets engines be built on several threads
// at the same time.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only and ignores the locale, which suits header names; bytes outside A to Z
// pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The views are over string literals, so they end in a null byte. configure_hop() relies on that
// when it hands data() to libcurl as a C string.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
    case Method::Options:
      return "OPTIONS";
  }
  return "GET";
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

Error cancelled_error(std::string message) { return Error{ErrorKind::Cancelled, std::move(message)}; }

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

// Returns the first entry with that name, so later duplicates are not seen. The view points into
// this Response and is valid only while its headers stay unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto const& entry : headers) {
    if (equals_ignoring_case(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto const value = header("content-length");
  // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 unsigned bits (about
  // 1.8e19), so the sum below cannot overflow. Longer values, even those padded with zeros, give
  // nullopt.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    // Refuses signs, inner spaces and lists such as "5, 5", so a result is given only for a plain
    // decimal number.
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// The receiver's side of a transfer's flow control: set by resume() on any thread, taken by the
// engine's thread.
struct TransferControl::Gate {
  std::atomic<bool> resume_requested{false};
  std::function<void()> wake;
};

// The transfer owns the gate and finish() drops it, so resuming a finished transfer does nothing.
// The flag is set before the wake-up, so the loop finds it when it comes round; a call that
// arrives while on_data is still about to answer Pause is kept until the next resume_paused().
void TransferControl::resume() const {
  if (auto gate = m_gate.lock()) {
    gate->resume_requested = true;
    gate->wake();
  }
}

// One request, across its redirect hops. Members above the line are set before the transfer is
// handed to the loop; the rest belong to the loop's thread.
struct Engine::Transfer {
  using StopWatch = std::stop_callback<std::function<void()>>;

  std::shared_ptr<ClientOptions const> options;
  Request request;
  BodyHandlers body;
  CompletionHandler on_complete;
  std::optional<Error> refused;
  // Set by the stop callback on whichever thread requests the stop. The loop's thread looks at it
  // in begin(), sweep(), hop_done() and the body and progress callbacks, so a cancel takes effect
  // at the next of these.
  std::atomic<bool> cancel_requested{false};
  std::unique_ptr<StopWatch> stop_watch;
  std::shared_ptr<TransferControl::Gate> gate;
  // ----
  Clock* clock = nullptr;       // the engine's
  std::vector<Header> headers;  // of the current hop
  int redirects_followed = 0;
  Clock::TimePoint started{};
  // Moved forward by headers, body data, upload progress and a resume; the idle limit is measured
  // from here.
  Clock::TimePoint last_activity{};
  std::optional<Duration> idle;
  std::optional<Clock::TimePoint> headers_deadline;
  std::optional<Clock::TimePoint> total_deadline;
  Timeouts limits;  // the request's limits over the client's
  // True once the receiver has been offered the response head, or would have been if it had a
  // handler. It ends the headers deadline and makes on_header() ignore later lines.
  bool final_headers = false;
  // Set when the head of this hop is a redirect to follow: its body is discarded and hop_done()
  // starts the next hop.
  bool hop_is_redirect = false;
  // Tells hop_done() that the failure libcurl reports comes from a Flow::Stop and not from the
  // network.
  bool stopped_by_receiver = false;
  bool paused = false;  // the receiver answered Flow::Pause and has not resumed yet
  curl_off_t uploaded = 0;
  Response response;
  // Everything the easy handle points into is declared before it, so it goes first.
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::string range;
  std::string proxy_url;
  std::string no_proxy;
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy;

  // Gives the earliest moment at which sweep() could end this transfer, or nullopt if no limit
  // applies. The conditions must agree with those in sweep(): the headers limit counts only until
  // the final head, the idle limit only while not paused. With a total at 30 s, headers at 10 s
  // and idle at 12 s the answer is 10 s, and 12 s once the head is in.
  std::optional<Clock::TimePoint> next_deadline() const {
    std::optional<Clock::TimePoint> next = total_deadline;
    auto consider = [&](Clock::TimePoint at) {
      if (!next || at < *next) next = at;
    };
    if (headers_deadline && !final_headers) consider(*headers_deadline);
    if (idle && !paused) consider(last_activity + *idle);
    return next;
  }
};

struct Engine::Loop {
  explicit Loop(Clock& clock_) : clock(clock_), multi(curl_multi_init()) {}
  ~Loop() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Makes a running or the next curl_multi_poll() return early. It is one of the few multi calls
  // that may be made from another thread.
  void wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void run();
  // Continues the paused transfers whose receivers asked for more.
  void resume_paused();
  void begin(std::shared_ptr<Transfer> transfer);
  [[nodiscard]] tl::expected<void, Error> configure_hop(Transfer& transfer);
  void sweep();
  void hop_done(CURL* easy, CURLcode code);
  void finish(std::shared_ptr<Transfer> transfer, Result result);
  void update_alarm();
  int poll_timeout_ms();

  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept;
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept;

  Clock& clock;
  CURLM* const multi;

  std::mutex mutex;
  std::vector<std::shared_ptr<Transfer>> incoming;  // guarded by mutex
  std::vector<std::shared_ptr<void>> holds;         // guarded by mutex: step holds of fired alarms
  bool shutting_down = false;                       // guarded by mutex

  // Keyed by the easy handle of the current hop, so a redirect moves the transfer to a new key.
  // Used by the loop's thread alone, hence without the mutex.
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  // Zero means that no alarm is set.
  Clock::AlarmId alarm = 0;
  std::optional<Clock::TimePoint> alarm_deadline;
};

// Each round takes the queued work, starts it, applies resumes and limits, lets libcurl move data,
// handles finished hops and then sleeps until there is something to do.
void Engine::Loop::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> fresh;
    std::vector<std::shared_ptr<void>> fired;
    bool stopping = false;
    {
      // The lists are only swapped out under the lock. Handlers run later without it, so they may
      // submit new requests without a deadlock.
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
      fired.swap(holds);
      stopping = shutting_down;
    }
    // The flag is read under the same lock as the queue, and submit() accepts nothing once it is
    // set, so no transfer can slip in behind this last batch. Each finish() erases its entry from
    // active, which is what ends the while loop.
    if (stopping) {
      for (auto& transfer : fresh) finish(transfer, tl::make_unexpected(cancelled_error("the HTTP engine shut down")));
      while (!active.empty())
        finish(active.begin()->second, tl::make_unexpected(cancelled_error("the HTTP engine shut down")));
      if (alarm != 0) clock.remove_alarm(alarm);
      return;
    }
    for (auto& transfer : fresh) begin(std::move(transfer));
    resume_paused();
    sweep();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      // The handle and the code are passed by value, since hop_done() removes the handle from the
      // multi and the message does not outlive that.
      if (message->msg == CURLMSG_DONE) hop_done(message->easy_handle, message->data.result);
    }
    // A moved manual clock is answered only now that every deadline it passed has been seen.
    fired.clear();

    update_alarm();
    curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(), nullptr);
  }
}

void Engine::Loop::resume_paused() {
  std::vector<CURL*> resumed;
  for (auto const& [easy, transfer] : active) {
    Transfer& t = *transfer;
    // The exchange consumes the request even if the transfer is not paused, so a resume without a
    // pause is not saved up for a later one.
    if (!t.gate || !t.gate->resume_requested.exchange(false) || !t.paused) continue;
    // Cleared before curl_easy_pause(), because the delivery inside that call may set it again;
    // clearing it afterwards would lose the second pause. The idle time also starts afresh, so the
    // length of the pause is not counted against the sender.
    t.paused = false;
    t.last_activity = clock.now();
    resumed.push_back(easy);
  }
  // Unpausing hands the held piece to on_data at once, which may pause the transfer again.
  for (CURL* easy : resumed) curl_easy_pause(easy, CURLPAUSE_CONT);
}

// Starts a queued transfer on the loop's thread. Requests that were refused or cancelled before
// they got here end without touching the network, through the same finish() as the others.
void Engine::Loop::begin(std::shared_ptr<Transfer> transfer) {
  if (transfer->refused) {
    Error error = *transfer->refused;
    finish(std::move(transfer), tl::make_unexpected(std::move(error)));
    return;
  }
  if (transfer->cancel_requested) {
    finish(std::move(transfer), tl::make_unexpected(cancelled_error("the request was cancelled")));
    return;
  }
  Transfer& t = *transfer;
  ClientOptions const& options = *t.options;
  // The request's own limit wins; the client's applies only where the request sets none. With 5 s
  // on the request and 30 s on the client the limit is 5 s.
  auto pick = [](std::optional<Duration> own, std::optional<Duration> fallback) { return own ? own : fallback; };
  t.limits.connect = pick(t.request.timeouts.connect, options.timeouts.connect);
  t.limits.headers = pick(t.request.timeouts.headers, options.timeouts.headers);
  t.limits.idle = pick(t.request.timeouts.idle, options.timeouts.idle);
  t.limits.total = pick(t.request.timeouts.total, options.timeouts.total);
  t.clock = &clock;
  t.started = clock.now();
  t.last_activity = t.started;
  t.idle = t.limits.idle;
  // Both deadlines are fixed here once and configure_hop() leaves them alone, so they cover the
  // whole chain of redirects and not each hop.
  if (t.limits.headers) t.headers_deadline = t.started + *t.limits.headers;
  if (t.limits.total) t.total_deadline = t.started + *t.limits.total;
  t.headers = internal::merge_headers(options.default_headers, t.request.headers);

  auto configured = configure_hop(t);
  if (!configured) {
    finish(std::move(transfer), tl::make_unexpected(std::move(configured).error()));
    return;
  }
  // Read before the move, since the pointer is the map's key and the transfer is given away in the
  // same call.
  CURL* easy = t.easy.get();
  active.emplace(easy, std::move(transfer));
}

// Builds a new easy handle for the current URL, method and headers and adds it to the multi. It is
// called for the first hop and again after each redirect, so everything that belongs to one hop is
// reset first. On failure the caller must still call finish(), which frees what was set up.
tl::expected<void, Error> Engine::Loop::configure_hop(Transfer& t) {
  ClientOptions const& options = *t.options;
  Request const& request = t.request;
  // Replacing the handle frees the old one before the header list and the form it points into are
  // freed below. The caller must already have taken the old handle out of the multi.
  t.easy.reset(curl_easy_init());
  t.header_list.reset();
  t.mime.reset();
  t.response = Response{};
  t.final_headers = false;
  t.hop_is_redirect = false;
  t.paused = false;
  t.uploaded = 0;
  t.error_buffer[0] = '\0';
  CURL* easy = t.easy.get();
  if (easy == nullptr) return tl::make_unexpected(Error{ErrorKind::Other, "libcurl could not create a transfer"});

  bool ok = true;
  // After the first failure the remaining options are skipped and the check at the end reports it.
  // curl_easy_setopt() is variadic and converts nothing, so each value must already have the type
  // libcurl reads: long, curl_off_t or a pointer.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that credentials can be held back
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &Loop::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &Loop::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &Loop::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  // A proxy's reply to CONNECT is not the server's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  bool const has_form = !request.form.empty();
  // Post, Put and Patch count as sending a body even when it is empty, so that a length of zero is
  // announced.
  bool const sends_body = has_form || !request.body.empty() || request.method == Method::Post ||
                          request.method == Method::Put || request.method == Method::Patch;
  if (has_form) {
    t.mime.reset(curl_mime_init(easy));
    for (auto const& part : request.form) {
      curl_mimepart* field = curl_mime_addpart(t.mime.get());
      ok = ok && field != nullptr;
      if (!ok) break;
      ok = ok && curl_mime_name(field, part.name.c_str()) == CURLE_OK;
      // libcurl copies form parts, but not the plain body set with CURLOPT_POSTFIELDS below: that
      // one is read from request.body, which must stay unchanged until the hop is over.
      ok = ok && curl_mime_data(field, part.data.data(), part.data.size()) == CURLE_OK;
      if (part.filename) ok = ok && curl_mime_filename(field, part.filename->c_str()) == CURLE_OK;
      if (part.content_type) ok = ok && curl_mime_type(field, part.content_type->c_str()) == CURLE_OK;
    }
    set(CURLOPT_MIMEPOST, t.mime.get());
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  // A request that is not safe to repeat goes on a connection of its own: on a kept-alive
  // connection that the server dropped before answering, libcurl would send it again unasked.
  if ((request.method != Method::Get && request.method != Method::Head && request.method != Method::Options) ||
      request.extension_method)
    set(CURLOPT_FRESH_CONNECT, 1L);
  // Post is missing from the chain because the body options already select it. Put, Patch, Delete,
  // Options and a Get with a body replace only the verb text and keep the transfer behaviour that
  // the options above have chosen.
  if (request.extension_method) {
    if (request.method == Method::Get && !sends_body) set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, request.extension_method->c_str());
  } else if (request.method == Method::Head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == Method::Get && !sends_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method != Method::Post) {
    set(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
  }

  curl_slist* list = nullptr;
  bool has_expect = false;
  // A failed append returns null and leaves the old list intact, so the old pointer is kept and is
  // still freed through header_list.
  auto append = [&](std::string const& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      ok = false;
      return;
    }
    list = grown;
  };
  for (auto const& header : t.headers) {
    has_expect = has_expect || equals_ignoring_case(header.name, "expect");
    // "Name:" would make libcurl drop the header; "Name;" sends it with an empty value.
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // Without this libcurl waits up to a second for "100 Continue" before a large body.
  if (!has_expect) append("Expect:");
  t.header_list.reset(list);
  set(CURLOPT_HTTPHEADER, t.header_list.get());

  if (request.range) {
    t.range = internal::range_spec(*request.range);
    set(CURLOPT_RANGE, t.range.c_str());
  }
  if (options.version == HttpVersion::Http1Only) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, options.tls.verify_peer ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, options.tls.verify_host ? 2L : 0L);
  // Rounded up and kept at 1 or more, because libcurl takes 0 as "use the default" and not as "at
  // once". A limit of 0.2 ms becomes 1 ms.
  if (t.limits.connect) {
    auto const ms = std::chrono::ceil<std::chrono::milliseconds>(*t.limits.connect).count();
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms, 1)));
  }

  // Always set explicitly, so that libcurl never reads the environment on its own.
  ProxySettings const& proxy = options.proxy;
  std::string no_proxy;
  for (auto const& entry : proxy.no_proxy) no_proxy += (no_proxy.empty() ? "" : ",") + entry;
  t.proxy_url.clear();
  // In any other mode the URL stays empty, which tells libcurl to use no proxy even if the
  // environment names one.
  if (proxy.mode == ProxyMode::Explicit) {
    t.proxy_url = proxy.url;
    if (proxy.username && proxy.password) {
      set(CURLOPT_PROXYUSERNAME, proxy.username->c_str());
      set(CURLOPT_PROXYPASSWORD, proxy.password->c_str());
      set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    }
  } else if (proxy.mode == ProxyMode::FromEnvironment) {
    // Looked up for each hop, so a redirect from http to https picks the proxy set for https. The
    // entries found are added to the client's own exceptions and do not replace them.
    auto const scheme = internal::origin_of(request.url);
    auto const found = internal::process_environment_proxy(scheme ? scheme->scheme : "http");
    t.proxy_url = found.proxy;
    if (!found.no_proxy.empty()) no_proxy += (no_proxy.empty() ? "" : ",") + found.no_proxy;
  }
  t.no_proxy = std::move(no_proxy);
  set(CURLOPT_PROXY, t.proxy_url.c_str());
  set(CURLOPT_NOPROXY, t.no_proxy.c_str());

  t.connect_to.reset();
  if (options.socket_allowed) {
    set(CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    // A pooled connection was opened for another request, to an address this one never checked.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (options.pinned_host) {
    PinnedHost const& pin = *options.pinned_host;
    // An IPv6 address contains colons itself, so it needs brackets to be told from the separators
    // of the "host:port:address:port" entry. The entry changes only where the connection goes; the
    // Host header and the certificate check still use the name in the URL.
    bool const v6 = pin.address.find(':') != std::string::npos;
    std::string const entry =
        fmt::format("{}:{}:{}:{}", pin.host, pin.port, v6 ? "[" + pin.address + "]" : pin.address, pin.port);
    t.connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    ok = ok && t.connect_to != nullptr;
    set(CURLOPT_CONNECT_TO, t.connect_to.get());
  }

  if (!ok) return tl::make_unexpected(Error{ErrorKind::Other, "libcurl refused the request's settings"});
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return tl::make_unexpected(Error{ErrorKind::Other, "libcurl could not start the transfer"});
  return {};
}

// Ends transfers that were cancelled or ran out of time. They are collected first, because
// finish() erases from active and would break the iteration. The first matching branch decides the
// error: if the total and headers limits have both passed, the total is reported. A paused
// transfer is spared the idle limit only.
void Engine::Loop::sweep() {
  Clock::TimePoint const now = clock.now();
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> ended;
  for (auto const& [easy, transfer] : active) {
    Transfer const& t = *transfer;
    if (t.cancel_requested) {
      ended.emplace_back(transfer, cancelled_error("the request was cancelled"));
    } else if (t.total_deadline && now >= *t.total_deadline) {
      ended.emplace_back(transfer,
                         Error{ErrorKind::Timeout,
                               fmt::format("request not finished within {}s", internal::seconds_text(*t.limits.total)),
                               TimeLimit::Total});
    } else if (!t.final_headers && t.headers_deadline && now >= *t.headers_deadline) {
      ended.emplace_back(transfer,
                         Error{ErrorKind::Timeout,
                               fmt::format("no response headers within {}s", internal::seconds_text(*t.limits.headers)),
                               TimeLimit::Headers});
    } else if (t.idle && !t.paused && now - t.last_activity >= *t.idle) {
      ended.emplace_back(
          transfer, Error{ErrorKind::Timeout, fmt::format("no data received for {}s", internal::seconds_text(*t.idle)),
                          TimeLimit::Idle});
    }
  }
  for (auto& [transfer, error] : ended) finish(std::move(transfer), tl::make_unexpected(std::move(error)));
}

// Decides what follows when libcurl is done with one hop: an error, another hop or the finished
// response.
void Engine::Loop::hop_done(CURL* easy, CURLcode code) {
  auto found = active.find(easy);
  if (found == active.end()) return;
  // This copy keeps the transfer, and with it the reference t, alive while its map entry is erased
  // below.
  std::shared_ptr<Transfer> transfer = found->second;
  Transfer& t = *transfer;

  // Both flags are looked at before the code. A callback that stops a transfer makes libcurl
  // report a write error or an abort, which would otherwise reach the caller as a network failure.
  if (t.stopped_by_receiver) {
    finish(std::move(transfer), tl::make_unexpected(cancelled_error("the receiver stopped the transfer")));
    return;
  }
  if (t.cancel_requested) {
    finish(std::move(transfer), tl::make_unexpected(cancelled_error("the request was cancelled")));
    return;
  }
  if (code != CURLE_OK) {
    Error error;
    error.curl_code = static_cast<int>(code);
    error.kind = internal::kind_of_curl_code(error.curl_code);
    // The buffer holds the more detailed text but may be empty, in which case the general text for
    // the code is used.
    std::string_view const detail = trim(t.error_buffer);
    error.message = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) error.os_errno = static_cast<int>(os_errno);
    // The only limit handed to libcurl is the connect time-out.
    if (error.kind == ErrorKind::Timeout) error.limit = TimeLimit::Connect;
    finish(std::move(transfer), tl::make_unexpected(std::move(error)));
    return;
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.url = effective;
  t.response.status = static_cast<int>(status);

  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  // With CURLOPT_FOLLOWLOCATION off, libcurl gives here the target it would have gone to, already
  // made absolute against the current URL.
  if (t.hop_is_redirect && location != nullptr) {
    // With a limit of 3, three redirects are followed and the fourth ends in this error; a limit
    // of 0 refuses the first.
    if (t.redirects_followed >= t.options->max_redirects) {
      finish(std::move(transfer),
             tl::make_unexpected(Error{ErrorKind::Protocol,
                                       fmt::format("too many redirects (more than {})", t.options->max_redirects)}));
      return;
    }
    // Copied now, because location belongs to the easy handle that configure_hop() is about to
    // free.
    std::string next_url = location;
    auto const next_origin = internal::origin_of(next_url);
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      finish(std::move(transfer),
             tl::make_unexpected(Error{ErrorKind::Protocol, "redirect to a URL that is not http or https"}));
      return;
    }
    if (t.options->redirect_allowed && !t.options->redirect_allowed(next_url)) {
      finish(std::move(transfer),
             tl::make_unexpected(Error{ErrorKind::Protocol, "redirect to a URL that is not allowed"}));
      return;
    }
    // Has to be worked out while request.url still holds the address of the hop that has just
    // ended.
    bool const cross_origin = !internal::same_origin(t.request.url, next_url);
    auto const redirected = internal::redirected_request(t.request.method, t.response.status);
    if (cross_origin) {
      next_url = internal::without_user_info(next_url);
      QC_LOG_DEBUG(log::kHttpClientTarget, "redirect to another origin ({}); credentials are not forwarded",
                   next_origin->host);
    }
    // The reduced list replaces the current one, so a header dropped on the way to another origin
    // stays dropped even if a later hop leads back to the first.
    t.headers = internal::redirect_headers(t.headers, cross_origin, redirected.drop_body);
    t.request.url = std::move(next_url);
    t.request.method = redirected.method;
    // Both must go: configure_hop() would otherwise see a body or a form and send it again under
    // the new method.
    if (redirected.drop_body) {
      t.request.body.clear();
      t.request.form.clear();
    }
    ++t.redirects_followed;

    // The handle has to leave the multi and the map before configure_hop() frees it.
    curl_multi_remove_handle(multi, easy);
    active.erase(found);
    auto configured = configure_hop(t);
    if (!configured) {
      finish(std::move(transfer), tl::make_unexpected(std::move(configured).error()));
      return;
    }
    CURL* next_easy = t.easy.get();
    active.emplace(next_easy, std::move(transfer));
    return;
  }

  if (!t.final_headers && t.body.on_response) {
    // A reply with no header block of its own (none seen): hand over what there is.
    t.final_headers = true;
    if (t.body.on_response(t.response) == Flow::Stop) {
      finish(std::move(transfer), tl::make_unexpected(cancelled_error("the receiver stopped the transfer")));
      return;
    }
  }
  Response response = std::move(t.response);
  finish(std::move(transfer), std::move(response));
}

// The single way out for transfers that reached the loop. The easy handle goes first because it
// points into the header list and the form.
void Engine::Loop::finish(std::shared_ptr<Transfer> transfer, Result result) {
  Transfer& t = *transfer;
  if (t.easy) {
    CURL* easy = t.easy.get();
    curl_multi_remove_handle(multi, easy);
    active.erase(easy);
    t.easy.reset();
  }
  t.header_list.reset();
  t.mime.reset();
  // Destroying the stop callback waits for one that is running on another thread, so from here on
  // nobody uses its raw pointer to the transfer.
  t.stop_watch.reset();
  t.gate.reset();
  // The handler is taken out and the rest let go before it is called. The captures of the body
  // handlers are already released when it runs, and it cannot be called a second time through this
  // transfer.
  CompletionHandler done = std::move(t.on_complete);
  t.on_complete = nullptr;
  t.body = BodyHandlers{};
  transfer.reset();
  if (done) done(std::move(result));
}

// With a manual clock, real waiting says nothing about the deadlines, so an alarm is kept at the
// earliest of them. With a real clock poll_timeout_ms() does this work.
void Engine::Loop::update_alarm() {
  if (!clock.is_manual()) return;
  std::optional<Clock::TimePoint> next;
  for (auto const& [easy, transfer] : active) {
    auto const at = transfer->next_deadline();
    if (at && (!next || *at < *next)) next = at;
  }
  // Most rounds change nothing here; the alarm is replaced only when the earliest deadline has
  // moved or gone.
  if (next == alarm_deadline) return;
  if (alarm != 0) clock.remove_alarm(alarm);
  alarm = 0;
  alarm_deadline = next;
  if (next) {
    // Keeping the hold until run() clears its batch is what delays the clock's step until the
    // deadlines have been checked. The lock is released before the wake-up, as the loop needs it
    // first.
    alarm = clock.add_alarm(*next, [this](std::shared_ptr<void> hold) {
      {
        std::lock_guard lock(mutex);
        holds.push_back(std::move(hold));
      }
      wake();
    });
  }
}

int Engine::Loop::poll_timeout_ms() {
  long timeout = 1000;  // also an upper bound, so a lost wake-up costs at most a second
  // Stays at -1 when libcurl has no timer running, and is then ignored.
  long curl_timeout = -1;
  if (curl_multi_timeout(multi, &curl_timeout) == CURLM_OK && curl_timeout >= 0)
    timeout = std::min(timeout, curl_timeout);
  if (!clock.is_manual()) {
    Clock::TimePoint const now = clock.now();
    for (auto const& [easy, transfer] : active) {
      auto const at = transfer->next_deadline();
      if (!at) continue;
      // Rounded up so that the loop does not wake just before the deadline and spin: 2.3 ms gives
      // 3. A deadline already passed gives 0. With 400 from libcurl and 250 to the nearest
      // deadline, the poll waits 250.
      auto const wait = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
      timeout = std::min<long>(timeout, static_cast<long>(std::max<std::int64_t>(wait, 0)));
    }
  }
  return static_cast<int>(timeout);
}

// Called by libcurl once per header line. Any return value other than the full length aborts the
// transfer. Being noexcept, it ends the program if on_response throws, so that handler must not.
size_t Engine::Loop::on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  size_t const length = size * count;
  t.last_activity = t.clock->now();
  if (t.final_headers) return length;  // trailers of a chunked body: not part of the response head
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new block, so what an earlier block left behind is dropped.
  if (starts_with_ignoring_case(line, "HTTP/")) {
    t.response.headers.clear();
    return length;
  }
  // The blank line ends a block, and only now is it known whether this is an interim reply, a
  // redirect to follow or the response for the receiver.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {  // 100 Continue and other interim replies
      t.response.headers.clear();
      return length;
    }
    t.response.status = static_cast<int>(status);
    // A redirect status without a Location header, or a client that does not follow redirects,
    // falls through and is delivered like any other response.
    if (t.options->redirects == Redirects::Follow && internal::is_followed_redirect_status(t.response.status) &&
        t.response.header("location")) {
      t.hop_is_redirect = true;
      return length;
    }
    t.final_headers = true;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) t.response.url = effective;
    if (t.body.on_response && t.body.on_response(t.response) == Flow::Stop) {
      t.stopped_by_receiver = true;
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // An obsolete folded continuation line.
    auto& last = t.response.headers.back().value;
    // The continuation is joined with a single space: the value "x" followed by a line "   y"
    // becomes "x y".
    last += ' ';
    last += trim(line);
    return length;
  }
  // Split at the first colon only, so "A: b:c" gives the name "A" and the value "b:c". A line
  // without a colon is skipped.
  auto const colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.response.headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

// Passes body data to on_data or, without that handler, gathers it in the response. As in
// on_header(), a short return aborts the transfer and an exception from a handler ends the
// program.
size_t Engine::Loop::on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  size_t const length = size * count;
  t.last_activity = t.clock->now();
  if (t.cancel_requested) return 0;
  // Claimed as read although it is thrown away, so that the hop ends normally and hop_done() can
  // follow the redirect.
  if (t.hop_is_redirect) return length;
  // Body data with no head before it: the receiver still gets on_response before the first piece.
  if (!t.final_headers) {
    t.final_headers = true;
    if (t.body.on_response && t.body.on_response(t.response) == Flow::Stop) {
      t.stopped_by_receiver = true;
      return 0;
    }
  }
  if (t.body.on_data) {
    switch (t.body.on_data(std::string_view(data, length))) {
      case Flow::Stop:
        t.stopped_by_receiver = true;
        return 0;
      case Flow::Pause:
        t.paused = true;
        // This tells libcurl that the piece was not taken. The same bytes come again after a
        // resume, so a receiver must not keep them when it answers Pause.
        return CURL_WRITEFUNC_PAUSE;
      case Flow::Continue:
        break;
    }
  } else {
    t.response.body.append(data, length);
  }
  return length;
}

// libcurl calls this regularly even when no data moves, so a cancel is noticed on a silent
// connection too. A result other than 0 aborts the transfer.
int Engine::Loop::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_requested) return 1;
  // A long upload is not idle although nothing comes back yet.
  if (uploaded != t.uploaded) {
    t.uploaded = uploaded;
    t.last_activity = t.clock->now();
  }
  return 0;
}

// Asks socket_allowed about the resolved numeric address just before the connection is made, so
// the answer concerns the real target and not a host name. CURL_SOCKET_BAD makes this attempt
// fail.
curl_socket_t Engine::Loop::on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (address->family == AF_INET) {
    // Copied into a properly typed local, since the generic sockaddr promises neither the type nor
    // the alignment. The port arrives in network byte order, hence ntohs().
    sockaddr_in in{};
    std::memcpy(&in, &address->addr, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return CURL_SOCKET_BAD;
    port = ntohs(in.sin_port);
  } else if (address->family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address->addr, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return CURL_SOCKET_BAD;
    port = ntohs(in6.sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  bool allowed = false;
  try {
    allowed = t.options->socket_allowed(text, port);
  } catch (...) {
    allowed = false;
  }
  if (!allowed) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps child processes from inheriting the connection.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl is initialised before Loop creates its multi handle, and the loop exists before the
// thread that uses it. If there is no multi handle no thread is started, and submit() turns each
// request away.
Engine::Engine(utils::Clock& clock) : m_clock(clock) {
  ensure_curl_initialised();
  m_loop = std::make_unique<Loop>(clock);
  if (m_loop->multi != nullptr) {
    m_thread = std::thread([loop = m_loop.get()] { loop->run(); });
  }
}

// Open transfers are completed as cancelled on the loop's thread before join() returns. The engine
// must not be destroyed from one of its own handlers, since a thread cannot join itself.
Engine::~Engine() {
  {
    std::lock_guard lock(m_loop->mutex);
    m_loop->shutting_down = true;
  }
  m_loop->wake();
  if (m_thread.joinable()) m_thread.join();
}

// If no thread was started, get_id() gives the id that stands for no thread, and the answer is
// false.
bool Engine::on_engine_thread() const noexcept { return std::this_thread::get_id() == m_thread.get_id(); }

void Engine::submit(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(m_loop->mutex);
    // The pointer is emptied only when the loop has taken the transfer; what is left in it
    // afterwards was refused and is completed below.
    if (!m_loop->shutting_down && m_loop->multi != nullptr) {
      m_loop->incoming.push_back(std::move(transfer));
      transfer = nullptr;
    }
  }
  if (!transfer) {
    m_loop->wake();
    return;
  }
  transfer->stop_watch.reset();
  CompletionHandler done = std::move(transfer->on_complete);
  transfer.reset();
  // Runs on the caller's thread, after the lock is released, so the handler may use the engine
  // again.
  if (done) done(tl::make_unexpected(cancelled_error("the HTTP engine shut down")));
}

// The options are checked once here and then shared as const, so running transfers keep them alive
// even when the Client is gone.
tl::expected<Client, Error> Client::create(Engine& engine, ClientOptions options) {
  auto checked = internal::check_options(options);
  if (!checked) return tl::make_unexpected(std::move(checked).error());
  return Client(engine, std::make_shared<ClientOptions const>(std::move(options)));
}

TransferControl Client::start(Request request, BodyHandlers body, CompletionHandler on_complete,
                              std::stop_token stop) const {
  auto transfer = std::make_shared<Engine::Transfer>();
  transfer->gate = std::make_shared<TransferControl::Gate>();
  // Holds a plain pointer to the loop, which the engine owns; the engine has to outlive the use of
  // its clients.
  transfer->gate->wake = [loop = m_engine->m_loop.get()] { loop->wake(); };
  TransferControl control(transfer->gate);
  transfer->options = m_options;
  transfer->request = std::move(request);
  transfer->body = std::move(body);
  transfer->on_complete = std::move(on_complete);
  if (auto checked = internal::check_request(transfer->request); !checked)
    transfer->refused = std::move(checked).error();
  if (stop.stop_possible()) {
    Engine::Transfer* raw = transfer.get();
    Engine::Loop* loop = m_engine->m_loop.get();
    // If a stop was already requested, the callback runs inside this constructor, so it does no
    // more than set the flag and wake the loop. It holds a raw pointer because the transfer owns
    // the callback; a shared one would form a cycle.
    transfer->stop_watch = std::make_unique<Engine::Transfer::StopWatch>(std::move(stop), [raw, loop] {
      raw->cancel_requested = true;
      loop->wake();
    });
  }
  m_engine->submit(std::move(transfer));
  return control;
}

Result Client::perform(Request request, BodyHandlers body, std::stop_token stop) const {
  // Waiting here would stop the very thread that has to finish the transfer.
  if (m_engine->on_engine_thread()) {
    return tl::make_unexpected(Error{ErrorKind::Other, "perform() was called on the HTTP engine's own thread"});
  }
  // Shared with the handler, so the promise still exists while set_value() returns, even if this
  // thread has already woken and left.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start(
      std::move(request), std::move(body), [promise](Result result) { promise->set_value(std::move(result)); },
      std::move(stop));
  return future.get();
}

}  // namespace qc::http

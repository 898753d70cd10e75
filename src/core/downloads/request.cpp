/*
 * Builds the HTTP client of a download, sends its GET requests and decides from status and headers
 * whether a body can be used. send_download_request starts a BodyStream, waits for the head, then
 * either hands the stream on or turns the answer into a DownloadError whose kind steers the
 * caller: retry, give up ranges, or stop. A BodyStream joins two sides: the client's callbacks
 * fill a State under its mutex, and one consumer drains it with wait_head and then read.
 * request_with_retry puts back-off and cancellation around the whole exchange.
 */
#include "core/downloads/request.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/proxy.h"
#include "core/downloads/records.h"
#include "core/downloads/tuning.h"
#include "core/downloads/url.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <functional>

namespace qc::downloads {

namespace {

// Compares against ASCII ranges, so the answer does not depend on the locale. A space, a colon or
// a byte above 0x7F is no token character.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// These answers may pass with time, so 503 is worth another attempt while 404 is not.
bool is_retryable_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Rust-like unsigned parse: an optional "+", then decimal digits that fit 64 bits.
tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  // Only one sign is dropped: "+5" reads as 5, "++5" fails on the second plus, and a lone "+" is
  // reported as empty.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return tl::make_unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return tl::make_unexpected(std::string("invalid digit found in string"));
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. UINT64_MAX ends in
    // 5: with value 1844674407370955161, a next digit of 5 gives a limit of the same number and
    // passes, while a 6 lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return tl::make_unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

// This kind tells the caller that the bytes cannot be placed at the requested offset.
// download_segmented answers it with a Handover instead of a plain error.
DownloadError ranges_not_honoured(std::string message) {
  return DownloadError{DownloadErrorKind::RangesNotHonoured, std::move(message)};
}

// The body of an error answer as text, up to 64 KiB; an unreadable body reads as empty.
std::string read_body_text(BodyStream& stream, std::chrono::nanoseconds idle, utils::Clock& clock) {
  constexpr std::size_t CAP = 65'536;
  std::string body;
  DeadlineWait waiter(clock);
  for (;;) {
    // Each read gets a fresh deadline, so idle limits the silence between chunks and not the whole
    // body. The empty stop token never fires; a cancellation still gets here through the transfer,
    // which start linked to the outer stop.
    auto chunk = stream.read({}, clock.now() + std::chrono::duration_cast<utils::Clock::Duration>(idle), waiter);
    if (chunk.kind == BodyStream::Chunk::Kind::Data) {
      body += chunk.data;
      // The cut can fall inside a multi-byte character, which is why the text goes through the
      // lossy UTF-8 conversion at the end.
      if (body.size() >= CAP) {
        body.resize(CAP);
        break;
      }
      continue;
    }
    // A timeout or a transfer error drops what was collected so far, so the caller's message then
    // carries the status alone.
    if (chunk.kind != BodyStream::Chunk::Kind::End) return {};
    break;
  }
  return utils::to_utf8_lossy(body);
}

}  // namespace

tl::expected<void, std::string> check_request_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
    return tl::make_unexpected(std::string("invalid HTTP header name"));
  for (char const c : value) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and count
    // as a control character. Bytes from 0x80 up are accepted.
    auto const byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return tl::make_unexpected(fmt::format("failed to parse header value of {}", name));
  }
  return {};
}

tl::expected<http::Client, std::string> build_download_client(http::Engine& engine, DownloadItem const& item,
                                                              std::vector<http::Header> const& headers,
                                                              bool multi_connection) {
  http::ClientOptions options;
  options.default_headers = headers;
  options.timeouts.connect = std::chrono::seconds(15);
  if (item.proxy) {
    ProxyConfig const& config = *item.proxy;
    // The TLS switch is read before the no-proxy test, so it applies even when the URL bypasses
    // the proxy. An item without a ProxyConfig keeps the default checks and proxy mode of
    // ClientOptions.
    if (config.ignores_ssl()) {
      options.tls = http::TlsChecks{false, false};
      QC_LOG_INFO(kHelpersTarget, "SSL certificate verification disabled for URL {}", log::redact(item.url));
    }
    if (no_proxy_matches(item.url, config.no_proxy)) {
      options.proxy.mode = http::ProxyMode::Direct;
      QC_LOG_INFO(kHelpersTarget, "Bypassing proxy for URL {}", log::redact(item.url));
    } else {
      auto proxy = build_proxy(config);
      if (!proxy) return tl::make_unexpected(proxy.error());
      options.proxy = std::move(*proxy);
      QC_LOG_INFO(kHelpersTarget, "Using proxy {} for URL {}", log::redact(url_without_credentials(config.url)),
                  log::redact(item.url));
    }
  }
  // HTTP/2 can carry several requests over one connection; under HTTP/1.1 concurrent requests need
  // connections of their own, which is what a segmented download counts on.
  if (multi_connection) options.version = http::HttpVersion::Http1Only;
  auto client = http::Client::create(engine, std::move(options));
  if (!client) return tl::make_unexpected(client.error().message);
  return std::move(*client);
}

// --- BodyStream ------------------------------------------------------------------------------

struct BodyStream::State {
  // The callbacks hold this State by shared_ptr, so it stays valid for a late callback after the
  // BodyStream is gone. The mutex orders the client's callbacks against the consumer, and cv wakes
  // the consumer for a head, for data or for the end.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<http::Response> head;  // guarded by mutex
  std::string pending;                 // guarded by mutex
  bool paused = false;                 // guarded by mutex: the transfer waits for a read
  bool done = false;                   // guarded by mutex
  std::optional<http::Error> error;    // guarded by mutex
  // Ends this transfer alone. outer_link forwards the caller's stop into it, so close() and an
  // outer cancellation take the same path.
  std::stop_source abandon;
  std::unique_ptr<std::stop_callback<std::function<void()>>> outer_link;
};

std::unique_ptr<BodyStream> BodyStream::start(http::Client const& client, http::Request request, std::stop_token stop,
                                              utils::Clock& clock) {
  std::unique_ptr<BodyStream> stream(new BodyStream());
  auto state = std::make_shared<State>();
  stream->m_state = state;
  stream->m_clock = &clock;
  if (stop.stop_possible()) {
    // The callback captures a copy of the stop source, which shares its stop state, and not the
    // State itself. Capturing the State would form a cycle, because the State owns outer_link. If
    // the outer stop has already been requested, the callback runs during construction and the
    // request starts out abandoned.
    std::stop_source abandon = state->abandon;
    state->outer_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(stop), std::function<void()>([abandon]() mutable { abandon.request_stop(); }));
  }
  http::BodyHandlers handlers;
  handlers.on_response = [state](http::Response const& head) {
    std::lock_guard const lock(state->mutex);
    state->head = head;
    state->cv.notify_all();
    return http::Flow::Continue;
  };
  handlers.on_data = [state](std::string_view piece) {
    std::lock_guard const lock(state->mutex);
    if (state->abandon.stop_requested()) return http::Flow::Stop;
    // A piece is refused only when something is already queued: 200,000 waiting bytes plus 100,000
    // new ones exceed 262,144, so the transfer pauses. With an empty queue a piece of any size is
    // taken; pausing there would leave the reader nothing to wake for, and only a read resumes the
    // transfer.
    if (!state->pending.empty() && state->pending.size() + piece.size() > kBodyQueueBound) {
      state->paused = true;  // the piece comes again once a read has taken the queue
      return http::Flow::Pause;
    }
    state->pending.append(piece);
    state->cv.notify_all();
    return http::Flow::Continue;
  };
  stream->m_control = client.start(
      std::move(request), std::move(handlers),
      [state](http::Result result) {
        std::lock_guard const lock(state->mutex);
        // Runs when the transfer ends, well or badly. The head is taken from the result only if
        // on_response did not deliver one, so after done is set there is a head or an error, and
        // wait_head relies on that.
        state->done = true;
        if (!result)
          state->error = std::move(result).error();
        else if (!state->head)
          state->head = std::move(*result);
        state->cv.notify_all();
      },
      state->abandon.get_token());
  return stream;
}

BodyStream::~BodyStream() { close(); }

// Only asks for the stop and does not wait for the transfer to end. Calling it again, as the
// destructor does after an explicit close, changes nothing.
void BodyStream::close() {
  if (m_state) m_state->abandon.request_stop();
}

bool BodyStream::paused_for_testing() const {
  std::lock_guard const lock(m_state->mutex);
  return m_state->paused;
}

tl::expected<http::Response, http::Error> BodyStream::wait_head(std::stop_token const& stop) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, stop, [&] { return s.head.has_value() || s.done; });
  // A head that has arrived wins over a stop requested at the same moment. The copy in m_head
  // belongs to the consumer's side, so head() can return a reference without taking the mutex.
  if (s.head) {
    m_head = *s.head;
    return m_head;
  }
  if (s.done && s.error) return tl::make_unexpected(*s.error);
  // Reached only when the stop ended the wait. request_stop runs registered callbacks on this
  // thread, so the mutex is released first in case one of them needs it.
  lock.unlock();
  close();
  return tl::make_unexpected(http::Error{http::ErrorKind::Cancelled, "the request was cancelled"});
}

BodyStream::Chunk BodyStream::read(std::stop_token const& stop, std::optional<utils::Clock::TimePoint> deadline,
                                   DeadlineWait& waiter) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  auto const woke = waiter.wait(lock, s.cv, stop, deadline, [&] { return !s.pending.empty() || s.done; });
  Chunk chunk;
  switch (woke) {
    case DeadlineWait::Woke::Ready:
      // Queued data goes out before an error or the end, so bytes that arrived ahead of a broken
      // connection are still delivered; the next read then reports the failure.
      if (!s.pending.empty()) {
        chunk.kind = Chunk::Kind::Data;
        // The swap takes the whole queue at once and leaves it empty, so the piece that was
        // refused fits when it is offered again. paused is cleared before the resume, letting that
        // next piece set it anew if needed.
        chunk.data.swap(s.pending);
        if (s.paused) {
          s.paused = false;
          m_control.resume();
        }
      } else if (s.error) {
        chunk.kind = Chunk::Kind::Error;
        chunk.error = s.error->message;
      } else {
        chunk.kind = Chunk::Kind::End;
      }
      break;
    case DeadlineWait::Woke::Stopped:
      chunk.kind = Chunk::Kind::Stopped;
      break;
    case DeadlineWait::Woke::Deadline:
      chunk.kind = Chunk::Kind::Deadline;
      break;
  }
  return chunk;
}

// --- Requests -------------------------------------------------------------------------------

std::optional<http::ByteRange> range_of(RequestSpec const& spec) {
  // A last byte makes the request ranged even from offset 0: start 0 with last byte 1,023 asks for
  // the first 1,024 bytes. Without one, start 0 means the whole file and no Range header.
  if (spec.last_byte) return http::ByteRange{spec.start, *spec.last_byte};
  if (spec.start > 0) return http::ByteRange{spec.start, std::nullopt};
  return std::nullopt;
}

// Fatal, because sending the same request again would meet the same size mismatch.
DownloadError remote_changed_error(std::uint64_t expected, std::uint64_t reported) {
  return DownloadError{DownloadErrorKind::Fatal,
                       fmt::format("Remote file changed: expected {} bytes, server reports {} bytes. Partial download "
                                   "was kept. Refresh the model catalog and retry.",
                                   expected, reported)};
}

// Traced for "bytes 100-199/1000" and a requested offset of 100: range is "100-199", total_text is
// "1000", and it passes if the expected total is 1000 or 0. The end is not compared with the last
// byte asked for; segment_worker cuts a longer body at its segment's end and retries after a
// shorter one.
tl::expected<void, DownloadError> check_content_range(http::Response const& head, std::uint64_t requested_offset,
                                                      std::uint64_t expected_total) {
  auto const header = head.header("content-range");
  if (!header) return tl::make_unexpected(ranges_not_honoured("Resume response is missing the Content-Range header"));
  for (char const c : *header) {
    auto const byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E)))
      return tl::make_unexpected(ranges_not_honoured(
          "Resume response has an invalid Content-Range header: failed to convert header to a str"));
  }
  std::string_view const value = utils::trim_whitespace(*header);
  if (!value.starts_with("bytes "))
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response has an unsupported Content-Range value: {}", value)));
  std::string_view const rest = value.substr(6);
  std::size_t const slash = rest.find('/');
  std::string_view const range = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::size_t const dash = range.find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos)
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response has an invalid Content-Range value: {}", value)));
  std::string_view const total_text = rest.substr(slash + 1);
  auto const first = parse_u64(range.substr(0, dash));
  if (!first)
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response has an invalid Content-Range start: {}", first.error())));
  auto const last = parse_u64(range.substr(dash + 1));
  if (!last)
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response has an invalid Content-Range end: {}", last.error())));
  if (*first != requested_offset || *last < *first)
    return tl::make_unexpected(ranges_not_honoured(fmt::format(
        "Resume response range does not match the requested offset: requested {}, got {}", requested_offset, value)));
  // "*" means the server does not know the total, so there is nothing to compare the range or the
  // expected size with.
  if (total_text == "*") return {};
  auto const total = parse_u64(total_text);
  if (!total)
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response has an invalid Content-Range total: {}", total.error())));
  // Positions count from 0, so the last byte of a 1000-byte file is 999 and an end of 1000 is
  // already outside.
  if (*last >= *total)
    return tl::make_unexpected(
        ranges_not_honoured(fmt::format("Resume response range exceeds its declared total: {}", value)));
  // A different total is a changed file and not a range problem, so it fails as Fatal instead of
  // leading to a restart over one connection.
  if (expected_total != 0 && expected_total != *total)
    return tl::make_unexpected(remote_changed_error(expected_total, *total));
  return {};
}

tl::expected<void, DownloadError> check_full_length(http::Response const& head, std::uint64_t expected_total) {
  auto const length = head.content_length();
  // A response without a length, or an unknown expected size, passes unchecked.
  if (length && expected_total != 0 && *length != expected_total)
    return tl::make_unexpected(remote_changed_error(expected_total, *length));
  return {};
}

tl::expected<ResponseStream, DownloadError> send_download_request(RequestSpec const& spec, std::stop_token const& stop,
                                                                  utils::Clock& clock) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = spec.url;
  request.range = range_of(spec);
  // The timeout limits the wait for the head only. Once the stream is handed on, its reader sets
  // the deadlines for the body.
  request.timeouts.headers = std::chrono::duration_cast<http::Duration>(spec.timeout);
  auto stream = BodyStream::start(*spec.client, std::move(request), stop, clock);
  auto head = stream->wait_head(stop);
  if (!head) {
    http::Error const& error = head.error();
    if (error.kind == http::ErrorKind::Timeout && error.limit == http::TimeLimit::Headers)
      return tl::make_unexpected(
          DownloadError{DownloadErrorKind::Retryable,
                        fmt::format("request timed out: no response within {}s", seconds_text(spec.timeout))});
    // A cancelled transfer also ends up here as Retryable, so callers must look at their token
    // before they act on the kind. Returning an error destroys the stream, which abandons the
    // transfer.
    return tl::make_unexpected(DownloadError{DownloadErrorKind::Retryable, error.message});
  }
  int const status = head->status;
  bool const ranged = range_of(spec).has_value();
  if (ranged) {
    if (status == 206) {
      if (auto checked = check_content_range(*head, spec.start, spec.expected_total); !checked)
        return tl::make_unexpected(checked.error());
      return stream;
    }
    // The server ignored the range and is sending the file from byte 0. The length is checked
    // first, so that a changed file is reported as such and not as a lack of range support.
    if (status == 200) {
      if (auto checked = check_full_length(*head, spec.expected_total); !checked)
        return tl::make_unexpected(checked.error());
      return tl::make_unexpected(ranges_not_honoured(
          fmt::format("Server did not accept resume offset {}: HTTP status {}", spec.start, status_text(status))));
    }
    if (status == 416)
      return tl::make_unexpected(DownloadError{
          DownloadErrorKind::Fatal,
          fmt::format("Server rejected the saved download offset {}: HTTP 416. Partial download was kept. Refresh the "
                      "model catalog and retry.",
                      spec.start)});
    if (is_retryable_status(status))
      return tl::make_unexpected(DownloadError{
          DownloadErrorKind::Retryable, fmt::format("Resume request failed with HTTP status {}", status_text(status))});
    std::string const body = read_body_text(*stream, spec.timeout, clock);
    return tl::make_unexpected(DownloadError{
        DownloadErrorKind::Fatal,
        fmt::format("{}: HTTP status {}, {}", spec.start > 0 ? "Failed to resume download" : "Failed to download",
                    status_text(status), body)});
  }
  // A 206 to an unranged request is usable only if it begins at byte 0, hence the fixed offset.
  if (status == 206) {
    if (auto checked = check_content_range(*head, 0, spec.expected_total); !checked)
      return tl::make_unexpected(checked.error());
    return stream;
  }
  if (status >= 200 && status <= 299) {
    if (auto checked = check_full_length(*head, spec.expected_total); !checked)
      return tl::make_unexpected(checked.error());
    return stream;
  }
  std::string const body = read_body_text(*stream, spec.timeout, clock);
  return tl::make_unexpected(
      DownloadError{is_retryable_status(status) ? DownloadErrorKind::Retryable : DownloadErrorKind::Fatal,
                    fmt::format("Failed to download: HTTP status {}, {}", status_text(status), body)});
}

std::chrono::nanoseconds download_retry_delay(std::uint32_t attempt) {
  // Attempts 0, 1 and 2 wait 1, 2 and 4 s; from attempt 6 on the wait stays at 64 s, which also
  // keeps the shift in range.
  return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(attempt, 6));
}

tl::expected<ResponseStream, DownloadError> request_with_retry(RequestSpec const& spec, CancelToken const& token,
                                                               StageEmitter const* emitter, utils::Clock& clock) {
  DownloadError const cancelled{DownloadErrorKind::Fatal, std::string(kDownloadCancelled)};
  std::uint32_t attempt = 0;
  for (;;) {
    if (token.cancelled()) return tl::make_unexpected(cancelled);
    auto response = send_download_request(spec, token.stop_token(), clock);
    // Checked again after the request, because a cancellation looks like a Retryable failure. A
    // response that arrived together with the cancellation is dropped.
    if (token.cancelled()) return tl::make_unexpected(cancelled);
    if (response) return response;
    DownloadError const& error = response.error();
    // attempt counts the failures before this one, so the sixth failure in a row is returned as it
    // is, with its own message.
    if (error.kind != DownloadErrorKind::Retryable || attempt >= kDownloadMaxRetries) return response;
    auto const delay = download_retry_delay(attempt);
    QC_LOG_WARN(kHelpersTarget, "Download request for '{}' failed: {}. Retry {}/{} after {}ms", log::redact(spec.url),
                error.message, attempt + 1, kDownloadMaxRetries,
                std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (emitter) emit_stage(*emitter, "retrying", attempt + 1);
    if (!sleep_or_cancel(clock, delay, token)) return tl::make_unexpected(cancelled);
    ++attempt;
  }
}

}  // namespace qc::downloads

#pragma once

// Every byte of a download arrives through one kind of request: a GET of the item's URL, with
// or without a Range header, from a client that carries the command's headers and the item's
// proxy. This is how that client is built, how a request is sent and its response checked, and
// the retry wrapper used where a request must survive transient server trouble.

#include "core/downloads/cancel.h"
#include "core/downloads/progress.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::downloads {

struct DownloadItem;

enum class DownloadErrorKind : std::uint8_t { Retryable = 0, RangesNotHonoured = 1, Fatal = 2 };

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::Fatal;
  std::string message;
};

// Checks one request header the command was given: the name must be an HTTP token, the value
// free of CR, LF, NUL and other control characters (horizontal tab allowed). The message names
// the header but never its value.
[[nodiscard]] tl::expected<void, std::string> check_request_header(std::string_view name, std::string_view value);

// The client of one item: the command's headers on every request, the item's proxy (unless the
// URL matches its no-proxy list) and TLS switch; HTTP/1.1 only for a multi-connection download.
[[nodiscard]] tl::expected<http::Client, std::string> build_download_client(http::Engine& engine,
                                                                            DownloadItem const& item,
                                                                            std::vector<http::Header> const& headers,
                                                                            bool multi_connection);

// Pieces of a response body as one consumer reads them.
class ChunkSource {
 public:
  struct Chunk {
    enum class Kind { Data, End, Error, Deadline, Stopped } kind = Kind::End;
    std::string data;   // Data
    std::string error;  // Error: the client's description
  };
  virtual ~ChunkSource() = default;
  // The next piece of the body: what has arrived (all of it, in one chunk), the end, the
  // transfer's error, or the deadline / the stop when they come first.
  [[nodiscard]] virtual Chunk read(std::stop_token const& stop, std::optional<utils::Clock::TimePoint> deadline,
                                   DeadlineWait& waiter) = 0;
};

// A response body as a stream of chunks. The engine's thread appends what arrives; one
// consumer reads it. Destroying or closing the stream abandons the rest of the body.
//
// What the consumer has not read yet is bounded: past kBodyQueueBound the transfer is paused
// until a read takes the queue, so a slow consumer (a starved thread, a slow disk) holds the
// server back instead of piling the body up in memory, where a killed process would lose it.
inline constexpr std::size_t kBodyQueueBound = 262'144;

class BodyStream final : public ChunkSource {
 public:
  // Starts the request. `stop` ends the transfer as well (a cancelled download).
  static std::unique_ptr<BodyStream> start(http::Client const& client, http::Request request, std::stop_token stop,
                                           utils::Clock& clock);
  ~BodyStream() override;
  BodyStream(BodyStream const&) = delete;
  BodyStream& operator=(BodyStream const&) = delete;

  // Waits until the final response's head arrives or the transfer ends before it. `stop` ends
  // the wait (the transfer is abandoned then).
  [[nodiscard]] tl::expected<http::Response, http::Error> wait_head(std::stop_token const& stop);

  [[nodiscard]] Chunk read(std::stop_token const& stop, std::optional<utils::Clock::TimePoint> deadline,
                           DeadlineWait& waiter) override;

  // The head once wait_head succeeded.
  [[nodiscard]] http::Response const& head() const { return m_head; }

  // Ends the transfer; later reads answer End or the cancellation.
  void close();

  // Whether the transfer waits for a read to take the queue.
  [[nodiscard]] bool paused_for_testing() const;

  struct State;

 private:
  BodyStream() = default;
  std::shared_ptr<State> m_state;
  http::TransferControl m_control;
  http::Response m_head;
  utils::Clock* m_clock = nullptr;
};

using ResponseStream = std::unique_ptr<BodyStream>;

struct RequestSpec {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> last_byte;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  http::Client const* client = nullptr;  // the item's client; outlives the request
  std::string url;
  std::uint64_t expected_total = 0;  // 0: unknown
};

// "bytes=<start>-<last>", "bytes=<start>-", or nothing (an unranged request).
[[nodiscard]] std::optional<http::ByteRange> range_of(RequestSpec const& spec);

// The Content-Range checks of a 206 answer to a request from `requested_offset`.
[[nodiscard]] tl::expected<void, DownloadError> check_content_range(http::Response const& head,
                                                                    std::uint64_t requested_offset,
                                                                    std::uint64_t expected_total);
// A body whose exact length is known must have the expected size (when that is known).
[[nodiscard]] tl::expected<void, DownloadError> check_full_length(http::Response const& head,
                                                                  std::uint64_t expected_total);
[[nodiscard]] DownloadError remote_changed_error(std::uint64_t expected, std::uint64_t reported);

// Sends one request and checks its status and ranges. `stop` abandons it.
[[nodiscard]] tl::expected<ResponseStream, DownloadError> send_download_request(RequestSpec const& spec,
                                                                                std::stop_token const& stop,
                                                                                utils::Clock& clock);

// Sends the request up to 6 times while it fails as Retryable, waiting 1, 2, 4, 8 and 16 s
// between attempts and emitting "retrying" stages when an emitter is given. A cancellation
// fails as Fatal "Download cancelled".
[[nodiscard]] tl::expected<ResponseStream, DownloadError> request_with_retry(RequestSpec const& spec,
                                                                             CancelToken const& token,
                                                                             StageEmitter const* emitter,
                                                                             utils::Clock& clock);

// 2^min(attempt, 6) seconds: the back-off of every download retry.
[[nodiscard]] std::chrono::nanoseconds download_retry_delay(std::uint32_t attempt);
inline constexpr std::uint32_t kDownloadMaxRetries = 5;

}  // namespace qc::downloads

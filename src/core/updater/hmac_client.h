#pragma once

// The update check's HTTP client: a GET of a manifest address, signed for the primary endpoint
// with an HMAC-SHA256 token over "<nonceSeed>:<seconds>:<nonce>" under the signing key, which the
// update service shares and checks. The key only lets the service tell its own clients from
// scrapers (it ships inside the program); the packages themselves are trusted through their
// minisign signatures (minisign.h).
//
// Also the version comparison the update check and is_update_available use.

#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qc::updater {

// The shipped signing key; a deployment may name its own ("updater_signing_key").
inline constexpr std::string_view kBuiltinSigningKey = "quorix-chat-update-check-throttle-key";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::string_view kUpdateOs = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

// True when `latest` is newer than `current`: leading "v"s removed, pieces between "." read as
// unsigned 32-bit numbers (other pieces dropped), compared position by position with 0 past
// the end of the shorter list.
[[nodiscard]] bool is_newer_version(std::string_view current, std::string_view latest);

// 64 lower-case hex digits of HMAC-SHA256(key, "<nonce_seed>:<seconds>:<nonce>").
[[nodiscard]] std::string request_token(std::string_view key, std::string_view nonce_seed, std::string_view seconds,
                                        std::string_view nonce);

// "Velmo/<version> (linux; x86_64)".
[[nodiscard]] std::string update_user_agent(std::string_view current_version);

// How a request to one endpoint failed.
enum class FailureKind {
  Http,        // the client could not be built, or the request not sent, or it timed out
  Refused,     // a status outside 200 to 299
  Unreadable,  // a body that is not an UpdateInfo
  Clock,       // the system clock stands before 1970
};

struct Failure {
  FailureKind kind = FailureKind::Http;
  std::string text;  // as it reaches the front end and the log
  // An HTTP failure that means no usable network: a time-out, a failed connection or send.
  bool offline = false;
};

class HmacClient {
 public:
  struct Options {
    std::string signing_key{kBuiltinSigningKey};
    std::chrono::milliseconds timeout = kRequestTimeout;
    // Stamps the signed request (not owned; outlives the client).
    utils::Clock* clock = &utils::real_clock();
  };

  // The error is the HTTP-failure text.
  [[nodiscard]] static tl::expected<std::unique_ptr<HmacClient>, Failure> create(Options options);
  ~HmacClient();
  HmacClient(HmacClient const&) = delete;
  HmacClient& operator=(HmacClient const&) = delete;

  // The signed GET (primary endpoint): X-Client-Session, X-Request-Token, X-Request-Time,
  // X-Request-Id, X-Client-Version, Accept, User-Agent, in this order.
  [[nodiscard]] tl::expected<http::Response, Failure> signed_get(std::string const& url, std::string_view nonce_seed,
                                                                 std::string_view current_version) const;
  // The plain GET (fallbacks): Accept and User-Agent only.
  [[nodiscard]] tl::expected<http::Response, Failure> plain_get(std::string const& url,
                                                                std::string_view current_version) const;

 private:
  HmacClient(Options options, std::unique_ptr<http::Engine> engine);
  [[nodiscard]] tl::expected<http::Response, Failure> get(std::string const& url,
                                                          std::vector<http::Header> headers) const;

  Options m_options;
  std::unique_ptr<http::Engine> m_engine;
  std::unique_ptr<http::Client> m_http;
};

// "HTTP request failed: <error>" for a failure of the HTTP client.
[[nodiscard]] Failure http_failure(http::Error const& error);

}  // namespace qc::updater

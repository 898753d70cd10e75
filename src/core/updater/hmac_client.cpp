/*
 * Sends the GETs for update manifests and turns each failure into a Failure the caller can act on.
 * signed_get and plain_get differ only in the headers they build; both end in get, which runs the
 * request on the HTTP client that create set up. HmacClient owns the HTTP engine and the client
 * running on it, and its constructor is private, so create is the one way to get an instance. The
 * version comparison stands apart and shares no state with the requests.
 */
#include "core/updater/hmac_client.h"

#include "utils/digest.h"
#include "utils/random.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

namespace qc::updater {

namespace {

constexpr int kCurlSendError = 55;  // CURLE_SEND_ERROR

// Reads "v1.10.0" as {1, 10, 0}. A dropped piece leaves no gap, so "1.x.3" gives {1, 3}.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint32_t> out;
  for (;;) {
    std::size_t const dot = text.find('.');
    std::string_view const piece = text.substr(0, dot);
    std::uint32_t n = 0;
    auto const [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece counts only when from_chars consumes it whole: "0-beta" stops at the dash and
    // 4294967296 is out of range, so neither adds a number.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// For current "1.9.3" and latest "1.10" the lists {1, 9, 3} and {1, 10} first differ at 9 against
// 10, so the answer is true. "1.2" and "1.2.0" count as equal and give false.
bool is_newer_version(std::string_view current, std::string_view latest) {
  auto const a = version_numbers(current);
  auto const b = version_numbers(latest);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint32_t const x = i < a.size() ? a[i] : 0;
    std::uint32_t const y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

std::string request_token(std::string_view key, std::string_view nonce_seed, std::string_view seconds,
                          std::string_view nonce) {
  std::string const message = fmt::format("{}:{}:{}", nonce_seed, seconds, nonce);
  auto const digest = utils::hmac_sha256(key, message);
  return utils::hex_encode(std::span<std::uint8_t const>(digest.data(), digest.size()));
}

std::string update_user_agent(std::string_view current_version) {
  return fmt::format("Velmo/{} ({}; {})", current_version, kUpdateOs, kUpdateArch);
}

Failure http_failure(http::Error const& error) {
  Failure f;
  f.kind = FailureKind::Http;
  f.text = "HTTP request failed: " + error.message;
  f.offline = error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::Connect ||
              error.curl_code == kCurlSendError;
  return f;
}

tl::expected<std::unique_ptr<HmacClient>, Failure> HmacClient::create(Options options) {
  auto engine = std::make_unique<http::Engine>();
  std::unique_ptr<HmacClient> client(new HmacClient(std::move(options), std::move(engine)));
  http::ClientOptions http_options;
  // Read from the client's own copy, because options was moved into it above.
  http_options.timeouts.total = std::chrono::duration_cast<http::Duration>(client->m_options.timeout);
  auto http = http::Client::create(*client->m_engine, std::move(http_options));
  if (!http) return tl::make_unexpected(http_failure(http.error()));
  client->m_http = std::make_unique<http::Client>(std::move(*http));
  return client;
}

HmacClient::HmacClient(Options options, std::unique_ptr<http::Engine> engine)
    : m_options(std::move(options)), m_engine(std::move(engine)) {}

HmacClient::~HmacClient() {
  // The HTTP client was created on the engine, so it must go before the engine does.
  m_http.reset();
  m_engine.reset();
}

tl::expected<http::Response, Failure> HmacClient::get(std::string const& url, std::vector<http::Header> headers) const {
  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  request.headers = std::move(headers);
  // No status is judged here: a response that perform returns goes to the caller as it is, and
  // only a failed perform becomes a Failure.
  auto result = m_http->perform(std::move(request));
  if (!result) return tl::make_unexpected(http_failure(result.error()));
  return std::move(*result);
}

tl::expected<http::Response, Failure> HmacClient::signed_get(std::string const& url, std::string_view nonce_seed,
                                                             std::string_view current_version) const {
  auto const since_epoch = m_options.clock->system_now().time_since_epoch();
  if (since_epoch.count() < 0) return tl::make_unexpected(Failure{FailureKind::Clock, "Time went backwards", false});
  std::string const seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // The nonce is fresh for each call, 32 random bytes as 64 hex digits. The same seconds and nonce
  // strings enter both the token and the headers, so the service can compute the HMAC again from
  // what it receives.
  std::string const nonce = utils::hex_encode(utils::random_bytes(32));
  std::string const token = request_token(m_options.signing_key, nonce_seed, seconds, nonce);
  return get(url, {{"X-Client-Session", std::string(nonce_seed)},
                   {"X-Request-Token", token},
                   {"X-Request-Time", seconds},
                   {"X-Request-Id", nonce},
                   {"X-Client-Version", std::string(current_version)},
                   {"Accept", "application/json"},
                   {"User-Agent", update_user_agent(current_version)}});
}

tl::expected<http::Response, Failure> HmacClient::plain_get(std::string const& url,
                                                            std::string_view current_version) const {
  return get(url, {{"Accept", "application/json"}, {"User-Agent", update_user_agent(current_version)}});
}

}  // namespace qc::updater

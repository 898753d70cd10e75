/*
 * Decides whether a URL may be fetched as a local one. libcurl's parser splits the URL, the scheme
 * must be http or https, and the host text is then compared with the spellings that count as
 * loopback. No name is looked up, so the answer rests on the text of the URL alone. Text the
 * parser refuses comes back as an error, while a readable URL that fails a test gives NotLoopback.
 */
#include "core/http/loopback.h"

#include "utils/text.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace qc::core_http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// curl_url_get allocates the text and leaves it to the caller, so the destructor frees it on every
// return path.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Four decimal parts 0..255 whose first is 127. Other spellings of an IPv4 address are not
// accepted as loopback: refusing one costs nothing, accepting a mis-read one would.
bool is_loopback_ipv4(std::string_view host) {
  unsigned parts[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::size_t const dot = host.find('.');
    // The first three parts need a dot after them and the fourth must have none, so "127.1" fails
    // at its second part and "127.0.0.1.5" at its fourth.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    std::string_view const part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // from_chars stops at the first non-digit, so the end check refuses "1a"; 256 fails the range.
    if (ec != std::errc() || end != part.data() + part.size() || parts[i] > 255) return false;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return parts[0] == 127;
}

bool is_loopback_host(std::string_view host) {
  if (utils::ascii_iequals(host, "localhost")) return true;
  if (host == "[::1]" || utils::ascii_iequals(host, "[0:0:0:0:0:0:0:1]")) return true;
  return is_loopback_ipv4(host);
}

}  // namespace

tl::expected<UrlCheck, std::string> check_loopback_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return tl::make_unexpected(std::string("out of memory"));
  std::string const text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return tl::make_unexpected(std::string(curl_url_strerror(rc)));
  CurlText scheme;
  CurlText host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK || scheme.text == nullptr)
    return UrlCheck::NotLoopback;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || host.text == nullptr)
    return UrlCheck::NotLoopback;
  std::string_view const s = scheme.text;
  if (!utils::ascii_iequals(s, "http") && !utils::ascii_iequals(s, "https")) return UrlCheck::NotLoopback;
  return is_loopback_host(host.text) ? UrlCheck::Loopback : UrlCheck::NotLoopback;
}

}  // namespace qc::core_http

// libFuzzer target: the URL parser and its host rules over arbitrary bytes. A parsed host is
// serialised in its canonical form, so parsing that form again gives the same host.

#include "utils/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto host = qc::utils::parse_url_host(text);
  if (host) {
    std::string serialised = qc::utils::url_host_text(*host);
    if (std::holds_alternative<qc::utils::UrlIpv6>(*host)) serialised = "[" + serialised + "]";
    auto again = qc::utils::parse_url_host(serialised);
    if (!again || !(*again == *host)) std::abort();
  }
  auto url = qc::utils::parse_url(text);
  if (url && url->host && (url->scheme == "http" || url->scheme == "https")) {
    auto reparsed = qc::utils::parse_url_host(*url->host);
    if (!reparsed) std::abort();
    std::string form = qc::utils::url_host_text(*reparsed);
    if (std::holds_alternative<qc::utils::UrlIpv6>(*reparsed)) form = "[" + form + "]";
    if (form != *url->host) std::abort();
  }
  return 0;
}

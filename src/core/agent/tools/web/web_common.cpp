/*
 * Gathers the small pieces the web tools share: service addresses, request headers, form encoding,
 * failure texts and a URL test. The service addresses are the only state; they start from the
 * environment and are then read and replaced as a whole under one mutex. The other functions work
 * on their arguments alone.
 */
#include "core/agent/tools/web/web_common.h"

#include "utils/url.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace qc::agent::tools::web {

namespace {

// The deployment settings QC_WEB_SERPER_URL, QC_WEB_EXA_URL, QC_WEB_DUCKDUCKGO_URL and
// QC_WEB_WAYBACK_URL replace the real services' addresses.
WebEndpoints endpoints_from_environment() {
  WebEndpoints endpoints;
  // An unset or empty variable leaves the default in place, so an address cannot be blanked
  // through the environment.
  auto take = [](char const* name, std::string& into) {
    if (char const* value = std::getenv(name); value != nullptr && *value != '\0') into = value;
  };
  take("QC_WEB_SERPER_URL", endpoints.serper);
  take("QC_WEB_EXA_URL", endpoints.exa);
  take("QC_WEB_DUCKDUCKGO_URL", endpoints.duckduckgo);
  take("QC_WEB_WAYBACK_URL", endpoints.wayback);
  return endpoints;
}

std::mutex g_endpoints_mutex;
// The environment is read once, when this global is initialised; later changes to the variables
// have no effect.
WebEndpoints g_endpoints = endpoints_from_environment();  // guarded by g_endpoints_mutex

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns a copy, so callers hold a consistent set without keeping the lock.
WebEndpoints web_endpoints() {
  std::lock_guard const lock(g_endpoints_mutex);
  return g_endpoints;
}

void set_web_endpoints(WebEndpoints endpoints) {
  std::lock_guard const lock(g_endpoints_mutex);
  g_endpoints = std::move(endpoints);
}

std::vector<http::Header> desktop_browser_headers() {
  return {{"user-agent",
           "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/124.0.0.0 Safari/537.36"},
          {"accept-language", "en-US,en;q=0.8"}};
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  // Three characters per byte is the worst case, so the string need not grow in the loop.
  out.reserve(text.size() * 3);
  for (char c : text) {
    // Without the unsigned cast a byte above 0x7f could be formatted as a negative number; 0xC3
    // must give %C3.
    auto const byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Undoes form_urlencode: "a%2Bb+c" becomes "a+b c". A "%" without two hexadecimal digits after it
// stays as it is, so "100%" is unchanged.
std::string form_urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits; the loop itself steps past the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string http_failure_text(HttpFailure const& failure) {
  if (failure.kind == HttpFailureKind::Read) return fmt::format("Could not read response: {}", failure.message);
  return failure.message;
}

WebToolResult annotate_fallback(WebToolResult result, std::string_view provider, std::string_view reason) {
  auto& details = result.outcome.details;
  // Missing details become an object so the notes have somewhere to go; details of another JSON
  // type are left untouched.
  if (!details) details = Json::object();
  if (details->is_object()) {
    (*details)["provider"] = provider;
    (*details)["fallbackReason"] = reason;
    (*details)["fallbackFrom"] = "exa";
  }
  return result;
}

// Looks at syntax and scheme only; whether the host is public is decided by check_public_http_url.
bool is_absolute_http_url(std::string_view text) {
  auto const parsed = utils::parse_url(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace qc::agent::tools::web

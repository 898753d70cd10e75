/*
 * Turns URLs and HTTP status codes into text. The URL functions share one path: the text is parsed
 * into its parts, the parts may be changed, and url_text joins them again, so that function alone
 * decides how a rebuilt URL is spelled. Text that does not parse skips the rebuilding and comes
 * back exactly as given, so callers receive a string and no error. The status function stands
 * apart and works from a fixed table.
 */
#include "core/downloads/url.h"

#include "utils/text.h"

#include <fmt/format.h>

namespace qc::downloads {

std::string url_text(ParsedUrl const& url) {
  std::string out = url.scheme + ":";
  // The credentials and the port are written only inside this branch: without a host there is no
  // "//", and the result is just the scheme, a colon and the rest.
  if (url.host) {
    out += "//";
    // Presence counts here, not content: a password without a user name gives ":p@", and a user
    // name that is set but empty still writes the "@".
    if (url.username || url.password) {
      out += url.username.value_or("");
      if (url.password) out += ":" + *url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  // Appended as it stands, so it must bring its own leading "/", "?" or "#"; no separator is added
  // after the host or port.
  out += url.rest;
  return out;
}

std::string normalized_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::string(text);
  return url_text(*parsed);
}

std::string url_without_credentials(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::string(text);
  // Both fields must be unset, not merely emptied, because url_text writes the "@" as soon as
  // either one is present.
  parsed->username.reset();
  parsed->password.reset();
  return url_text(*parsed);
}

// The number always comes first, followed by its phrase: 404 gives "404 Not Found". The view
// refers only to string literals, so it stays valid until the text is formatted.
std::string status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    // Codes without a case keep their number: 306 gives "306 <unknown status code>", and so do
    // 103, 425 and values outside the HTTP range.
    default:
      phrase = "<unknown status code>";
      break;
  }
  return fmt::format("{} {}", status, phrase);
}

}  // namespace qc::downloads

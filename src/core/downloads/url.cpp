/*
 * Splits absolute URLs into parts, puts them back together as normalised text and names HTTP
 * status codes. Text passes through parse_url, which lower-cases scheme and host and drops a
 * default port, and url_text then joins the parts, so normalising happens in the parser and not in
 * the writer. The helpers that take raw text return it unchanged when parsing fails, which lets
 * callers use them without an error path.
 */
#include "core/downloads/url.h"

#include "utils/text.h"

#include <fmt/format.h>

namespace qc::downloads {

namespace {

// Plain ASCII comparisons do not depend on the locale and accept negative char values, which
// std::isalpha does not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A scheme without an entry has no default, so parse_url keeps whatever port its URL names.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// These schemes get looser and stricter rules in parse_url: the "//" may be missing, a backslash
// ends the authority, an empty host is an error and the rest must begin with "/".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

// Works from left to right on views into the caller's text and copies only the parts it stores.
// Scheme, credentials, host and port are cut off in turn, and path, query and fragment stay
// together in rest, without any decoding.
tl::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  text = utils::trim_whitespace(text);
  ParsedUrl url;
  std::size_t colon = text.find(':');
  // The test for a missing colon comes first, so text[0] is read only when the text is not empty.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return tl::make_unexpected(std::string("relative URL without a base"));
  for (std::size_t i = 0; i < colon; ++i) {
    char const c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
      return tl::make_unexpected(std::string("relative URL without a base"));
  }
  url.scheme = utils::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  bool const special = is_special(url.scheme);
  bool has_authority = rest.starts_with("//");
  if (special && !has_authority) {
    // Special schemes read "http:host" and "http:/host" as "http://host".
    while (rest.starts_with("/") || rest.starts_with("\\")) rest.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    rest.remove_prefix(2);
  }
  // Without "//" a non-special URL such as "mailto:a" has no host, and everything after the colon
  // is kept as it stands.
  if (!has_authority) {
    url.rest = std::string(rest);
    return url;
  }
  // The authority must be cut off before looking for "@" or ":", since both may also occur in a
  // path or query.
  std::size_t const authority_end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view const after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last "@" ends the credentials, so "a@b@host" has the user name "a@b" and the host "host".
  if (std::size_t const at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view const userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates user name and password, so a password may contain colons.
    // "user:@host" stores an empty password, which is different from none.
    std::size_t const sep = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons inside a bracketed IPv6 address would otherwise be taken for the port separator.
  // The brackets stay part of the host, and only ":port" or nothing may follow them.
  if (authority.starts_with("[")) {
    std::size_t const close = authority.find(']');
    if (close == std::string_view::npos) return tl::make_unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view const tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return tl::make_unexpected(std::string("invalid IPv6 address"));
      port = tail.substr(1);
    }
  } else if (std::size_t const c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) {
    if (special) return tl::make_unexpected(std::string("empty host"));
  } else {
    for (char const c : host) {
      // The cast keeps bytes from 0x80 up from turning negative and being refused as control
      // characters. A percent sign is refused, so an encoded host never gets through undecoded.
      if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' ||
          c == '"' || c == '`' || c == '{' || c == '}')
        return tl::make_unexpected(std::string("invalid domain character"));
    }
    url.host = utils::ascii_lower(host);
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char const c : port) {
      if (!is_digit(c)) return tl::make_unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps value at 655359 or less, so a long run of digits cannot
      // overflow it.
      if (value > 65535) return tl::make_unexpected(std::string("invalid port number"));
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  url.rest = std::string(after);
  if (url.rest.empty() || url.rest[0] != '/') {
    if (special) url.rest = std::string("/") + url.rest;
  }
  return url;
}

// A URL without a host gets no "//", and its port and credentials are not written either.
std::string url_text(ParsedUrl const& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    // Either field alone is enough to write the "@". A password without a user name comes out as
    // ":password@".
    if (url.username || url.password) {
      out += url.username.value_or("");
      if (url.password) out += ":" + *url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  out += url.rest;
  return out;
}

std::string normalized_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::string(text);
  return url_text(*parsed);
}

// Both fields have to be cleared, since url_text writes the "@" if either is set. The result is
// also normalised, so it can differ from the input even when there were no credentials.
std::string url_without_credentials(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::string(text);
  parsed->username.reset();
  parsed->password.reset();
  return url_text(*parsed);
}

std::string status_text(int status) {
  // The view points at string literals, which live as long as the program, so no phrase is copied
  // before formatting.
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
    default:
      // The number is still printed in front, so a code without a case, such as 306, stays
      // recognisable in the message.
      phrase = "<unknown status code>";
      break;
  }
  return fmt::format("{} {}", status, phrase);
}

}  // namespace qc::downloads

/*
 * Splits an absolute URL into scheme, credentials, host, port and the remaining text, and brings
 * the host to one normal form. parse_url cleans the text, cuts it at its delimiters and, for
 * special schemes other than file, hands the host to parse_url_host. That function tells IPv6,
 * IPv4 and domain names apart, and the *_text functions turn the result back into text. Errors
 * travel as strings in tl::expected, and the first one ends the parse. percent_encode stands apart
 * from the parser.
 */
#include "utils/url.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <vector>

namespace qc::utils {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that isn't a hexadecimal digit, so callers must test the sign before
// using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares exactly, so the scheme must already be in lower case, as parse_url makes it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Returning the unexpected wrapper lets one helper serve functions with different result types.
tl::unexpected<std::string> fail(char const* what) { return tl::make_unexpected(std::string(what)); }

// Characters a host may not hold. The standard's forbidden domain code points, plus the few
// the download code always refused (quotes, braces, backquote).
bool is_forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    // A '%' that gets here was either not followed by two hexadecimal digits or came from "%25";
    // the host is refused in both cases.
    case '%':
    case '"':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Decodes once and leaves malformed escapes as they are: "%41%4" becomes "A%4". The result may
// hold any byte, so checks on characters belong after this step.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int const hi = hex_value(text[i + 1]);
      int const lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The standard's IPv4 number parser: 0x/0X hexadecimal, a leading 0 octal, else decimal.
// Values beyond 2^32 are clamped just above it (they can never fit any part).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Reached by a bare "0x", which counts as zero. The octal prefix is dropped only when at least
  // one more character follows.
  if (input.empty()) return 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char const c : input) {
    int const d = hex_value(c);
    // Refuses letters in a decimal number, and 8 or 9 after a leading zero: "08" is no number.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping after each digit keeps the next multiplication far below 64 bits, however long the
    // input. The loop goes on, so a bad digit later on is still noticed.
    if (value > kLimit) value = kLimit;
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() at once. "a." gives "a"
// and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t const dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// and "a.com." doesn't.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view const last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char const c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "127.1" is
// 127 << 24 plus 1, the same address as 127.0.0.1.
tl::expected<std::uint32_t, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto const part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The room left for the last number: four parts leave one byte (below 256), two leave three
  // bytes, and a single part may use all 32 bits. The 64-bit type is needed because that last
  // limit is 1 << 32.
  std::uint64_t const limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the address without its brackets. `piece` is the next slot to fill and `compress` the slot
// right after a "::", if one was seen. Pieces are stored from the left first and moved to the
// right end afterwards.
tl::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads as NUL past the end, which is neither a colon nor a digit, so looking ahead needs no
  // bounds test.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto const bad = [] { return fail("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    // The colon after a piece has already been consumed below, so one found here is the second of
    // a "::". A second "::" would leave the number of zeros undecided and is refused.
    if (in[p] == ':') {
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither '.' nor ':' and fails below.
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return bad();
      // These digits were read as hexadecimal but belong to a dotted IPv4 tail, so go back and
      // read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at least two must be free.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        // Takes one decimal number up to 255. A digit after a leading 0 is refused, so "01" fails
        // here, although parse_ipv4 would take it as octal.
        while (is_digit(at(p))) {
          unsigned const n = static_cast<unsigned>(in[p] - '0');
          if (!part)
            part = n;
          else if (*part == 0)
            return bad();
          else
            part = *part * 10 + n;
          if (*part > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon may not end the address, while "1::" passes because more text follows its
      // first colon.
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the right end, last one first, leaving zeros in the gap.
    // For "1::2" slot 2 holds the 2, `compress` is 2 and `piece` is 3, so one swap puts it into
    // slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" nothing fills up missing pieces, so all eight must be present.
    return bad();
  }
  return address;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string ipv6_text(std::array<std::uint16_t, 8> const& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly longer, so the earlier of two equal runs wins. With no such run best_start stays 8,
    // an index the loop below doesn't reach.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one colon, so a single one completes "::".
      // Only a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// Writes IPv6 without brackets; a caller that builds a URL adds them, as parse_url does.
std::string url_host_text(UrlHost const& host) {
  if (auto const* d = std::get_if<UrlDomain>(&host)) return d->name;
  if (auto const* v4 = std::get_if<UrlIpv4>(&host)) return ipv4_text(v4->address);
  return ipv6_text(std::get<UrlIpv6>(host).pieces);
}

// Expects the host alone, with IPv6 in brackets. A port left on a domain name fails because ':' is
// a forbidden character.
tl::expected<UrlHost, std::string> parse_url_host(std::string_view text) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return fail("invalid IPv6 address");
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return tl::make_unexpected(std::move(v6).error());
    return UrlHost{UrlIpv6{*v6}};
  }
  std::string const decoded = percent_decode(text);
  if (decoded.empty()) return fail("empty host");
  // Checked after decoding, so an escaped delimiter such as "%2F" can't slip into the name.
  for (char const c : decoded)
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  std::string domain = ascii_lower(decoded);
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return tl::make_unexpected(std::move(v4).error());
    return UrlHost{UrlIpv4{*v4}};
  }
  return UrlHost{UrlDomain{std::move(domain)}};
}

tl::expected<ParsedUrl, std::string> parse_url(std::string_view input) {
  input = trim_whitespace(input);
  // The standard drops every tab and line break anywhere in the text.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char const c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  // A view of the local `cleaned`, so whatever goes into the result has to be copied into strings
  // of its own.
  std::string_view text = cleaned;

  ParsedUrl url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return fail("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char const c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("relative URL without a base");
  }
  url.scheme = ascii_lower(text.substr(0, colon));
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
  if (!has_authority) {
    // Without "//" a scheme that isn't special has no host: for "mailto:x" the rest is "x", and
    // the other fields stay as they were created.
    url.rest = std::string(rest);
    return url;
  }
  std::size_t const authority_end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view const after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last '@' ends the credentials: in "a@b@h" the username is "a@b" and the host "h". They are
  // stored as written, without percent decoding.
  if (std::size_t const at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view const userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t const sep = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets must be handled first, since the search for the last ':' would otherwise cut an IPv6
  // address apart.
  if (authority.starts_with("[")) {
    std::size_t const close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view const tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return fail("invalid IPv6 address");
      port = tail.substr(1);
    }
  } else if (std::size_t const c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) {
    if (special) return fail("empty host");
  } else if (special && url.scheme != "file") {
    auto parsed = parse_url_host(host);
    if (!parsed) return tl::make_unexpected(std::move(parsed).error());
    // Stores the normal form, not the text given: "[0:0::1]" becomes "[::1]". The brackets keep
    // its colons apart from a port added later.
    url.host = std::holds_alternative<UrlIpv6>(*parsed) ? "[" + url_host_text(*parsed) + "]" : url_host_text(*parsed);
  } else {
    for (char const c : host) {
      unsigned char const u = static_cast<unsigned char>(c);
      // The host isn't percent-decoded in this branch, so any '%' is refused.
      if (u <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '"' || c == '`' || c == '{' ||
          c == '}')
        return fail("invalid domain character");
    }
    url.host = ascii_lower(host);
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char const c : port) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so the value can't grow past 655359 and overflow, however many
      // digits follow.
      if (value > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  url.rest = std::string(after);
  if (url.rest.empty() || url.rest[0] != '/') {
    if (special) url.rest = std::string("/") + url.rest;
  }
  return url;
}

// Meant for a single component, not a whole URL, because '/', ':' and '?' are escaped too. It
// works on bytes, so C3 A9 becomes "%C3%A9". Since '%' is also escaped, encoding twice turns "%20"
// into "%2520".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto const c = static_cast<unsigned char>(ch);
    bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace qc::utils

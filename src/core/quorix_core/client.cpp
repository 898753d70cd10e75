#include "core/quorix_core/client.h"

#include "utils/http_status.h"
#include "utils/json_strict.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace qc::quorix_core {

namespace {

bool is_tchar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The full upper case of one code point, when it is made of ASCII letters only; other code
// points keep their own text (whatever their upper case, it is not an ASCII token character).
void append_upper(std::string& out, char32_t c, std::string_view original) {
  if (c >= U'a' && c <= U'z') {
    out += static_cast<char>(c - U'a' + U'A');
    return;
  }
  switch (c) {
    case U'\u00DF':
      out += "SS";
      return;  // sharp s
    case U'\u0131':
      out += "I";
      return;  // dotless i
    case U'\u017F':
      out += "S";
      return;  // long s
    case U'\uFB00':
      out += "FF";
      return;  // the Latin ligatures
    case U'\uFB01':
      out += "FI";
      return;
    case U'\uFB02':
      out += "FL";
      return;
    case U'\uFB03':
      out += "FFI";
      return;
    case U'\uFB04':
      out += "FFL";
      return;
    case U'\uFB05':
      out += "ST";
      return;
    case U'\uFB06':
      out += "ST";
      return;
    default:
      out += original;
      return;
  }
}

std::optional<std::string_view> charset_of(std::string_view content_type) {
  // media-type *( ";" parameter ), parameter names compared without case.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t const next = rest.find(';');
    std::string_view param = utils::trim_whitespace(rest.substr(0, next));
    std::size_t const eq = param.find('=');
    if (eq != std::string_view::npos && utils::ascii_iequals(utils::trim_whitespace(param.substr(0, eq)), "charset")) {
      std::string_view value = utils::trim_whitespace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) utils::append_utf8(out, static_cast<char32_t>(b));
  return out;
}

std::optional<http::Method> engine_method(std::string_view method) {
  if (method == "GET") return http::Method::Get;
  if (method == "HEAD") return http::Method::Head;
  if (method == "POST") return http::Method::Post;
  if (method == "PUT") return http::Method::Put;
  if (method == "PATCH") return http::Method::Patch;
  if (method == "DELETE") return http::Method::Delete;
  if (method == "OPTIONS") return http::Method::Options;
  return std::nullopt;
}

// Why a control path cannot go into the URL as it stands: white space, a control character or
// "#" (curl would refuse the URL, or cut the path there), or a ".." segment, which curl would
// resolve out of the control prefix. A percent-encoded one ("%2E%2E") stays a segment of its own:
// an id the host encodes that way is a name, not a step up.
std::optional<std::string> control_path_fault(std::string_view path) {
  std::string_view const route = path.substr(0, path.find('?'));
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F || c == '#')
      return fmt::format("A control path cannot hold white space, control characters or '#': {}",
                         utils::to_utf8_lossy(path));
  std::size_t start = 0;
  while (start <= route.size()) {
    std::size_t const end = std::min(route.find('/', start), route.size());
    std::string_view const segment = route.substr(start, end - start);
    if (segment == "..") return fmt::format("A control path cannot hold '..' segments: {}", path);
    start = end + 1;
  }
  return std::nullopt;
}

utils::JsonReadOptions answer_read_options() {
  utils::JsonReadOptions o;
  // A value decoded from an answer keeps the last of repeated members, as a map would.
  o.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  return o;
}

}  // namespace

tl::expected<http::Client, std::string> make_control_http_client(http::Engine& engine) {
  http::ClientOptions options;
  options.proxy.mode = http::ProxyMode::Direct;
  auto client = http::Client::create(engine, std::move(options));
  if (!client) return tl::make_unexpected(client.error().message);
  return std::move(*client);
}

std::optional<std::string> parse_method_token(std::string_view text) {
  std::string upper;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t const start = pos;
    char32_t const c = utils::decode_utf8(text, pos);
    append_upper(upper, c, text.substr(start, pos - start));
  }
  if (upper.empty()) return std::nullopt;
  for (char c : upper)
    if (!is_tchar(c)) return std::nullopt;
  return upper;
}

bool is_long_running_route(std::string_view path) {
  if (path.starts_with("/models/") && (path.ends_with("/load") || path.ends_with("/embed"))) return true;
  if ((path.starts_with("/backends/") || path.starts_with("/engine-builds/")) && path.ends_with("/install"))
    return true;
  if (path.starts_with("/engines/") && path.ends_with("/update")) return true;
  return path == "/diffusion/model/load" || path == "/audio/model/load";
}

std::optional<Duration> control_call_timeout(std::string_view method, std::string_view path) {
  if (method == "POST" && is_long_running_route(path)) return std::nullopt;
  return std::chrono::duration_cast<Duration>(kControlCallTimeout);
}

std::string status_line(int status) { return http::status_with_reason(status); }

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (content_type) {
    if (auto charset = charset_of(*content_type)) {
      std::string const name = utils::ascii_lower(*charset);
      if (name == "iso-8859-1" || name == "latin1" || name == "latin-1" || name == "us-ascii" || name == "ascii")
        return latin1_to_utf8(bytes);
    }
  }
  return utils::to_utf8_lossy(bytes);
}

CoreError decode_error_answer(int status, std::string_view text) {
  auto parsed = utils::parse_json_sorted(text, answer_read_options());
  if (parsed && parsed->is_object()) {
    auto const error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto const code = error->find("code");
      auto const message = error->find("message");
      auto const details = error->find("details");
      bool const details_ok = details == error->end() || details->is_null() || details->is_string();
      if (code != error->end() && code->is_string() && message != error->end() && message->is_string() && details_ok) {
        std::optional<std::string> d;
        if (details != error->end() && details->is_string()) d = details->get<std::string>();
        return core_error(code->get<std::string>(), message->get<std::string>(), std::move(d));
      }
    }
  }
  return core_error(fmt::format("HTTP_{}", status), fmt::format("The core answered {}.", status_line(status)),
                    std::string(utils::cut_code_points(text, kErrorBodyExcerpt)));
}

tl::expected<Json, CoreError> decode_success_answer(std::string_view text, RepeatedKey* repeated_key) {
  if (repeated_key) repeated_key->reset();
  if (utils::trim_whitespace(text).empty()) return Json(nullptr);
  if (repeated_key) {
    // The strict reader first; only an answer that repeats a key is read a second time.
    auto strict = utils::parse_json_sorted(text);
    if (strict) return std::move(*strict);
    if (strict.error().kind == utils::JsonErrorKind::DuplicateKey) *repeated_key = strict.error().message;
  }
  auto parsed = utils::parse_json_sorted(text, answer_read_options());
  if (!parsed)
    return tl::make_unexpected(unreachable_error("The core's response was not JSON", parsed.error().message));
  return std::move(*parsed);
}

tl::expected<Json, CoreError> core_request(ControlClient const& client, std::string_view method, std::string_view path,
                                           std::optional<Json> const& body, std::optional<Duration> timeout,
                                           std::stop_token stop, RepeatedKey* repeated_key) {
  if (repeated_key) repeated_key->reset();
  // A request the URL cannot carry is refused here: it never reached the core, so it says
  // nothing about whether the core answers.
  if (auto fault = control_path_fault(path)) return tl::make_unexpected(core_error(codes::kInvalidArgument, *fault));
  auto const token = parse_method_token(method);
  if (!token || *token != method)
    return tl::make_unexpected(core_error(codes::kInvalidArgument, fmt::format("Not an HTTP method: {}", method)));

  // 1. No separator and no escaping between the parts.
  std::string url = client.base_url;
  url += kControlPrefix;
  url += path;

  // 2-4. The bearer token, the time-out, a JSON body. Any other method token goes as it is.
  http::Request request;
  if (auto const m = engine_method(method)) {
    request.method = *m;
  } else {
    request.method = body ? http::Method::Post : http::Method::Get;
    request.extension_method = std::string(method);
  }
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + client.token});
  if (timeout) request.timeouts.total = *timeout;
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // 5-6. Whether the headers came tells a core that never answered from a body that broke.
  auto headers_seen = std::make_shared<std::atomic<bool>>(false);
  http::BodyHandlers handlers;
  handlers.on_response = [headers_seen](http::Response const&) {
    headers_seen->store(true);
    return http::Flow::Continue;
  };
  auto answer = client.http.perform(std::move(request), std::move(handlers), stop);
  if (!answer) {
    bool const timed_out = answer.error().kind == http::ErrorKind::Timeout;
    CoreError e = headers_seen->load() ? unreachable_error("Could not read the core's response", answer.error().message)
                                       : unreachable_error("The Quorix Chat core did not answer.",
                                                           fmt::format("{}: {}", url, answer.error().message));
    e.timed_out = timed_out;
    return tl::make_unexpected(std::move(e));
  }
  std::string const text = decode_body_text(answer->body, answer->header("content-type"));

  // 7-8.
  if (answer->status >= 200 && answer->status <= 299) return decode_success_answer(text, repeated_key);
  return tl::make_unexpected(decode_error_answer(answer->status, text));
}

tl::expected<Json, CoreError> core_control_request(ControlClient const& client, std::string_view method,
                                                   std::string_view path, std::optional<Json> const& body,
                                                   std::stop_token stop, RepeatedKey* repeated_key) {
  if (repeated_key) repeated_key->reset();
  auto parsed = parse_method_token(method);
  if (!parsed)
    return tl::make_unexpected(core_error(codes::kInvalidArgument, fmt::format("Not an HTTP method: {}", method)));
  if (!path.starts_with('/'))
    return tl::make_unexpected(
        core_error(codes::kInvalidArgument, fmt::format("A control path must start with '/': {}", path)));
  return core_request(client, *parsed, path, body, control_call_timeout(*parsed, path), stop, repeated_key);
}

}  // namespace qc::quorix_core

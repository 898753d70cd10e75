#pragma once

// The control client of one core instance and the one routine every control request goes
// through. Requests carry the control token as a bearer credential, never use a proxy, and
// answer the core's JSON value or a CoreError:
//
//   ASSIGN_OR_RETURN(auto health, core_request(*client, "GET", "/health", {}, client->request_timeout, stop));
//
// Calls block the calling thread (a worker or the relay's own thread, never the HTTP engine's)
// until the exchange ends, the time-out passes or `stop` is requested.

#include "core/quorix_core/core_error.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qc::quorix_core {

// Core answers are held with their members ordered by key.
using Json = nlohmann::json;
using Duration = std::chrono::steady_clock::duration;

// Every control route lies under this prefix.
inline constexpr std::string_view kControlPrefix = "/quorix/v1";
// Time-out of a control call whose route the caller chooses, unless it is long-running.
inline constexpr std::chrono::seconds kControlCallTimeout{600};
// How much of an unreadable error body goes into the details, in code points.
inline constexpr std::size_t kErrorBodyExcerpt = 500;

// What a caller that decodes an answer into a record learns besides its value: the strict
// reader's text for the first key given twice ("duplicate key \"pid\" at line 1 column 40"),
// empty when no key repeats. A record with a key given twice is invalid; the value itself is
// read the same either way (repeated members keep the last, as a map would), so answers passed
// on as values are unchanged.
using RepeatedKey = std::optional<std::string>;

// The handle of one core instance's control interface. Built when the supervisor attaches or
// retires a core, never changed afterwards, shared by every request in flight.
struct ControlClient {
  std::string base_url;  // "http://<control_host>:<control_port>", no trailing slash
  std::string token;     // never logged
  Duration request_timeout = std::chrono::seconds(15);
  http::Client http;
};

// A client whose HTTP side uses no proxy at all and no client-wide time-out.
[[nodiscard]] tl::expected<http::Client, std::string> make_control_http_client(http::Engine& engine);

// core_request. `method` is an upper-case method token; `path` starts with "/" and is appended
// to base URL + prefix as given. `timeout` bounds the whole exchange; none leaves it unbounded.
// With `repeated_key`, a 2xx answer is also read for keys given twice.
[[nodiscard]] tl::expected<Json, CoreError> core_request(ControlClient const& client, std::string_view method,
                                                         std::string_view path, std::optional<Json> const& body,
                                                         std::optional<Duration> timeout, std::stop_token stop = {},
                                                         RepeatedKey* repeated_key = nullptr);

// core_control_request: checks the method text and the path, picks the time-out (none for a
// long-running POST, 600 s otherwise), then core_request.
[[nodiscard]] tl::expected<Json, CoreError> core_control_request(ControlClient const& client, std::string_view method,
                                                                 std::string_view path, std::optional<Json> const& body,
                                                                 std::stop_token stop = {},
                                                                 RepeatedKey* repeated_key = nullptr);

// --- Pieces without a network, for the routines above and their tests -----------------------

// The method text upper-cased with full Unicode case mapping ("poſt" gives "POST", "ß" gives
// "SS") and checked as an HTTP method token; nothing when it is not one.
[[nodiscard]] std::optional<std::string> parse_method_token(std::string_view text);

// is_long_running_route: model loads and embedding runs, backend and engine-build installs,
// engine updates, the image-model and audio-model loads (case-sensitive, query included).
[[nodiscard]] bool is_long_running_route(std::string_view path);

// The time-out core_control_request applies to a checked method and a path.
[[nodiscard]] std::optional<Duration> control_call_timeout(std::string_view method, std::string_view path);

// "<status> <reason phrase>", or "<status> <unknown status code>" without a standard phrase.
[[nodiscard]] std::string status_line(int status);

// Text of a body by the charset its Content-Type declares (UTF-8 when none); invalid
// sequences are replaced.
[[nodiscard]] std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// A non-2xx answer as a CoreError: the core's error envelope when the body is one, else
// "HTTP_<status>" with the status line and the first 500 code points of the body.
[[nodiscard]] CoreError decode_error_answer(int status, std::string_view text);

// A 2xx answer's text: JSON null when blank, the parsed value, or "not JSON". With
// `repeated_key`, the first key given twice is noted there (it is reset first).
[[nodiscard]] tl::expected<Json, CoreError> decode_success_answer(std::string_view text,
                                                                  RepeatedKey* repeated_key = nullptr);

}  // namespace qc::quorix_core

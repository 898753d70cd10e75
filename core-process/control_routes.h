#pragma once

// The control server's routes as data: a list of (method, path pattern, handler), registered in
// order, so the first pattern that matches a request's whole path serves it. The core's own
// routes and the test-mode routes (test_routes.h) are such lists; the helpers below are what
// their handlers share to read a request and answer.

#include "core-process/api_error.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace qc::core_process {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Options };

using RouteHandler = std::function<void(httplib::Request const&, httplib::Response&)>;

struct Route {
  Method method;
  std::string pattern;  // a regular expression over the whole path, as the server matches it
  RouteHandler handler;
};

// The pattern of a route under the control prefix.
[[nodiscard]] std::string control_path(std::string_view route);

// Registers the routes on the server, in their order.
void install_routes(httplib::Server& server, std::span<Route const> routes);

// A JSON answer (invalid UTF-8 in texts replaced), and an error answer in the error envelope.
void send_json(httplib::Response& res, int status, nlohmann::ordered_json const& body);
void send_error(httplib::Response& res, ApiError const& e);
// 200 with the value, or the error.
void send_result(httplib::Response& res, tl::expected<nlohmann::ordered_json, ApiError> const& result);

// A JSON body, or the error to answer; an empty body reads as {}.
[[nodiscard]] tl::expected<nlohmann::json, ApiError> json_body(httplib::Request const& req);

}  // namespace qc::core_process

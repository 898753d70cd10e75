/*
 * Registers a list of routes on the HTTP server and gives handlers one way to read a body and to
 * answer. A handler reads with json_body, then answers through send_json, send_error or
 * send_result, which all end in send_json, so status, encoding and content type are set in one
 * place.
 */
#include "core-process/control_routes.h"

#include "core-process/constants.h"

#include <httplib.h>

namespace qc::core_process {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string control_path(std::string_view route) { return std::string(kControlPrefix) + std::string(route); }

void install_routes(httplib::Server& server, std::span<Route const> routes) {
  // The server takes its own copy of each handler, so the list may be a local of the caller.
  for (Route const& r : routes) {
    switch (r.method) {
      case Method::Get:
        server.Get(r.pattern, r.handler);
        break;
      case Method::Post:
        server.Post(r.pattern, r.handler);
        break;
      case Method::Put:
        server.Put(r.pattern, r.handler);
        break;
      case Method::Patch:
        server.Patch(r.pattern, r.handler);
        break;
      case Method::Delete:
        server.Delete(r.pattern, r.handler);
        break;
      case Method::Options:
        server.Options(r.pattern, r.handler);
        break;
    }
  }
}

void send_json(httplib::Response& res, int status, ojson const& body) {
  res.status = status;
  // By default dump throws on invalid UTF-8, which would turn a finished answer into a server
  // error.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, ApiError const& e) { send_json(res, e.status, error_envelope(e)); }

void send_result(httplib::Response& res, tl::expected<ojson, ApiError> const& result) {
  if (!result) return send_error(res, result.error());
  send_json(res, 200, *result);
}

tl::expected<json, ApiError> json_body(httplib::Request const& req) {
  std::string_view body = req.body;
  // A body of blanks counts as empty, so handlers with optional fields need no special case.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
  try {
    return json::parse(body);
  } catch (json::parse_error const& e) {
    return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", "The request body is not JSON.", e.what()));
  }
}

}  // namespace qc::core_process

/*
 * Lets a test drive and inspect a running core over HTTP. A constant table pairs a method and a
 * path pattern with a plain handler function, and test_routes turns each row into a route whose
 * closure shares one copy of the context. The handlers keep no state of their own: they act on the
 * bus, the stream counters, the client registry and the sign-in, or answer from the context's
 * callbacks.
 */
#include "core-process/test_routes.h"

#include "core-process/chatgpt_sign_in.h"
#include "core-process/clients.h"
#include "core-process/event_bus.h"

#include "utils/digest.h"

#include <httplib.h>

#include <memory>
#include <utility>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One event, or {"events": [...]} published together (one write on every stream).
void publish_events(TestRouteContext const& c, httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  // An object whose "events" is not an array counts as a single event and must then carry its own
  // "event" name.
  bool const batch = body->is_object() && body->contains("events") && (*body)["events"].is_array();
  json const list = batch ? (*body)["events"] : json::array({*body});
  // The whole list is checked and converted before anything is published, so one bad entry in a
  // batch means that none of its events go out.
  std::vector<std::pair<std::string, std::string>> events;
  for (auto const& e : list) {
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string())
      return send_error(res, api_error(400, "INVALID_ARGUMENT", "A test event needs an \"event\" name."));
    json const data = e.contains("data") ? e["data"] : json::object();
    std::string text;
    // "data_hex" wins over "data" when both are given. Otherwise a text with "raw": true goes out
    // without JSON quotes, and anything else is serialised: the text hi is sent as hi when raw and
    // as "hi" when not.
    if (e.contains("data_hex") && e["data_hex"].is_string()) {
      // Bytes that JSON text cannot carry (not UTF-8), sent as they stand.
      auto bytes = utils::hex_decode(e["data_hex"].get<std::string>());
      if (!bytes) return send_error(res, api_error(400, "INVALID_ARGUMENT", "\"data_hex\" is not hex.", bytes.error()));
      text = std::move(*bytes);
    } else if (data.is_string() && e.value("raw", false)) {
      text = data.get<std::string>();
    } else {
      text = ojson(data).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    events.emplace_back(e["event"].get<std::string>(), std::move(text));
  }
  // An empty batch must stop here, because seqs.back() below needs at least one element.
  if (events.empty()) return send_error(res, api_error(400, "INVALID_ARGUMENT", "\"events\" is empty."));
  auto const seqs = c.bus.publish_raw_batch(std::move(events));
  ojson out;
  // "id" is the cursor of the last event, so a reader resuming after it has passed the whole
  // batch.
  out["id"] = format_cursor(c.instance_id, seqs.back());
  ojson ids = ojson::array();
  for (auto seq : seqs) ids.push_back(format_cursor(c.instance_id, seq));
  out["ids"] = std::move(ids);
  send_json(res, 200, out);
}

// Every open event stream ends: "end" finishes it cleanly, "break" drops the connection in the
// middle of the chunked body.
void end_streams(TestRouteContext const& c, httplib::Request const& req, httplib::Response& res) {
  (req.matches[1] == "end" ? c.end_streams : c.break_streams).fetch_add(1);
  ojson out;
  out["ok"] = true;
  send_json(res, 200, out);
}

// Every registration expires now: the next heartbeat of each client is refused.
void expire_clients(TestRouteContext const& c, httplib::Request const&, httplib::Response& res) {
  c.clients.expire_all();
  ojson out;
  out["ok"] = true;
  send_json(res, 200, out);
}

void request_log(TestRouteContext const& c, httplib::Request const&, httplib::Response& res) {
  send_json(res, 200, c.request_log());
}

void echo(TestRouteContext const&, httplib::Request const& req, httplib::Response& res) {
  ojson out;
  out["method"] = req.method;
  out["path"] = req.path;
  ojson params = ojson::object();
  for (auto const& [k, v] : req.params) params[k] = v;
  out["params"] = std::move(params);
  // Parsing without exceptions yields a discarded value on bad JSON. An empty body is echoed as
  // null, {"a":1} as an object, and plain text such as hi as a JSON string.
  auto parsed = json::parse(req.body, nullptr, false);
  out["body"] = req.body.empty() ? ojson(nullptr) : parsed.is_discarded() ? ojson(req.body) : ojson(parsed);
  send_json(res, 200, out);
}

void telemetry(TestRouteContext const& c, httplib::Request const&, httplib::Response& res) {
  send_json(res, 200, c.telemetry());
}

// The ChatGPT provider's configuration, and the browser's callback of a sign-in.
void configure_chatgpt(TestRouteContext const& c, httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  send_result(res, c.sign_in.configure(*body));
}

void chatgpt_callback(TestRouteContext const& c, httplib::Request const& req, httplib::Response& res) {
  auto body = json_body(req);
  if (!body) return send_error(res, body.error());
  send_result(res, c.sign_in.callback(*body));
}

using Handler = void (*)(TestRouteContext const&, httplib::Request const&, httplib::Response&);

struct TestRoute {
  Method method;
  std::string_view pattern;
  Handler handler;
};

// The patterns are regular expressions. end_streams reads capture group 1, so control_path must
// not put another group in front of it.
constexpr TestRoute kTestRoutes[] = {
    {Method::Post, "/test/chatgpt", configure_chatgpt},
    {Method::Post, "/test/chatgpt/callback", chatgpt_callback},
    {Method::Post, "/test/events", publish_events},
    {Method::Post, R"(/test/streams/(end|break))", end_streams},
    {Method::Post, "/test/clients/expire", expire_clients},
    {Method::Get, "/test/requests", request_log},
    {Method::Get, "/test/echo.*", echo},
    {Method::Post, "/test/echo.*", echo},
    {Method::Put, "/test/echo.*", echo},
    {Method::Patch, "/test/echo.*", echo},
    {Method::Delete, "/test/echo.*", echo},
    {Method::Get, "/test/telemetry", telemetry},
};

}  // namespace

std::vector<Route> test_routes(TestRouteContext const& context) {
  // The copy is shared by the closures and keeps the instance id and callbacks alive as long as
  // any route exists. The references inside still point at the core's own objects.
  auto const shared = std::make_shared<TestRouteContext const>(context);
  std::vector<Route> out;
  for (TestRoute const& r : kTestRoutes)
    out.push_back(
        {r.method, control_path(r.pattern),
         [shared, h = r.handler](httplib::Request const& req, httplib::Response& res) { h(*shared, req, res); }});
  return out;
}

}  // namespace qc::core_process

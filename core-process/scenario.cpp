/*
 * Turns scenario text into a Scenario and finds that text through the environment.
 * scenario_from_environment checks test mode first, then decides whether the variable holds JSON
 * itself or the path of a file, and hands the text to parse_scenario. That function walks the
 * known members one by one: an absent member leaves the default in place, and the first one that
 * does not fit ends the parse with a message naming the problem. A caller therefore gets either a
 * complete Scenario or an error text, never a half-filled one.
 */
#include "core-process/scenario.h"

#include "utils/file.h"

#include <fmt/format.h>

#include <cstdlib>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

// Turns the library's exception into an error value. Callers check contains() first, because at()
// also throws for a missing key and that would be reported as a wrong type.
template <typename T>
tl::expected<T, std::string> get_as(json const& j, char const* key) {
  try {
    return j.at(key).get<T>();
  } catch (json::exception const&) {
    return tl::make_unexpected(fmt::format("scenario member \"{}\" has the wrong type", key));
  }
}

// Expands to an if statement that can return from the enclosing function, so it fits only where
// json j is in scope and the function returns a tl::expected with a string error. The braces keep
// each v local, which allows several uses in a row.
#define QC_SCENARIO_READ(target, type, key)        \
  if (j.contains(key)) {                           \
    auto v = get_as<type>(j, key);                 \
    if (!v) return tl::make_unexpected(v.error()); \
    target = *v;                                   \
  }

}  // namespace

tl::expected<Scenario, std::string> parse_scenario(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (json::parse_error const& e) {
    return tl::make_unexpected(fmt::format("scenario is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return tl::make_unexpected(std::string("scenario must be a JSON object"));
  Scenario s;
  if (j.contains("version")) {
    auto v = get_as<std::string>(j, "version");
    if (!v) return tl::make_unexpected(v.error());
    s.version = *v;
  }
  if (j.contains("protocol")) {
    auto v = get_as<std::uint32_t>(j, "protocol");
    if (!v) return tl::make_unexpected(v.error());
    s.protocol = *v;
  }
  // Three cases must stay apart: an absent member leaves scope_set false, null sets it with
  // owner_scope empty, and a text sets both. Testing owner_scope alone could not tell the first
  // two apart.
  if (j.contains("owner_scope")) {
    s.scope_set = true;
    if (!j["owner_scope"].is_null()) {
      auto v = get_as<std::string>(j, "owner_scope");
      if (!v) return tl::make_unexpected(v.error());
      s.owner_scope = *v;
    }
  }
  QC_SCENARIO_READ(s.ready_delay_ms, int, "ready_delay_ms")
  if (j.contains("exit_before_ready")) {
    auto v = get_as<int>(j, "exit_before_ready");
    if (!v) return tl::make_unexpected(v.error());
    s.exit_before_ready = *v;
  }
  QC_SCENARIO_READ(s.detach, bool, "detach")
  QC_SCENARIO_READ(s.refuse_shutdown, bool, "refuse_shutdown")
  QC_SCENARIO_READ(s.keep_lock_on_exit, bool, "keep_lock_on_exit")
  QC_SCENARIO_READ(s.expire_clients, bool, "expire_clients")
  if (j.contains("client_expiry_ms")) {
    auto v = get_as<int>(j, "client_expiry_ms");
    if (!v) return tl::make_unexpected(v.error());
    s.client_expiry_ms = *v;
  }
  if (j.contains("heartbeat_interval_ms")) {
    auto v = get_as<int>(j, "heartbeat_interval_ms");
    if (!v) return tl::make_unexpected(v.error());
    s.heartbeat_interval_ms = *v;
  }
  QC_SCENARIO_READ(s.html_404, bool, "html_404")
  if (j.contains("routes")) {
    if (!j["routes"].is_array()) return tl::make_unexpected(std::string("scenario member \"routes\" must be an array"));
    for (auto const& r : j["routes"]) {
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string())
        return tl::make_unexpected(std::string("every scenario route needs a \"path\" text"));
      RouteOverride o;
      o.path = r["path"].get<std::string>();
      try {
        if (r.contains("method")) o.method = r["method"].get<std::string>();
        // Lets a scenario write "get" for "GET". The cast to unsigned char is needed because
        // toupper is undefined for negative char values.
        for (auto& c : o.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (r.contains("status")) o.status = r["status"].get<int>();
        // A text is used as it stands, so a body need not be JSON. Other values are written out
        // compactly: {"a": 1} becomes {"a":1}.
        if (r.contains("body")) o.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
        if (r.contains("content_type")) o.content_type = r["content_type"].get<std::string>();
        if (r.contains("delay_ms")) o.delay_ms = r["delay_ms"].get<int>();
        if (r.contains("hang")) o.hang = r["hang"].get<bool>();
        if (r.contains("times")) o.times = r["times"].get<int>();
      } catch (json::exception const&) {
        return tl::make_unexpected(fmt::format("scenario route {} has a member of the wrong type", o.path));
      }
      s.routes.push_back(std::move(o));
    }
  }
  if (j.contains("sse")) {
    auto const& e = j["sse"];
    if (!e.is_object()) return tl::make_unexpected(std::string("scenario member \"sse\" must be an object"));
    try {
      // value() returns the given default for an absent key but throws when the key holds another
      // type, which the catch below turns into an error.
      s.sse.style.crlf = e.value("crlf", false);
      s.sse.style.multiline_data = e.value("multiline_data", false);
      s.sse.comments = e.value("comments", false);
      s.sse.non_json_event = e.value("non_json_event", false);
      s.sse.invalid_utf8 = e.value("invalid_utf8", false);
      s.sse.end_after_events = e.value("end_after_events", -1);
    } catch (json::exception const&) {
      return tl::make_unexpected(std::string("scenario member \"sse\" has a member of the wrong type"));
    }
  }
  if (j.contains("server_start_answer")) {
    auto v = get_as<std::string>(j, "server_start_answer");
    // The test of v comes first, so *v is read only when the member was a text. A wrong type and
    // an unknown word get the same message.
    if (!v || (*v != "no_port" && *v != "drop"))
      return tl::make_unexpected(std::string("scenario member \"server_start_answer\" is \"no_port\" or \"drop\""));
    s.server_start_answer = *v;
  }
  if (j.contains("operations")) {
    if (!j["operations"].is_array())
      return tl::make_unexpected(std::string("scenario member \"operations\" must be an array"));
    // Only operation_id is checked; the array is then kept as JSON, so further members of an
    // operation stay in it.
    for (auto const& op : j["operations"])
      if (!op.is_object() || !op.contains("operation_id") || !op["operation_id"].is_string())
        return tl::make_unexpected(std::string("every scenario operation needs an \"operation_id\" text"));
    s.operations = j["operations"];
  }
  if (j.contains("host_step_actions")) {
    if (!j["host_step_actions"].is_object())
      return tl::make_unexpected(std::string("scenario member \"host_step_actions\" must be an object"));
    for (auto const& [action, outcome] : j["host_step_actions"].items()) {
      // Only the type is checked here: an unknown outcome word is stored like a known one.
      if (!outcome.is_string()) return tl::make_unexpected(std::string("host step outcomes must be texts"));
      s.host_step_actions[action] = outcome.get<std::string>();
    }
  }
  return s;
}

bool test_mode_enabled() {
  char const* v = std::getenv("QUORIX_CORE_TEST_MODE");
  // Exactly "1" turns test mode on; an unset variable, "true" or "01" leaves it off.
  return v != nullptr && std::string_view(v) == "1";
}

tl::expected<Scenario, std::string> scenario_from_environment() {
  // Comes before the scenario variable is read, so outside test mode even a malformed scenario has
  // no effect and causes no error.
  if (!test_mode_enabled()) return Scenario{};
  char const* v = std::getenv("QUORIX_CORE_SCENARIO");
  if (v == nullptr || *v == '\0') return Scenario{};
  std::string_view text(v);
  auto const first = text.find_first_not_of(" \t\r\n");
  // Leading blanks are skipped only for this decision: text whose first other character is "{" is
  // parsed as JSON, and anything else, "[]" included, is taken as a file path with its blanks
  // kept.
  if (first != std::string_view::npos && text[first] == '{') return parse_scenario(text);
  auto file = utils::read_file(std::string(text));
  if (!file)
    return tl::make_unexpected(fmt::format("cannot read the scenario file {}: {}", text, file.error().message));
  return parse_scenario(*file);
}

}  // namespace qc::core_process

/*
 * Serves an OpenAI- and Anthropic-style HTTP API and forwards each accepted model request to a
 * local model session or a registered remote provider. A request passes the host, key and route
 * checks in handle, then resolve picks its upstream, loading an installed model if needed, and one
 * of two forwarders sends the answer back whole or as a stream. Each step is recorded in an
 * Observation whose started, progress and finished events go to the event bus. Configuration,
 * providers, selection and pending loads are shared under one mutex, which must not be held while
 * a model loads or the server stops. The parse functions turn JSON settings into checked values
 * that start, set_provider and set_selection then take.
 */
#include "core-process/public_server.h"

#include "core-process/api_dialect.h"
#include "core-process/constants.h"
#include "core-process/core_log.h"
#include "core-process/core_util.h"
#include "core-process/gated_server.h"
#include "core-process/installed_models.h"
#include "core-process/json_util.h"
#include "core-process/request_record.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kPublicServerTarget = "quorix_core::public_server";
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// Upper bound on one sleep while streaming. Nothing signals the stopping flag through a condition
// variable, so the waits wake this often to look at it.
constexpr auto kPoll = std::chrono::milliseconds(250);
// Largest request body; a larger one is answered 413.
constexpr std::size_t kMaxBody = 64u * 1024u * 1024u;

std::string trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto const e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Compact output. Invalid UTF-8 is replaced with U+FFFD, where the library's default would throw
// on text that came from a client or a model.
std::string dump(ojson const& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Bytes of one upstream answer handed from the thread that reads it to the one that writes
// them to the client.
struct StreamBridge {
  // Guards the fields below except cancel, which the reader's callbacks check without it, and
  // reader, which the writing side alone joins.
  std::mutex mutex;
  std::condition_variable cv;
  bool headers = false;
  int status = 0;
  std::string content_type;
  std::deque<std::string> chunks;
  // Set last by the reader, together with failed and error; no chunk is added afterwards, so
  // whoever sees it under the mutex also sees the full queue.
  bool done = false;
  bool failed = false;
  std::string error;
  std::atomic<bool> cancel{false};
  std::thread reader;
};

// Where a request goes: a model session on loopback or a registered remote provider.
struct Upstream {
  std::string scheme_host_port;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// A model being loaded for requests that asked for it; they all wait for the one load.
struct PendingLoad {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;                                                        // guarded by mutex
  tl::expected<CoreSession, ApiError> result = tl::unexpected(ApiError{});  // guarded by mutex
};

// Sets status and body together, so a refusal has the error shape that the caller's client library
// expects. on_error leaves answers that already have a body alone, so this one is not replaced
// there.
void send_dialect_error(httplib::Response& res, Dialect dialect, int status, std::string_view code,
                        std::string_view message) {
  res.status = status;
  res.set_content(dump(error_body(dialect, status, code, message)), "application/json");
}

// The endpoint of a request path below the prefix ("chat/completions"); empty outside it.
std::string endpoint_of(std::string const& path, std::string const& prefix) {
  // With the prefix "/v1", "/v1/models" gives "models", while "/v1" alone and "/v1x/models" give
  // nothing, the latter because the character after the prefix must be a slash. With an empty
  // prefix "/models" gives "models". The prefix has to come from normalize_prefix, since a
  // trailing slash would shift that check.
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
  if (path.size() == prefix.size()) return {};
  if (path[prefix.size()] != '/') return {};
  return path.substr(prefix.size() + 1);
}

}  // namespace

// Members that are missing or null keep the defaults of PublicServerConfig. Any wrong type or
// range makes the whole configuration a 400, so a caller never gets a half-read one.
tl::expected<PublicServerConfig, ApiError> parse_public_server_config(json const& body) {
  auto bad = [](std::string m) { return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", std::move(m))); };
  if (!body.is_object()) return bad("The server configuration must be a JSON object.");
  PublicServerConfig c;
  try {
    // The contains test has to come first: the body is const, and operator[] on a const JSON
    // object may not be used with a missing key.
    if (body.contains("host") && !body["host"].is_null()) c.host = body["host"].get<std::string>();
    if (body.contains("port") && !body["port"].is_null()) {
      auto const port = as_u64(body["port"]);
      // Port 0 is accepted here; start takes it as a wish for any free port.
      if (!port || *port > 65535) return bad("\"port\" must be a port number.");
      c.port = static_cast<std::uint16_t>(*port);
    }
    if (body.contains("prefix") && !body["prefix"].is_null()) c.prefix = body["prefix"].get<std::string>();
    if (body.contains("api_key") && !body["api_key"].is_null()) c.api_key = body["api_key"].get<std::string>();
    if (body.contains("trusted_hosts") && !body["trusted_hosts"].is_null())
      c.trusted_hosts = body["trusted_hosts"].get<std::vector<std::string>>();
    if (body.contains("proxy_timeout_secs") && !body["proxy_timeout_secs"].is_null()) {
      auto const secs = as_u64(body["proxy_timeout_secs"]);
      if (!secs || *secs > 86400) return bad("\"proxy_timeout_secs\" must be a whole number of seconds up to a day.");
      c.proxy_timeout_secs = *secs;
    }
    if (body.contains("state_file") && !body["state_file"].is_null()) c.state_file = body["state_file"].get<bool>();
    if (body.contains("fallback_port") && !body["fallback_port"].is_null())
      c.fallback_port = body["fallback_port"].get<bool>();
  } catch (json::exception const&) {
    return bad("A member of the server configuration has the wrong type.");
  }
  // A host of blanks only becomes empty and so falls back to the loopback address, which start
  // accepts without an API key.
  c.host = trim(c.host);
  if (c.host.empty()) c.host = "127.0.0.1";
  // Zero stands for the default of 600 seconds, not for waiting without limit.
  if (c.proxy_timeout_secs == 0) c.proxy_timeout_secs = 600;
  return c;
}

// Brings a prefix to the one form that endpoint_of can match: a leading slash and no trailing one.
// " v1/ " becomes "/v1", and both "/" and "" become "", which puts the routes at the root.
std::string normalize_prefix(std::string_view prefix) {
  std::string p = trim(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// Decides from the text alone and looks no name up. start uses it to tell whether a key is
// required, and host_allowed to accept a Host header.
bool is_loopback_host(std::string_view host) {
  std::string h(host);
  // Brackets around an IPv6 literal are URL syntax that inet_pton does not accept.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Takes the port off a Host value and lowers its case, so that names can be compared as plain
// strings. "LocalHost:1337" gives "localhost" and "[::1]:8080" gives "::1". It also serves for the
// configured host and the trusted ones, so both sides of a comparison have the same form.
std::string host_header_name(std::string_view value) {
  std::string v = trim(value);
  if (!v.empty() && v.front() == '[') {
    auto const close = v.find(']');
    return close == std::string::npos ? v : v.substr(1, close - 1);
  }
  auto const colon = v.find(':');
  // A single colon separates a port. Two or more mean a bare IPv6 address such as "::1", which
  // must stay whole.
  if (colon != std::string::npos && v.find(':', colon + 1) == std::string::npos) v = v.substr(0, colon);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// The id comes from the caller and not from the body. An absent api_key or base_url stays unset,
// and resolve skips a provider that has no base_url.
tl::expected<RemoteProvider, ApiError> parse_remote_provider(std::string id, json const& body) {
  auto bad = [](std::string m) { return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", std::move(m))); };
  if (!body.is_object()) return bad("The provider registration must be a JSON object.");
  RemoteProvider p;
  p.id = std::move(id);
  try {
    if (body.contains("api_key") && !body["api_key"].is_null()) p.api_key = body["api_key"].get<std::string>();
    if (body.contains("base_url") && !body["base_url"].is_null()) p.base_url = body["base_url"].get<std::string>();
    if (body.contains("custom_headers") && !body["custom_headers"].is_null()) {
      // at() throws when an entry lacks either member, and the handler below turns that into a 400
      // instead of dropping the header silently.
      for (auto const& h : body["custom_headers"])
        p.custom_headers.emplace_back(h.at("header").get<std::string>(), h.at("value").get<std::string>());
    }
    if (body.contains("models") && !body["models"].is_null()) p.models = body["models"].get<std::vector<std::string>>();
  } catch (json::exception const&) {
    return bad("A member of the provider registration has the wrong type.");
  }
  // resolve finds the host by searching for "://" and stepping three characters on, so an address
  // without a scheme must not get past this point.
  if (p.base_url && !(p.base_url->starts_with("http://") || p.base_url->starts_with("https://")))
    return bad("\"base_url\" must be an http or https address.");
  return p;
}

// Reads either {"models": [...]} or one bare {model, provider} object. A single bad entry refuses
// the whole list. An empty list is valid and gives an empty selection, which selected treats as no
// restriction.
tl::expected<std::vector<ServedModel>, ApiError> parse_selection(json const& body) {
  auto bad = [] {
    return tl::make_unexpected(
        api_error(400, "INVALID_ARGUMENT", "The selection must list {model, provider} objects."));
  };
  std::vector<ServedModel> out;
  auto read_one = [&](json const& e) -> bool {
    if (!e.is_object() || !e.contains("model") || !e["model"].is_string() || !e.contains("provider") ||
        !e["provider"].is_string())
      return false;
    out.push_back({e["model"].get<std::string>(), e["provider"].get<std::string>()});
    return true;
  };
  // An object with a "models" member is taken as the list form only; it is not tried as a single
  // entry when the list is malformed.
  if (body.is_object() && body.contains("models")) {
    if (!body["models"].is_array()) return bad();
    for (auto const& e : body["models"])
      if (!read_one(e)) return bad();
    return out;
  }
  if (body.is_object() && read_one(body)) return out;
  return bad();
}

struct PublicServer::Impl {
  SessionManager& sessions;  // owned by the core
  EventBus& bus;             // owned by the core
  std::filesystem::path data_folder;
  std::filesystem::path state_file;

  // Held for short lookups and for the whole of start, never across a model load or the stopping
  // of the server, because request handlers need it to finish.
  mutable std::mutex mutex;
  std::unique_ptr<GatedServer> server;                                     // guarded by mutex
  std::optional<PublicServerConfig> config;                                // guarded by mutex
  std::uint16_t bound_port = 0;                                            // guarded by mutex
  std::map<std::string, RemoteProvider, std::less<>> providers;            // guarded by mutex
  std::vector<ServedModel> selection;                                      // guarded by mutex
  std::map<std::string, std::shared_ptr<PendingLoad>, std::less<>> loads;  // guarded by mutex
  // Stop signal of the current run, replaced at each start because a stop_source that has been
  // triggered cannot be reset. stop triggers it to end waits for loading models.
  std::stop_source run;                                                    // guarded by mutex
  std::atomic<bool> inspector{false};
  // Atomic so that the streaming callbacks can poll it without the mutex.
  std::atomic<bool> stopping{false};

  Impl(SessionManager& s, EventBus& b, std::filesystem::path d)
      : sessions(s), bus(b), data_folder(std::move(d)), state_file(data_folder / kLocalApiStateFileName) {}

  // The file tells other processes where the server listens. It is readable by all, so it says
  // whether a key is required but not the key itself. A failed write is only logged and does not
  // fail the start or stop that asked for it.
  void write_state_file(bool running, PublicServerConfig const& c, std::uint16_t port) {
    ojson j;
    j["running"] = running;
    j["host"] = c.host;
    j["port"] = port;
    j["prefix"] = normalize_prefix(c.prefix);
    j["requires_api_key"] = !c.api_key.empty();
    j["pid"] = static_cast<std::uint32_t>(::getpid());
    auto written = write_file_with_mode(state_file, j.dump(2) + "\n", 0644);
    if (!written) log::warn(kPublicServerTarget, "could not write the server state file: {}", written.error());
  }

  void publish(ojson const& payload) { bus.publish("api:request", payload); }

  // Called on each turn of the streaming callback. It publishes at most once per kProgressEvery,
  // and nothing before the first content chunk has been counted.
  void maybe_progress(Observation& obs) {
    auto const now = std::chrono::steady_clock::now();
    if (obs.content_chunks == 0 || now - obs.last_progress < kProgressEvery) return;
    obs.last_progress = now;
    publish(obs.progress_event());
  }

  // Both model and provider must match an entry. An empty selection allows everything.
  bool selected(std::vector<ServedModel> const& chosen, std::string const& model, std::string const& provider) const {
    if (chosen.empty()) return true;
    for (auto const& s : chosen)
      if (s.model == model && s.provider == provider) return true;
    return false;
  }

  // The client's own headers are not passed on; the session gets the key it was started with, so
  // the key a client presents to this server never reaches it.
  static Upstream local_upstream(CoreSession const& s, std::string_view path, json const& body) {
    Upstream u;
    u.scheme_host_port = fmt::format("http://127.0.0.1:{}", s.port);
    u.path = path;
    u.headers = {{"Authorization", "Bearer " + s.api_key}};
    u.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return u;
  }

  // Waits up to `timeout` for a load of `model` that someone else (the page) started.
  std::optional<CoreSession> wait_for_session(std::string const& model, std::chrono::steady_clock::time_point deadline,
                                              std::stop_token const& stop) {
    while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
      if (auto s = sessions.find(model)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look catches a session that appeared during the final sleep, and gives at least one
    // lookup when the deadline had already passed.
    return sessions.find(model);
  }

  // Starts an installed model through the core's own session start, once however many requests
  // ask for it meanwhile; the load is reported to the inspector as "POST models".
  tl::expected<CoreSession, ApiError> ensure_loaded(InstalledModel const& model, PublicServerConfig const& c) {
    std::shared_ptr<PendingLoad> pending;
    bool leader = false;
    std::stop_token stop;
    {
      std::lock_guard lock(mutex);
      // The token is copied under the mutex because start replaces the stop_source; this load then
      // belongs to the run in which it began.
      stop = run.get_token();
      auto it = loads.find(model.id);
      if (it != loads.end()) {
        pending = it->second;
      } else {
        pending = std::make_shared<PendingLoad>();
        loads.emplace(model.id, pending);
        leader = true;
      }
    }
    auto const timeout = std::chrono::seconds(c.proxy_timeout_secs);
    if (!leader) {
      std::unique_lock lock(pending->mutex);
      // Wakes the wait below when the server stops. request_stop runs this callback on the
      // stopping thread while stop holds the server's mutex, so it must not take that mutex.
      std::stop_callback wake(stop, [&] { pending->cv.notify_all(); });
      pending->cv.wait_for(lock, timeout, [&] { return pending->done || stop.stop_requested(); });
      // Reached on a timeout and also when the server is stopping; in both cases the leader has
      // not delivered yet.
      if (!pending->done)
        return tl::make_unexpected(api_error(504, "MODEL_LOAD_TIMED_OUT", "The model did not start in time."));
      return pending->result;
    }

    // The load gets a record of its own, apart from that of the request that caused it, so the
    // inspector shows the two side by side.
    Observation obs;
    obs.endpoint = "models";
    obs.method = "POST";
    obs.model_id = model.id;
    obs.watched = inspector.load();
    obs.backend = model.provider;
    obs.provider = model.provider;
    publish(obs.started_event());
    log::info(kPublicServerTarget, "starting model {} for a request that asked for it", model.id);
    tl::expected<CoreSession, ApiError> result = tl::unexpected(ApiError{});
    auto backend = newest_backend(data_folder, model.provider);
    if (!backend) {
      result = tl::unexpected(api_error(503, "BACKEND_NOT_INSTALLED",
                                        fmt::format("No llama.cpp backend is installed for {}.", model.provider)));
    } else {
      LoadRequest r;
      r.model_id = model.id;
      r.model_path = model.path;
      r.backend_path = *backend;
      // The model's own context length, as large as the machine's memory allows.
      r.ctx_size = 0;
      r.mmproj_path = model.mmproj_path;
      r.provider = model.provider;
      r.ready_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
      r.stop = stop;
      // Taken before the load so that both ways of waiting share one budget: with 600 seconds, a
      // load call that returns after 5 leaves 595 for wait_for_session.
      auto const deadline = std::chrono::steady_clock::now() + timeout;
      result = sessions.load(std::move(r));
      // Someone else is already loading this model, outside the map above. That is no failure yet:
      // wait for their session, and keep the error only if none appears.
      if (!result && result.error().code == "MODEL_LOADING") {
        if (auto s = wait_for_session(model.id, deadline, stop)) result = *s;
      }
    }
    obs.status = result ? 200 : result.error().status;
    if (!result) {
      obs.error_kind = "local_model_error";
      log::warn(kPublicServerTarget, "model {} did not start: {}", model.id, result.error().message);
    }
    publish(obs.finished_event());
    {
      // Removing the entry means that a failed load is not remembered: the next request tries
      // afresh. Those already waiting hold the PendingLoad through their own shared_ptr, so it
      // outlives the map entry.
      std::lock_guard lock(mutex);
      loads.erase(model.id);
    }
    {
      // done and result change under the same lock, so a waiter that sees done also sees the
      // result.
      std::lock_guard lock(pending->mutex);
      pending->done = true;
      pending->result = result;
    }
    pending->cv.notify_all();
    return result;
  }

  // Where the request for `model` goes: its session, a remote provider that serves it, or an
  // installed model that the selection allows, started now.
  tl::expected<Upstream, ApiError> resolve(std::string const& model, ForwardedRoute const& route, json body,
                                           Observation& obs, PublicServerConfig const& c) {
    // Records which backend serves the request before building the upstream; failure_kind and
    // unreachable_kind later choose the error kind from that field.
    auto local = [&](CoreSession const& s) {
      obs.backend = s.provider;
      obs.provider = s.provider;
      return local_upstream(s, route.upstream_path, body);
    };
    // A running session wins over a remote provider with a model of the same name, and needs no
    // look at the selection.
    if (auto s = sessions.find(model)) return local(*s);
    std::vector<ServedModel> chosen;
    {
      std::lock_guard lock(mutex);
      // Copied so that the scan of the data folder and a possible load below run without the
      // mutex.
      chosen = selection;
      // The map is ordered by id, so when two providers list the same model the one with the
      // smaller id gets the request.
      for (auto const& [id, p] : providers) {
        if (!p.base_url) continue;
        for (auto const& m : p.models) {
          // A provider "p1" that lists "big" answers to both "big" and "p1/big". The second form
          // lets a client choose between providers; either way "big" is what goes upstream.
          if (model != m && model != id + "/" + m) continue;
          obs.backend = "remote";
          obs.provider = id;
          std::string base = *p.base_url;
          while (!base.empty() && base.back() == '/') base.pop_back();
          auto const scheme_end = base.find("://");
          // Starting after "://" skips the slashes of the scheme, so the first slash found begins
          // the path. Without a path this is npos, and the substr below then takes the whole
          // address as scheme, host and port.
          auto const path_start = base.find('/', scheme_end + 3);
          Upstream u;
          u.scheme_host_port = base.substr(0, path_start);
          std::string const base_path = path_start == std::string::npos ? std::string() : base.substr(path_start);
          // "/v1/chat/completions" below a base URL that already names its version.
          u.path = base_path + std::string(route.upstream_path.substr(3));
          if (p.api_key && !p.api_key->empty()) u.headers.emplace("Authorization", "Bearer " + *p.api_key);
          for (auto const& [h, v] : p.custom_headers) u.headers.emplace(h, v);
          // The client may have used the "id/model" form, which the provider does not know, so its
          // own name for the model goes into the body. This is why body is taken by value.
          body["model"] = m;
          u.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
          return u;
        }
      }
    }
    for (auto const& installed : installed_models(data_folder)) {
      // The selection is consulted here, before an installed model is started on behalf of a
      // request.
      if (installed.id != model || !selected(chosen, installed.id, installed.provider)) continue;
      auto session = ensure_loaded(installed, c);
      if (!session) return tl::make_unexpected(session.error());
      return local(*session);
    }
    // handle relies on the 404 status to tell an unknown model from a load that failed.
    return tl::make_unexpected(
        api_error(404, "model_not_found", fmt::format("No loaded model or provider serves \"{}\".", model)));
  }

  bool authorized(httplib::Request const& req, PublicServerConfig const& c) const {
    // No key configured means no check; start permits that only on a loopback host.
    if (c.api_key.empty()) return true;
    std::string const auth = req.get_header_value("Authorization");
    std::string const expected = "Bearer " + c.api_key;
    if (constant_time_equals(auth, expected)) return true;
    // Anthropic's clients send the key alone in their own header.
    return constant_time_equals(req.get_header_value("x-api-key"), c.api_key);
  }

  bool host_allowed(httplib::Request const& req, PublicServerConfig const& c) const {
    // HTTP/1.0 clients may leave the header out, and without a name there is nothing to compare.
    if (!req.has_header("Host")) return true;
    std::string const name = host_header_name(req.get_header_value("Host"));
    // Names are checked against rebinding: a page's own domain that resolves here is refused
    // unless trusted. Address literals cannot be rebound and reach the server as they are.
    in_addr v4{};
    in6_addr v6{};
    if (is_loopback_host(name) || name == host_header_name(c.host) || inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
        inet_pton(AF_INET6, name.c_str(), &v6) == 1)
      return true;
    // Trusted entries go through the same reduction as the header, so "MyBox:8080" matches a
    // request for "mybox" on any port. A lone "*" accepts every name.
    for (auto const& t : c.trusted_hosts)
      if (host_header_name(t) == name || t == "*") return true;
    return false;
  }

  // Returns a copy, so a request keeps one consistent configuration to its end even if stop resets
  // the shared one meanwhile.
  std::optional<PublicServerConfig> current_config() const {
    std::lock_guard lock(mutex);
    return config;
  }

  // The one handler behind all registered methods and paths. The paths that return from here
  // publish one started and one finished event; for forwarded requests the forwarder publishes the
  // second, for a stream only once the stream is released.
  void handle(httplib::Request const& req, httplib::Response& res) {
    auto const current = current_config();
    if (!current) return send_dialect_error(res, Dialect::OpenAi, 503, "not_running", "The server is stopping.");
    PublicServerConfig const& c = *current;
    std::string const endpoint = endpoint_of(req.path, normalize_prefix(c.prefix));
    Dialect const dialect = dialect_of(endpoint);
    Observation obs;
    obs.method = req.method;
    obs.watched = inspector.load();
    obs.endpoint = endpoint.empty() ? "other" : endpoint;
    obs.anthropic = dialect == Dialect::Anthropic;
    // Every request's body is read for the model it names, refused ones too.
    json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
    obs.read_request(body);

    auto finish = [&](int status, std::optional<std::string> kind) {
      obs.status = status;
      obs.error_kind = std::move(kind);
      publish(obs.finished_event());
    };
    auto refuse = [&](int status, std::string_view code, std::string_view message, std::string kind) {
      send_dialect_error(res, dialect, status, code, message);
      finish(status, std::move(kind));
    };
    publish(obs.started_event());

    // The order matters: an untrusted host name is refused even for the health check, while the
    // health check comes before the key so that a monitor can use it without one. It also answers
    // at "/health" outside the prefix.
    if (!host_allowed(req, c)) return refuse(403, "host_not_allowed", "This host name is not trusted.", "host");
    if (endpoint == "health" || req.path == "/health") {
      res.set_content(R"({"status":"ok"})", "application/json");
      return finish(200, std::nullopt);
    }
    if (!authorized(req, c)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refuse(401, "invalid_api_key", "A valid API key is required.", "auth");
    }
    if (endpoint == "models") {
      if (req.method != "GET")
        return refuse(405, "method_not_allowed", "Use GET for the model list.", "method_not_allowed");
      // The header, which Anthropic's clients send, chooses the shape of the list, as both
      // dialects use the same "models" path.
      res.set_content(dump(models_list(req.has_header("anthropic-version"))), "application/json");
      return finish(200, std::nullopt);
    }
    auto const route = forwarded_route(endpoint);
    if (!route) return refuse(404, "not_found", "This server has no such route.", "not_found");
    if (req.method != "POST")
      return refuse(405, "method_not_allowed", "Use POST for this route.", "method_not_allowed");
    if (body.is_discarded() || !body.is_object())
      return refuse(400, "bad_request", "The request body is not a JSON object.", "bad_request");
    if (!obs.model_id) return refuse(400, "bad_request", "The request names no model.", "bad_request");
    // For a route that cannot stream, a stream flag in the body must not lead to the streaming
    // path.
    if (!route->streams) obs.stream = false;
    auto upstream = resolve(*obs.model_id, *route, body, obs, c);
    if (!upstream) {
      ApiError const& e = upstream.error();
      // A 404 from resolve gets the same code and kind whichever step produced it; other failures
      // keep their own code and count as local model errors.
      bool const unknown = e.status == 404;
      return refuse(e.status, unknown ? "model_not_found" : e.code, e.message,
                    unknown ? "not_found" : "local_model_error");
    }
    // The record is moved into the stream's shared state, because the content callbacks run after
    // this function has returned and its locals are gone.
    if (obs.stream) return forward_streamed(std::move(*upstream), c, std::move(obs), dialect, res);
    forward_whole(*upstream, c, obs, dialect, res);
  }

  // A body over the limit is refused before its route runs; the library leaves such an answer
  // empty, so it gets the route's error shape here, and its record.
  httplib::Server::HandlerResponse on_error(httplib::Request const& req, httplib::Response& res) {
    // The library calls this for error answers in general, including those handle has already
    // written and recorded. Only a 413 with an empty body is taken up, so no request is recorded
    // twice.
    if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    auto const current = current_config();
    std::string const endpoint = current ? endpoint_of(req.path, normalize_prefix(current->prefix)) : std::string();
    Dialect const dialect = dialect_of(endpoint);
    Observation obs;
    obs.method = req.method;
    obs.endpoint = endpoint.empty() ? "other" : endpoint;
    obs.anthropic = dialect == Dialect::Anthropic;
    obs.watched = inspector.load();
    publish(obs.started_event());
    send_dialect_error(res, dialect, 413, "request_too_large",
                       fmt::format("The request body is larger than {} MiB.", kMaxBody / (1024 * 1024)));
    obs.status = 413;
    obs.error_kind = "bad_request";
    publish(obs.finished_event());
    return httplib::Server::HandlerResponse::Handled;
  }

  // The read timeout applies to each wait for data, not to the whole answer, so a long stream goes
  // on as long as bytes keep arriving. Redirects are not followed; a 3xx reaches the forwarders as
  // a non-2xx answer.
  std::unique_ptr<httplib::Client> client_for(Upstream const& u, PublicServerConfig const& c) {
    auto client = std::make_unique<httplib::Client>(u.scheme_host_port);
    client->set_connection_timeout(std::chrono::seconds(10));
    client->set_read_timeout(std::chrono::seconds(static_cast<long>(c.proxy_timeout_secs)));
    client->set_write_timeout(std::chrono::seconds(60));
    client->set_follow_location(false);
    client->set_tcp_nodelay(true);
    return client;
  }

  // Kind for an upstream that answered with an error. unreachable_kind is for one that gave no
  // complete answer; the two differ only for local models.
  std::string failure_kind(Observation const& obs) const {
    return obs.backend == "remote" ? "remote_provider_error" : "local_model_error";
  }
  std::string unreachable_kind(Observation const& obs) const {
    return obs.backend == "remote" ? "remote_provider_error" : "local_model_unreachable";
  }

  void forward_whole(Upstream const& u, PublicServerConfig const& c, Observation& obs, Dialect dialect,
                     httplib::Response& res) {
    auto client = client_for(u, c);
    auto result = client->Post(u.path.c_str(), u.headers, u.body, "application/json");
    if (!result) {
      // Errors while reading or writing are reported as 504, since the connection stood but the
      // exchange stalled. Others, such as a refused connection, become 502.
      bool const timeout = result.error() == httplib::Error::Read || result.error() == httplib::Error::Write;
      send_dialect_error(res, dialect, timeout ? 504 : 502, timeout ? "timeout" : "upstream_unreachable",
                         "The model server did not answer.");
      obs.status = res.status;
      obs.error_kind = timeout ? "timeout" : unreachable_kind(obs);
      publish(obs.finished_event());
      return;
    }
    obs.headers_ms = obs.elapsed_ms();
    obs.upstream_status = result->status;
    res.status = result->status;
    std::string type = result->get_header_value("Content-Type");
    if (result->status >= 200 && result->status < 300) {
      // The ordered JSON type keeps the members in the upstream's order when the answer is written
      // out again.
      auto parsed = ojson::parse(result->body, nullptr, false);
      if (!parsed.is_discarded()) {
        obs.read_answer(json(parsed));
        // Only when this returns true is the answer sent from the parsed copy. Otherwise, and when
        // the body is not JSON, the upstream's bytes go out unchanged.
        if (put_requested_model(parsed, *obs.model_id)) {
          res.set_content(dump(parsed), type.empty() ? "application/json" : type.c_str());
          obs.status = result->status;
          publish(obs.finished_event());
          return;
        }
      }
      res.set_content(result->body, type.empty() ? "application/json" : type.c_str());
    } else {
      // An error body is rebuilt in the client's dialect and sent as JSON whatever type the
      // upstream declared; the upstream's status is kept.
      obs.read_error_body(result->body);
      obs.error_kind = failure_kind(obs);
      res.set_content(upstream_error_in_dialect(dialect, result->status, result->body), "application/json");
    }
    obs.status = result->status;
    publish(obs.finished_event());
  }

  // A reader thread runs the blocking upstream request and queues its bytes in the bridge, while
  // the server's thread takes them out in the content provider below. The provider runs after this
  // function and handle have returned, so it holds everything by shared_ptr or value; c lives in
  // handle's frame and must not be captured there. Each way out has to call join_reader, since
  // destroying a joinable std::thread ends the process.
  void forward_streamed(Upstream u, PublicServerConfig const& c, Observation obs_in, Dialect dialect,
                        httplib::Response& res) {
    auto bridge = std::make_shared<StreamBridge>();
    auto obs = std::make_shared<Observation>(std::move(obs_in));
    std::shared_ptr<httplib::Client> client = client_for(u, c);
    bridge->reader = std::thread([bridge, client, u = std::move(u)] {
      httplib::Request req;
      req.method = "POST";
      req.path = u.path;
      req.headers = u.headers;
      req.headers.emplace("Content-Type", "application/json");
      req.headers.emplace("Accept", "text/event-stream");
      req.body = u.body;
      req.response_handler = [bridge](httplib::Response const& r) {
        std::lock_guard lock(bridge->mutex);
        bridge->headers = true;
        bridge->status = r.status;
        bridge->content_type = r.get_header_value("Content-Type");
        bridge->cv.notify_all();
        // Returning false makes the client library give up the request, here before any of the
        // body is read.
        return !bridge->cancel.load();
      };
      req.content_receiver = [bridge](char const* data, std::size_t len, std::uint64_t, std::uint64_t) {
        if (bridge->cancel.load()) return false;
        std::lock_guard lock(bridge->mutex);
        bridge->chunks.emplace_back(data, len);
        bridge->cv.notify_all();
        return true;
      };
      httplib::Response response;
      httplib::Error error = httplib::Error::Success;
      bool const ok = client->send(req, response, error);
      // The mutex is held while the end is announced, so the writer sees done and failed change
      // together.
      std::lock_guard lock(bridge->mutex);
      bridge->done = true;
      bridge->failed = !ok;
      bridge->error = httplib::to_string(error);
      bridge->cv.notify_all();
    });
    auto join_reader = [bridge, client] {
      // Set first, so that a reader that is still receiving stops at its next callback instead of
      // queueing more.
      bridge->cancel = true;
      bool done = false;
      {
        std::lock_guard lock(bridge->mutex);
        done = bridge->done;
      }
      // A stalled upstream read only ends when its socket is closed.
      if (!done) client->stop();
      if (bridge->reader.joinable()) bridge->reader.join();
    };

    // Wait for the upstream answer's headers.
    {
      std::unique_lock lock(bridge->mutex);
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.proxy_timeout_secs);
      // Ends on headers, on a request that failed before any came, on the server stopping, or at
      // the deadline. The sleep is cut into kPoll pieces because stopping does not notify the
      // bridge.
      while (!bridge->headers && !bridge->done && !stopping.load() && std::chrono::steady_clock::now() < deadline)
        bridge->cv.wait_for(lock, kPoll);
    }
    bool headers_arrived = false;
    int status = 0;
    std::string content_type;
    {
      std::lock_guard lock(bridge->mutex);
      headers_arrived = bridge->headers;
      status = bridge->status;
      content_type = bridge->content_type;
    }
    if (!headers_arrived) {
      join_reader();
      send_dialect_error(res, dialect, 502, "upstream_unreachable", "The model server did not answer.");
      obs->status = 502;
      obs->error_kind = unreachable_kind(*obs);
      publish(obs->finished_event());
      return;
    }
    obs->headers_ms = obs->elapsed_ms();
    obs->upstream_status = status;
    // An error answer is not streamed: its whole body is needed to translate it into the client's
    // dialect. cancel is not set until done, so the reader can collect all of it.
    if (status < 200 || status > 299) {
      {
        std::unique_lock lock(bridge->mutex);
        bridge->cv.wait(lock, [&] { return bridge->done; });
      }
      join_reader();
      std::string body;
      // The reader has been joined, so the queue can be read without the mutex.
      for (auto const& part : bridge->chunks) body += part;
      obs->read_error_body(body);
      res.status = status;
      res.set_content(upstream_error_in_dialect(dialect, status, body), "application/json");
      obs->status = status;
      obs->error_kind = failure_kind(*obs);
      publish(obs->finished_event());
      return;
    }
    res.status = status;
    // Without a declared type the answer is taken as server-sent events. Any other type is copied
    // through byte for byte, without the relay.
    bool const events = content_type.empty() || content_type.starts_with("text/event-stream");
    auto relay = std::make_shared<SseRelay>(*obs, *obs->model_id);
    auto finished = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        content_type.empty() ? "text/event-stream" : content_type,
        [this, bridge, obs, relay, events](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> pending;
          bool done = false;
          bool failed = false;
          {
            // Wakes for new bytes or the end, and otherwise after kPoll with nothing to send, so
            // that a silent upstream does not hide a stopping server or a client that has left.
            std::unique_lock lock(bridge->mutex);
            bridge->cv.wait_for(lock, kPoll, [&] { return !bridge->chunks.empty() || bridge->done; });
            // Takes the whole queue in one step and releases the lock before writing, so a slow
            // client does not hold up the reader. done is read under the same lock, so if it is
            // set, pending holds the last bytes.
            pending.swap(bridge->chunks);
            done = bridge->done;
            failed = bridge->failed;
          }
          std::string out;
          for (auto const& part : pending) out += events ? relay->feed(part) : part;
          // What the relay still holds is flushed only after a clean end; a stream that broke off
          // must not look complete.
          if (done && !failed && events) out += relay->rest();
          if (!out.empty() && !sink.write(out.data(), out.size())) {
            obs->aborted = true;
            return false;
          }
          maybe_progress(*obs);
          if (stopping.load()) {
            obs->aborted = true;
            return false;
          }
          if (done) {
            if (failed) {
              // The model server broke off: end without the final chunk, so the client sees it.
              obs->error_kind = unreachable_kind(*obs);
              return false;
            }
            sink.done();
            return true;
          }
          // Finds a client that went away while there was nothing to write, when no failed write
          // would show it.
          if (!sink.is_writable()) {
            obs->aborted = true;
            return false;
          }
          return true;
        },
        [this, obs, finished, join_reader](bool) {
          join_reader();
          // Keeps the finished event to one per request should the releaser be called again.
          if (*finished) return;
          *finished = true;
          obs->status = obs->upstream_status.value_or(200);
          publish(obs->finished_event());
        });
  }

  // What a client may ask for: the running models, the installed ones, and the registered
  // remote providers' models, each as the selection allows. In Anthropic's shape for a client
  // that names its API version, else in OpenAI's.
  ojson models_list(bool anthropic) {
    std::vector<ServedModel> chosen;
    std::map<std::string, RemoteProvider, std::less<>> remote;
    {
      std::lock_guard lock(mutex);
      chosen = selection;
      remote = providers;
    }
    std::vector<std::pair<std::string, std::string>> listed;  // id, owner
    auto add = [&](std::string const& id, std::string const& owner) {
      // The first entry for an id wins. Running sessions are added first, then installed models,
      // then remote ones, so a model that is both running and installed appears once, with the
      // session's provider as owner.
      for (auto const& [seen, _] : listed)
        if (seen == id) return;
      listed.emplace_back(id, owner);
    };
    for (auto const& s : sessions.list())
      if (selected(chosen, s.model_id, s.provider)) add(s.model_id, s.provider);
    for (auto const& m : installed_models(data_folder))
      if (selected(chosen, m.id, m.provider)) add(m.id, m.provider);
    for (auto const& [id, p] : remote)
      for (auto const& model : p.models)
        if (selected(chosen, model, id)) add(model, id);
    ojson data = ojson::array();
    for (auto const& [id, owner] : listed) {
      ojson m;
      if (anthropic) {
        // https://docs.anthropic.com/en/api/models-list
        m["type"] = "model";
        m["id"] = id;
        m["display_name"] = id;
        // A fixed date fills the field, as no creation time is known here; the zero in the other
        // shape does the same.
        m["created_at"] = "1970-01-01T00:00:00Z";
      } else {
        // https://platform.openai.com/docs/api-reference/models/list
        m["id"] = id;
        m["object"] = "model";
        m["created"] = 0;
        m["owned_by"] = owner;
      }
      data.push_back(std::move(m));
    }
    ojson out;
    if (anthropic) {
      out["data"] = std::move(data);
      out["has_more"] = false;
      // An empty list has no first or last id, and null says so; front() and back() must not be
      // called on it.
      out["first_id"] = listed.empty() ? ojson(nullptr) : ojson(listed.front().first);
      out["last_id"] = listed.empty() ? ojson(nullptr) : ojson(listed.back().first);
      return out;
    }
    out["object"] = "list";
    out["data"] = std::move(data);
    return out;
  }
};

PublicServer::PublicServer(SessionManager& sessions, EventBus& bus, std::filesystem::path data_folder)
    : m_impl(std::make_unique<Impl>(sessions, bus, std::move(data_folder))) {}

// Stops the server before m_impl is destroyed, because the HTTP handlers hold a plain pointer to
// it.
PublicServer::~PublicServer() { stop(); }

// Holds the mutex from the check to the end, so two calls cannot both start a server. Requests
// that arrive early wait in current_config until the state is complete. A failure before the
// server is stored leaves the earlier state as it was.
tl::expected<std::uint16_t, ApiError> PublicServer::start(PublicServerConfig config) {
  auto& m = *m_impl;
  std::lock_guard lock(m.mutex);
  if (m.server)
    return tl::make_unexpected(api_error(409, "SERVER_ALREADY_RUNNING", "The local API server is already running.",
                                         fmt::format("port {}", m.bound_port)));
  if (!is_loopback_host(config.host) && config.api_key.empty())
    return tl::make_unexpected(
        api_error(400, "INVALID_ARGUMENT", "A server reachable from other machines needs an API key.", config.host));
  auto server = std::make_unique<GatedServer>();
  httplib::Server& http = server->http();
  // An exception that escapes a handler becomes a 500 in OpenAI's shape; the endpoint, and with it
  // the dialect, is not worked out here.
  http.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
    send_dialect_error(res, Dialect::OpenAi, 500, "internal", "The server failed while answering.");
  });
  http.set_payload_max_length(kMaxBody);
  auto* impl = m_impl.get();
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](httplib::Request const& req, httplib::Response& res) { return impl->on_error(req, res); }));
  auto handler = [impl](httplib::Request const& req, httplib::Response& res) { impl->handle(req, res); };
  // All paths go to one handler, since the prefix is a setting and refused methods and unknown
  // routes should get a dialect error and a record too.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.Patch(".*", handler);
  http.Options(".*", handler);
  int port = -1;
  if (config.port == 0) {
    port = server->bind_any(config.host);
  } else if (server->bind(config.host, config.port)) {
    port = config.port;
  } else if (config.fallback_port) {
    // Tries up to 50 ports above the wanted one without passing 65535, so 65530 leads to 65531
    // through 65535. If all are taken, the system picks a port.
    for (int candidate = config.port + 1; candidate <= 65535 && candidate <= config.port + 50; ++candidate) {
      if (server->bind(config.host, static_cast<std::uint16_t>(candidate))) {
        port = candidate;
        break;
      }
    }
    if (port < 0) port = server->bind_any(config.host);
  }
  // Without fallback_port a taken port ends here, as port is still -1.
  if (port <= 0)
    return tl::make_unexpected(api_error(409, "PORT_IN_USE", "The local API server could not bind its port.",
                                         fmt::format("{}:{}", config.host, config.port)));
  // Everything a handler reads is set before the server starts. The fresh stop_source matters on a
  // restart: the old one stays triggered and would end each wait for a load at once.
  m.stopping = false;
  m.run = std::stop_source();
  m.bound_port = static_cast<std::uint16_t>(port);
  m.config = config;
  server->start();
  m.server = std::move(server);
  if (config.state_file) m.write_state_file(true, config, m.bound_port);
  log::info(kPublicServerTarget, "local API server listening on {}:{} (prefix \"{}\", key {})", config.host,
            m.bound_port, normalize_prefix(config.prefix), config.api_key.empty() ? "not required" : "required");
  return m.bound_port;
}

void PublicServer::stop() {
  auto& m = *m_impl;
  std::unique_ptr<GatedServer> server;
  std::optional<PublicServerConfig> config;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(m.mutex);
    if (!m.server) return;
    // Moving the server out under the mutex makes a second stop return early. It is then stopped
    // without the mutex, because running handlers may need that to finish, and a stop that waits
    // for them would otherwise never return.
    server = std::move(m.server);
    config = m.config;
    port = m.bound_port;
    m.bound_port = 0;
    m.run.request_stop();
  }
  // Makes the streaming callbacks end at their next poll; request_stop above reaches only the
  // model loads.
  m.stopping = true;
  server->stop();
  {
    std::lock_guard lock(m.mutex);
    // Cleared after the server has stopped, so requests still under way find their configuration.
    m.config.reset();
  }
  // The file is kept and marked as not running, with the last port, which was saved before
  // bound_port went back to 0.
  if (config && config->state_file) m.write_state_file(false, *config, port);
  log::info(kPublicServerTarget, "local API server stopped");
}

nlohmann::ordered_json PublicServer::status_json() const {
  auto& m = *m_impl;
  std::lock_guard lock(m.mutex);
  bool const running = m.server != nullptr;
  ojson j;
  j["running"] = running;
  j["port"] = running ? ojson(m.bound_port) : ojson(nullptr);
  // Port, host and prefix are null while no server runs, so a reader cannot take leftovers for a
  // live address.
  j["host"] = running && m.config ? ojson(m.config->host) : ojson(nullptr);
  j["prefix"] = running && m.config ? ojson(normalize_prefix(m.config->prefix)) : ojson(nullptr);
  j["requires_api_key"] = running && m.config ? !m.config->api_key.empty() : false;
  // The API routes it serves, so that a client (the launch page) can tell whether a coding
  // agent's dialect is among them.
  ojson routes = ojson::array();
  // handle answers this route itself, so it is added next to the forwarded ones.
  routes.push_back("models");
  for (auto const& route : forwarded_routes()) routes.push_back(route.endpoint);
  j["routes"] = std::move(routes);
  return j;
}

// Each request reads the flag once when its record is made, so a change affects later requests and
// not those under way.
void PublicServer::set_inspector_enabled(bool enabled) { m_impl->inspector = enabled; }

bool PublicServer::inspector_enabled() const { return m_impl->inspector.load(); }

// Replaces the whole registration of the same id: a key or header left out of the new one is gone,
// not kept from the old. Requests already resolved carry their own copy of the address and
// headers.
void PublicServer::set_provider(RemoteProvider provider) {
  std::lock_guard lock(m_impl->mutex);
  std::string id = provider.id;
  m_impl->providers[id] = std::move(provider);
}

// Returns false when no provider has this id. A request that was already resolved to it still runs
// to its end.
bool PublicServer::remove_provider(std::string_view id) {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->providers.find(id);
  if (it == m_impl->providers.end()) return false;
  m_impl->providers.erase(it);
  return true;
}

// Replaces the list as a whole; an empty one lifts the restriction. Running sessions are not
// stopped by it.
void PublicServer::set_selection(std::vector<ServedModel> selection) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->selection = std::move(selection);
}

}  // namespace qc::core_process

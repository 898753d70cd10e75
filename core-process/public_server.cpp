#include "core-process/public_server.h"

#include "core-process/core_log.h"
#include "core-process/core_util.h"
#include "core-process/json_util.h"

#include "utils/listen_options.h"
#include "utils/uuid.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kPublicServerTarget = "quorix_core::public_server";
constexpr std::size_t kPreviewChars = 240;
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(250);

std::string trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto const e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

ojson opt(std::optional<std::uint64_t> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<std::string> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<double> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<std::uint32_t> const& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(std::optional<int> const& v) { return v ? ojson(*v) : ojson(nullptr); }

std::optional<std::uint64_t> unsigned_member(json const& obj, char const* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_number_unsigned()) return obj[key].get<std::uint64_t>();
  if (obj.is_object() && obj.contains(key) && obj[key].is_number_integer() && obj[key].get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(obj[key].get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_member(json const& obj, char const* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_number()) return obj[key].get<double>();
  return std::nullopt;
}

// Text of a message's content: a string, or the text parts of an array of parts.
std::string content_text(json const& content, bool& non_text) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (auto const& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      } else {
        non_text = true;
      }
    }
  }
  return out;
}

// One request as it is served, and the "api:request" events made from it.
struct Observation {
  std::string id = utils::uuid_v4();
  std::uint64_t started_at_ms = now_ms();
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::string endpoint;
  std::string method;
  std::optional<std::string> model_id;
  bool stream = false;
  std::optional<std::uint32_t> message_count;
  std::string prompt_text;
  std::optional<std::uint64_t> prompt_chars;
  bool has_non_text_parts = false;
  std::optional<std::uint64_t> client_max_tokens;
  bool watched = false;

  int status = 0;
  std::optional<std::string> error_kind;
  bool aborted = false;
  std::optional<std::uint64_t> headers_ms;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> prompt_per_second;
  std::optional<double> predicted_per_second;
  std::optional<std::string> finish_reason;
  std::string reply;
  std::uint64_t content_chunks = 0;
  std::optional<std::uint64_t> ctx_len;
  std::string backend = "unknown";
  std::optional<std::string> provider;
  std::optional<int> upstream_status;
  bool oom_detected = false;
  bool ctx_overflow_detected = false;
  std::chrono::steady_clock::time_point last_progress{};

  [[nodiscard]] std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  }

  void read_request(json const& body) {
    if (!body.is_object()) return;
    if (body.contains("model") && body["model"].is_string()) model_id = body["model"].get<std::string>();
    if (body.contains("stream") && body["stream"].is_boolean()) stream = body["stream"].get<bool>();
    client_max_tokens = unsigned_member(body, "max_tokens");
    if (!client_max_tokens) client_max_tokens = unsigned_member(body, "max_completion_tokens");
    if (body.contains("messages") && body["messages"].is_array()) {
      auto const& messages = body["messages"];
      if (messages.size() <= 0xFFFFFFFFu) message_count = static_cast<std::uint32_t>(messages.size());
      std::uint64_t chars = 0;
      for (auto const& m : messages) {
        if (!m.is_object() || !m.contains("content")) continue;
        std::string const text = content_text(m["content"], has_non_text_parts);
        chars += utf8_length(text);
        if (m.value("role", "") == "user") prompt_text = text;
      }
      prompt_chars = chars;
    } else if (body.contains("prompt") && body["prompt"].is_string()) {
      prompt_text = body["prompt"].get<std::string>();
      prompt_chars = utf8_length(prompt_text);
    } else if (body.contains("input")) {
      if (body["input"].is_string()) prompt_text = body["input"].get<std::string>();
      prompt_chars = utf8_length(prompt_text);
    }
  }

  // A JSON answer of the model server (or one event of its stream).
  void read_answer(json const& j) {
    if (!j.is_object()) return;
    if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
      auto const& c = j["choices"][0];
      std::string piece;
      if (c.contains("delta") && c["delta"].is_object() && c["delta"].contains("content") &&
          c["delta"]["content"].is_string())
        piece = c["delta"]["content"].get<std::string>();
      else if (c.contains("message") && c["message"].is_object() && c["message"].contains("content") &&
               c["message"]["content"].is_string())
        piece = c["message"]["content"].get<std::string>();
      else if (c.contains("text") && c["text"].is_string())
        piece = c["text"].get<std::string>();
      if (!piece.empty()) {
        if (!ttft_ms) ttft_ms = elapsed_ms();
        reply += piece;
        ++content_chunks;
      }
      if (c.contains("finish_reason") && c["finish_reason"].is_string())
        finish_reason = c["finish_reason"].get<std::string>();
    }
    if (j.contains("usage") && j["usage"].is_object()) {
      auto const& u = j["usage"];
      prompt_tokens = unsigned_member(u, "prompt_tokens");
      completion_tokens = unsigned_member(u, "completion_tokens");
      total_tokens = unsigned_member(u, "total_tokens");
      if (u.contains("prompt_tokens_details"))
        cached_tokens = unsigned_member(u["prompt_tokens_details"], "cached_tokens");
    }
    if (j.contains("timings") && j["timings"].is_object()) {
      auto const& t = j["timings"];
      prompt_per_second = number_member(t, "prompt_per_second");
      predicted_per_second = number_member(t, "predicted_per_second");
      if (!cached_tokens) cached_tokens = unsigned_member(t, "cache_n");
    }
  }

  void read_error_body(std::string_view body) {
    std::string lower(body.substr(0, 4096));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("out of memory") != std::string::npos) oom_detected = true;
    if (lower.find("context") != std::string::npos &&
        (lower.find("exceed") != std::string::npos || lower.find("too long") != std::string::npos ||
         lower.find("too large") != std::string::npos))
      ctx_overflow_detected = true;
  }

  [[nodiscard]] ojson started_event() const {
    ojson j;
    j["id"] = id;
    j["phase"] = "started";
    j["started_at_ms"] = started_at_ms;
    j["endpoint"] = endpoint;
    j["method"] = method;
    j["model_id"] = opt(model_id);
    j["stream"] = stream;
    j["message_count"] = opt(message_count);
    j["prompt_preview"] =
        watched && !prompt_text.empty() ? ojson(utf8_prefix(prompt_text, kPreviewChars)) : ojson(nullptr);
    j["prompt_chars"] = opt(prompt_chars);
    j["has_non_text_parts"] = has_non_text_parts;
    j["client_max_tokens"] = opt(client_max_tokens);
    j["unwatched"] = !watched;
    return j;
  }

  [[nodiscard]] ojson progress_event() const {
    ojson j;
    j["id"] = id;
    j["phase"] = "progress";
    j["ttft_ms"] = opt(ttft_ms);
    j["completion_tokens"] = completion_tokens ? *completion_tokens : content_chunks;
    j["reply_chars"] = utf8_length(reply);
    j["elapsed_ms"] = elapsed_ms();
    return j;
  }

  [[nodiscard]] ojson finished_event() const {
    std::uint64_t const duration = elapsed_ms();
    bool const estimated = !completion_tokens && content_chunks > 0;
    ojson finish;
    finish["status"] = status;
    finish["error_kind"] = opt(error_kind);
    finish["aborted"] = aborted;
    finish["headers_ms"] = opt(headers_ms);
    finish["ttft_ms"] = opt(ttft_ms);
    finish["duration_ms"] = duration;
    finish["prompt_tokens"] = opt(prompt_tokens);
    finish["cached_tokens"] = opt(cached_tokens);
    finish["completion_tokens"] = estimated ? ojson(content_chunks) : opt(completion_tokens);
    finish["total_tokens"] = opt(total_tokens);
    finish["tokens_estimated"] = estimated;
    finish["prompt_per_second"] = opt(prompt_per_second);
    finish["predicted_per_second"] = opt(predicted_per_second);
    finish["finish_reason"] = opt(finish_reason);
    finish["reply_preview"] = watched && !reply.empty() ? ojson(utf8_prefix(reply, kPreviewChars)) : ojson(nullptr);
    finish["reply_chars"] = utf8_length(reply);
    finish["ctx_len"] = opt(ctx_len);
    ojson observation;
    observation["endpoint"] = endpoint;
    observation["method"] = method;
    observation["model_id"] = opt(model_id);
    observation["backend"] = backend;
    observation["provider"] = opt(provider);
    observation["stream"] = stream;
    observation["status"] = status;
    observation["latency_ms"] = duration;
    observation["is_anthropic_fallback"] = false;
    observation["error_kind"] = opt(error_kind);
    observation["upstream_status"] = opt(upstream_status);
    observation["oom_detected"] = oom_detected;
    observation["ctx_overflow_detected"] = ctx_overflow_detected;
    ojson j;
    j["id"] = id;
    j["phase"] = "finished";
    j["finished_at_ms"] = now_ms();
    j["finish"] = std::move(finish);
    j["observation"] = std::move(observation);
    return j;
  }
};

// Reads the events of a streamed answer as they pass through, for the observation.
class StreamScanner {
 public:
  explicit StreamScanner(Observation& obs) : m_obs(obs) {}

  void feed(std::string_view bytes) {
    m_buffer.append(bytes);
    while (true) {
      auto const lf = m_buffer.find("\n\n");
      auto const crlf = m_buffer.find("\r\n\r\n");
      std::size_t end = std::min(lf, crlf);
      if (end == std::string::npos) break;
      std::size_t const sep = end == crlf ? 4 : 2;
      std::string const block = m_buffer.substr(0, end);
      m_buffer.erase(0, end + sep);
      std::string data;
      std::size_t start = 0;
      while (start <= block.size()) {
        auto nl = block.find('\n', start);
        std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("data:")) {
          std::string_view v = std::string_view(line).substr(5);
          if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          if (!data.empty()) data += "\n";
          data += v;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      if (data.empty() || data == "[DONE]") continue;
      auto parsed = json::parse(data, nullptr, false);
      if (!parsed.is_discarded()) m_obs.read_answer(parsed);
    }
  }

 private:
  Observation& m_obs;
  std::string m_buffer;
};

// Bytes of one upstream answer handed from the thread that reads it to the one that writes
// them to the client.
struct StreamBridge {
  std::mutex mutex;
  std::condition_variable cv;
  bool headers = false;
  int status = 0;
  std::string content_type;
  std::deque<std::string> chunks;
  bool done = false;
  bool failed = false;
  std::string error;
  std::atomic<bool> cancel{false};
  std::thread reader;
};

struct Upstream {
  std::string scheme_host_port;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

void send_openai_error(httplib::Response& res, int status, std::string_view type, std::string_view code,
                       std::string_view message) {
  ojson inner;
  inner["message"] = message;
  inner["type"] = type;
  inner["code"] = code;
  ojson body;
  body["error"] = std::move(inner);
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

tl::expected<PublicServerConfig, ApiError> parse_public_server_config(json const& body) {
  auto bad = [](std::string m) { return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", std::move(m))); };
  if (!body.is_object()) return bad("The server configuration must be a JSON object.");
  PublicServerConfig c;
  try {
    if (body.contains("host") && !body["host"].is_null()) c.host = body["host"].get<std::string>();
    if (body.contains("port") && !body["port"].is_null()) {
      auto const port = as_u64(body["port"]);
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
  c.host = trim(c.host);
  if (c.host.empty()) c.host = "127.0.0.1";
  if (c.proxy_timeout_secs == 0) c.proxy_timeout_secs = 600;
  return c;
}

std::string normalize_prefix(std::string_view prefix) {
  std::string p = trim(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string host_header_name(std::string_view value) {
  std::string v = trim(value);
  if (!v.empty() && v.front() == '[') {
    auto const close = v.find(']');
    return close == std::string::npos ? v : v.substr(1, close - 1);
  }
  auto const colon = v.find(':');
  if (colon != std::string::npos && v.find(':', colon + 1) == std::string::npos) v = v.substr(0, colon);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

tl::expected<RemoteProvider, ApiError> parse_remote_provider(std::string id, json const& body) {
  auto bad = [](std::string m) { return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", std::move(m))); };
  if (!body.is_object()) return bad("The provider registration must be a JSON object.");
  RemoteProvider p;
  p.id = std::move(id);
  try {
    if (body.contains("api_key") && !body["api_key"].is_null()) p.api_key = body["api_key"].get<std::string>();
    if (body.contains("base_url") && !body["base_url"].is_null()) p.base_url = body["base_url"].get<std::string>();
    if (body.contains("custom_headers") && !body["custom_headers"].is_null()) {
      for (auto const& h : body["custom_headers"])
        p.custom_headers.emplace_back(h.at("header").get<std::string>(), h.at("value").get<std::string>());
    }
    if (body.contains("models") && !body["models"].is_null()) p.models = body["models"].get<std::vector<std::string>>();
  } catch (json::exception const&) {
    return bad("A member of the provider registration has the wrong type.");
  }
  if (p.base_url && !(p.base_url->starts_with("http://") || p.base_url->starts_with("https://")))
    return bad("\"base_url\" must be an http or https address.");
  return p;
}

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
  std::filesystem::path state_file;

  mutable std::mutex mutex;
  std::unique_ptr<httplib::Server> server;                       // guarded by mutex
  std::thread thread;                                            // guarded by mutex
  std::optional<PublicServerConfig> config;                      // guarded by mutex
  std::uint16_t bound_port = 0;                                  // guarded by mutex
  std::map<std::string, RemoteProvider, std::less<>> providers;  // guarded by mutex
  std::vector<ServedModel> selection;                            // guarded by mutex
  std::atomic<bool> inspector{false};
  std::atomic<bool> stopping{false};

  Impl(SessionManager& s, EventBus& b, std::filesystem::path f) : sessions(s), bus(b), state_file(std::move(f)) {}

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

  void maybe_progress(Observation& obs) {
    auto const now = std::chrono::steady_clock::now();
    if (obs.content_chunks == 0 || now - obs.last_progress < kProgressEvery) return;
    obs.last_progress = now;
    publish(obs.progress_event());
  }

  // Where the request for `model` goes; nothing when no session or provider serves it.
  std::optional<Upstream> resolve(std::string const& model, std::string const& v1_path, json body, Observation& obs) {
    if (auto s = sessions.find(model)) {
      obs.backend = s->provider;
      obs.provider = s->provider;
      Upstream u;
      u.scheme_host_port = fmt::format("http://127.0.0.1:{}", s->port);
      u.path = v1_path;
      u.headers = {{"Authorization", "Bearer " + s->api_key}};
      u.body = body.dump();
      return u;
    }
    std::lock_guard lock(mutex);
    for (auto const& [id, p] : providers) {
      if (!p.base_url) continue;
      for (auto const& m : p.models) {
        if (model != m && model != id + "/" + m) continue;
        obs.backend = "remote";
        obs.provider = id;
        std::string base = *p.base_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        auto const scheme_end = base.find("://");
        auto const path_start = base.find('/', scheme_end + 3);
        Upstream u;
        u.scheme_host_port = base.substr(0, path_start);
        std::string const base_path = path_start == std::string::npos ? std::string() : base.substr(path_start);
        // "/v1/chat/completions" below a base URL that already names its version.
        u.path = base_path + v1_path.substr(3);
        if (p.api_key && !p.api_key->empty()) u.headers.emplace("Authorization", "Bearer " + *p.api_key);
        for (auto const& [h, v] : p.custom_headers) u.headers.emplace(h, v);
        body["model"] = m;
        u.body = body.dump();
        return u;
      }
    }
    return std::nullopt;
  }

  bool authorized(httplib::Request const& req, PublicServerConfig const& c) const {
    if (c.api_key.empty()) return true;
    std::string const auth = req.get_header_value("Authorization");
    std::string const expected = "Bearer " + c.api_key;
    if (constant_time_equals(auth, expected)) return true;
    return constant_time_equals(req.get_header_value("x-api-key"), c.api_key);
  }

  bool host_allowed(httplib::Request const& req, PublicServerConfig const& c) const {
    if (!req.has_header("Host")) return true;
    std::string const name = host_header_name(req.get_header_value("Host"));
    // Names are checked against rebinding: a page's own domain that resolves here is refused
    // unless trusted. Address literals cannot be rebound and reach the server as they are.
    in_addr v4{};
    in6_addr v6{};
    if (is_loopback_host(name) || name == host_header_name(c.host) || inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
        inet_pton(AF_INET6, name.c_str(), &v6) == 1)
      return true;
    for (auto const& t : c.trusted_hosts)
      if (host_header_name(t) == name || t == "*") return true;
    return false;
  }

  void handle(httplib::Request const& req, httplib::Response& res) {
    PublicServerConfig c;
    {
      std::lock_guard lock(mutex);
      if (!config) return send_openai_error(res, 503, "server_error", "not_running", "The server is stopping.");
      c = *config;
    }
    std::string const prefix = normalize_prefix(c.prefix);
    Observation obs;
    obs.method = req.method;
    obs.watched = inspector.load();
    std::string endpoint;
    if (req.path.size() >= prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
        (req.path.size() == prefix.size() || req.path[prefix.size()] == '/'))
      endpoint = req.path.substr(prefix.size() + (req.path.size() > prefix.size() ? 1 : 0));
    obs.endpoint = endpoint.empty() ? "other" : endpoint;

    auto finish = [&](int status, std::optional<std::string> kind) {
      obs.status = status;
      obs.error_kind = std::move(kind);
      publish(obs.finished_event());
    };

    if (!host_allowed(req, c)) {
      publish(obs.started_event());
      send_openai_error(res, 403, "invalid_request_error", "host_not_allowed", "This host name is not trusted.");
      return finish(403, "host");
    }
    if (!authorized(req, c)) {
      publish(obs.started_event());
      res.set_header("WWW-Authenticate", "Bearer");
      send_openai_error(res, 401, "authentication_error", "invalid_api_key", "A valid API key is required.");
      return finish(401, "auth");
    }

    static std::map<std::string, std::string, std::less<>> const kForwarded{
        {"chat/completions", "/v1/chat/completions"},
        {"completions", "/v1/completions"},
        {"embeddings", "/v1/embeddings"}};
    if (endpoint == "models") {
      publish(obs.started_event());
      if (req.method != "GET") {
        send_openai_error(res, 405, "invalid_request_error", "method_not_allowed", "Use GET for the model list.");
        return finish(405, "method_not_allowed");
      }
      res.set_content(models_list().dump(), "application/json");
      return finish(200, std::nullopt);
    }
    auto route = kForwarded.find(endpoint);
    if (route == kForwarded.end()) {
      publish(obs.started_event());
      send_openai_error(res, 404, "invalid_request_error", "not_found", "This server has no such route.");
      return finish(404, "not_found");
    }
    if (req.method != "POST") {
      publish(obs.started_event());
      send_openai_error(res, 405, "invalid_request_error", "method_not_allowed", "Use POST for this route.");
      return finish(405, "method_not_allowed");
    }
    json body = json::parse(req.body, nullptr, false);
    obs.read_request(body);
    publish(obs.started_event());
    if (body.is_discarded() || !body.is_object()) {
      send_openai_error(res, 400, "invalid_request_error", "bad_request", "The request body is not a JSON object.");
      return finish(400, "bad_request");
    }
    if (!obs.model_id) {
      send_openai_error(res, 400, "invalid_request_error", "bad_request", "The request names no model.");
      return finish(400, "bad_request");
    }
    if (endpoint == "embeddings") obs.stream = false;
    auto upstream = resolve(*obs.model_id, route->second, body, obs);
    if (!upstream) {
      send_openai_error(res, 404, "invalid_request_error", "model_not_found",
                        fmt::format("No loaded model or provider serves \"{}\".", *obs.model_id));
      return finish(404, "not_found");
    }
    if (obs.stream) return forward_streamed(std::move(*upstream), c, std::move(obs), res);
    forward_whole(*upstream, c, obs, res);
  }

  std::unique_ptr<httplib::Client> client_for(Upstream const& u, PublicServerConfig const& c) {
    auto client = std::make_unique<httplib::Client>(u.scheme_host_port);
    client->set_connection_timeout(std::chrono::seconds(10));
    client->set_read_timeout(std::chrono::seconds(static_cast<long>(c.proxy_timeout_secs)));
    client->set_write_timeout(std::chrono::seconds(60));
    client->set_follow_location(false);
    return client;
  }

  std::string failure_kind(Observation const& obs) const {
    return obs.backend == "remote" ? "remote_provider_error" : "local_model_error";
  }
  std::string unreachable_kind(Observation const& obs) const {
    return obs.backend == "remote" ? "remote_provider_error" : "local_model_unreachable";
  }

  void forward_whole(Upstream const& u, PublicServerConfig const& c, Observation& obs, httplib::Response& res) {
    auto client = client_for(u, c);
    auto result = client->Post(u.path.c_str(), u.headers, u.body, "application/json");
    if (!result) {
      bool const timeout = result.error() == httplib::Error::Read || result.error() == httplib::Error::Write;
      send_openai_error(res, timeout ? 504 : 502, "server_error", timeout ? "timeout" : "upstream_unreachable",
                        "The model server did not answer.");
      obs.status = res.status;
      obs.error_kind = timeout ? "timeout" : unreachable_kind(obs);
      publish(obs.finished_event());
      return;
    }
    obs.headers_ms = obs.elapsed_ms();
    obs.upstream_status = result->status;
    res.status = result->status;
    std::string const type = result->get_header_value("Content-Type");
    res.set_content(result->body, type.empty() ? "application/json" : type.c_str());
    if (result->status >= 200 && result->status < 300) {
      auto parsed = json::parse(result->body, nullptr, false);
      if (!parsed.is_discarded()) obs.read_answer(parsed);
    } else {
      obs.read_error_body(result->body);
      obs.error_kind = failure_kind(obs);
    }
    obs.status = result->status;
    publish(obs.finished_event());
  }

  void forward_streamed(Upstream u, PublicServerConfig const& c, Observation obs_in, httplib::Response& res) {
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
      std::lock_guard lock(bridge->mutex);
      bridge->done = true;
      bridge->failed = !ok;
      bridge->error = httplib::to_string(error);
      bridge->cv.notify_all();
    });
    auto join_reader = [bridge, client] {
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
      send_openai_error(res, 502, "server_error", "upstream_unreachable", "The model server did not answer.");
      obs->status = 502;
      obs->error_kind = unreachable_kind(*obs);
      publish(obs->finished_event());
      return;
    }
    obs->headers_ms = obs->elapsed_ms();
    obs->upstream_status = status;
    if (status < 200 || status > 299) {
      {
        std::unique_lock lock(bridge->mutex);
        bridge->cv.wait(lock, [&] { return bridge->done; });
      }
      join_reader();
      std::string body;
      for (auto const& part : bridge->chunks) body += part;
      obs->read_error_body(body);
      res.status = status;
      res.set_content(body, content_type.empty() ? "application/json" : content_type.c_str());
      obs->status = status;
      obs->error_kind = failure_kind(*obs);
      publish(obs->finished_event());
      return;
    }
    res.status = status;
    auto scanner = std::make_shared<StreamScanner>(*obs);
    auto finished = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        content_type.empty() ? "text/event-stream" : content_type,
        [this, bridge, obs, scanner, finished](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> pending;
          bool done = false;
          bool failed = false;
          {
            std::unique_lock lock(bridge->mutex);
            bridge->cv.wait_for(lock, kPoll, [&] { return !bridge->chunks.empty() || bridge->done; });
            pending.swap(bridge->chunks);
            done = bridge->done;
            failed = bridge->failed;
          }
          for (auto const& part : pending) {
            scanner->feed(part);
            if (!sink.write(part.data(), part.size())) {
              obs->aborted = true;
              return false;
            }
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
          if (!sink.is_writable()) {
            obs->aborted = true;
            return false;
          }
          return true;
        },
        [this, bridge, obs, finished, join_reader](bool) {
          join_reader();
          if (*finished) return;
          *finished = true;
          obs->status = obs->upstream_status.value_or(200);
          publish(obs->finished_event());
        });
  }

  ojson models_list() {
    ojson data = ojson::array();
    std::vector<ServedModel> chosen;
    std::map<std::string, RemoteProvider, std::less<>> remote;
    {
      std::lock_guard lock(mutex);
      chosen = selection;
      remote = providers;
    }
    auto selected = [&](std::string const& model, std::string const& provider) {
      if (chosen.empty()) return true;
      for (auto const& s : chosen)
        if (s.model == model && s.provider == provider) return true;
      return false;
    };
    for (auto const& s : sessions.list()) {
      if (!selected(s.model_id, s.provider)) continue;
      ojson m;
      m["id"] = s.model_id;
      m["object"] = "model";
      m["created"] = 0;
      m["owned_by"] = s.provider;
      data.push_back(std::move(m));
    }
    for (auto const& [id, p] : remote) {
      for (auto const& model : p.models) {
        if (!selected(model, id)) continue;
        ojson m;
        m["id"] = model;
        m["object"] = "model";
        m["created"] = 0;
        m["owned_by"] = id;
        data.push_back(std::move(m));
      }
    }
    ojson out;
    out["object"] = "list";
    out["data"] = std::move(data);
    return out;
  }
};

PublicServer::PublicServer(SessionManager& sessions, EventBus& bus, std::filesystem::path state_file)
    : m_impl(std::make_unique<Impl>(sessions, bus, std::move(state_file))) {}

PublicServer::~PublicServer() { stop(); }

tl::expected<std::uint16_t, ApiError> PublicServer::start(PublicServerConfig config) {
  auto& m = *m_impl;
  std::lock_guard lock(m.mutex);
  if (m.server)
    return tl::make_unexpected(api_error(409, "SERVER_ALREADY_RUNNING", "The local API server is already running.",
                                         fmt::format("port {}", m.bound_port)));
  if (!is_loopback_host(config.host) && config.api_key.empty())
    return tl::make_unexpected(
        api_error(400, "INVALID_ARGUMENT", "A server reachable from other machines needs an API key.", config.host));
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server->set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
    send_openai_error(res, 500, "server_error", "internal", "The server failed while answering.");
  });
  server->set_keep_alive_timeout(30);
  server->set_read_timeout(std::chrono::seconds(60));
  server->set_write_timeout(std::chrono::seconds(60));
  server->set_payload_max_length(64 * 1024 * 1024);
  server->set_socket_options(utils::set_exclusive_listen_options);
  auto handler = [impl = m_impl.get()](httplib::Request const& req, httplib::Response& res) { impl->handle(req, res); };
  for (char const* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    std::string const mtd = method;
    if (mtd == "GET")
      server->Get(".*", handler);
    else if (mtd == "POST")
      server->Post(".*", handler);
    else if (mtd == "PUT")
      server->Put(".*", handler);
    else if (mtd == "DELETE")
      server->Delete(".*", handler);
    else if (mtd == "PATCH")
      server->Patch(".*", handler);
    else
      server->Options(".*", handler);
  }
  int port = -1;
  if (config.port == 0) {
    port = server->bind_to_any_port(config.host);
  } else if (server->bind_to_port(config.host, config.port)) {
    port = config.port;
  } else if (config.fallback_port) {
    for (int candidate = config.port + 1; candidate <= 65535 && candidate <= config.port + 50; ++candidate) {
      if (server->bind_to_port(config.host, candidate)) {
        port = candidate;
        break;
      }
    }
    if (port < 0) port = server->bind_to_any_port(config.host);
  }
  if (port <= 0)
    return tl::make_unexpected(api_error(409, "PORT_IN_USE", "The local API server could not bind its port.",
                                         fmt::format("{}:{}", config.host, config.port)));
  m.stopping = false;
  m.bound_port = static_cast<std::uint16_t>(port);
  m.config = config;
  httplib::Server* raw = server.get();
  m.thread = std::thread([raw] { raw->listen_after_bind(); });
  // The server's stop() ends only a listening loop that has begun: one called before would leave
  // the loop to start afterwards and never end, so the start returns once it runs.
  for (int i = 0; i < 10'000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.server = std::move(server);
  if (config.state_file) m.write_state_file(true, config, m.bound_port);
  log::info(kPublicServerTarget, "local API server listening on {}:{} (prefix \"{}\", key {})", config.host,
            m.bound_port, normalize_prefix(config.prefix), config.api_key.empty() ? "not required" : "required");
  return m.bound_port;
}

void PublicServer::stop() {
  auto& m = *m_impl;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::optional<PublicServerConfig> config;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(m.mutex);
    if (!m.server) return;
    server = std::move(m.server);
    thread = std::move(m.thread);
    config = m.config;
    port = m.bound_port;
    m.config.reset();
    m.bound_port = 0;
  }
  m.stopping = true;
  server->stop();
  if (thread.joinable()) thread.join();
  if (config && config->state_file) m.write_state_file(false, *config, port);
  log::info(kPublicServerTarget, "local API server stopped");
}

nlohmann::ordered_json PublicServer::status_json() const {
  auto& m = *m_impl;
  std::lock_guard lock(m.mutex);
  ojson j;
  j["running"] = m.server != nullptr;
  j["port"] = m.server ? ojson(m.bound_port) : ojson(nullptr);
  j["host"] = m.config ? ojson(m.config->host) : ojson(nullptr);
  j["prefix"] = m.config ? ojson(normalize_prefix(m.config->prefix)) : ojson(nullptr);
  j["requires_api_key"] = m.config ? !m.config->api_key.empty() : false;
  return j;
}

void PublicServer::set_inspector_enabled(bool enabled) { m_impl->inspector = enabled; }

bool PublicServer::inspector_enabled() const { return m_impl->inspector.load(); }

void PublicServer::set_provider(RemoteProvider provider) {
  std::lock_guard lock(m_impl->mutex);
  std::string id = provider.id;
  m_impl->providers[id] = std::move(provider);
}

bool PublicServer::remove_provider(std::string_view id) {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->providers.find(id);
  if (it == m_impl->providers.end()) return false;
  m_impl->providers.erase(it);
  return true;
}

void PublicServer::set_selection(std::vector<ServedModel> selection) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->selection = std::move(selection);
}

}  // namespace qc::core_process

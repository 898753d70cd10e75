#include "core/telemetry/error_report_client.h"

#include "core/telemetry/deployment.h"

#include "utils/http_client.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#ifndef QC_RELEASE_ID
#define QC_RELEASE_ID "0000000000000000000000000000000000000000"
#endif

namespace qc::telemetry {

namespace {

// Set on the sender thread: what it logs (a failed send, say) must not come back as a report.
thread_local bool t_on_sender_thread = false;

std::string rfc3339(std::chrono::system_clock::time_point when) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t const secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

double epoch_seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string event_id() {
  std::string id = utils::uuid_v4();
  std::erase(id, '-');
  return id;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_key_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::mutex g_process_mutex;
std::shared_ptr<ErrorReportClient> g_process_client;  // guarded by g_process_mutex

}  // namespace

std::string_view release_identifier() { return QC_RELEASE_ID; }

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

tl::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  std::size_t const scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return tl::make_unexpected("the error-report endpoint has no scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http")
    return tl::make_unexpected("the error-report endpoint must use https or http");
  std::string_view rest = text.substr(scheme_end + 3);
  std::size_t const at = rest.find('@');
  std::size_t const slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return tl::make_unexpected("the error-report endpoint has no public key");
  std::string_view key = rest.substr(0, at);
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);  // a legacy secret part
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char))
    return tl::make_unexpected("the error-report endpoint's public key is not valid");
  dsn.public_key = std::string(key);
  rest.remove_prefix(at + 1);
  std::size_t const host_end = rest.find('/');
  if (host_end == std::string_view::npos || host_end == 0)
    return tl::make_unexpected("the error-report endpoint has no host or project");
  dsn.host = std::string(rest.substr(0, host_end));
  for (char c : dsn.host)
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ')
      return tl::make_unexpected("the error-report endpoint's host is not valid");
  std::string_view path = rest.substr(host_end);  // "/.../<project>"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t const last = path.rfind('/');
  std::string_view const project = path.substr(last + 1);
  if (!is_digits(project)) return tl::make_unexpected("the error-report endpoint's project id is not a number");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

tl::expected<std::shared_ptr<ErrorReportClient>, std::string> ErrorReportClient::create(ErrorReportOptions options) {
  auto dsn = parse_dsn(options.dsn);
  if (!dsn) return tl::make_unexpected(std::move(dsn).error());
  if (options.server_name.empty()) options.server_name = host_name();
  if (!options.clock) options.clock = &utils::real_clock();
  std::shared_ptr<ErrorReportClient> client(new ErrorReportClient(std::move(options), std::move(*dsn)));
  http::ClientOptions http_options;
  http_options.timeouts.total = std::chrono::duration_cast<http::Duration>(kSendTimeout);
  auto http = http::Client::create(*client->m_engine, std::move(http_options));
  if (!http) return tl::make_unexpected("the error-report transport cannot be built: " + http.error().message);
  client->m_http = std::make_unique<http::Client>(std::move(*http));
  client->m_sender = std::thread([raw = client.get()] { raw->run_sender(); });
  return client;
}

ErrorReportClient::ErrorReportClient(ErrorReportOptions options, Dsn dsn)
    : m_options(std::move(options)), m_dsn(std::move(dsn)), m_engine(std::make_unique<http::Engine>()) {}

ErrorReportClient::~ErrorReportClient() {
  {
    std::lock_guard const lock(m_queue_mutex);
    m_stopping = true;
  }
  m_stop.request_stop();
  m_queue_changed.notify_all();
  if (m_sender.joinable()) m_sender.join();
  m_http.reset();
  m_engine.reset();
}

std::optional<std::string> ErrorReportClient::capture_event(nlohmann::json event) {
  if (t_on_sender_thread || !event.is_object()) return std::nullopt;
  auto const now = m_options.clock->system_now();
  if (!event.contains("event_id")) event["event_id"] = event_id();
  if (!event.contains("timestamp")) event["timestamp"] = rfc3339(now);
  if (!event.contains("level")) event["level"] = "error";
  event["platform"] = "native";
  if (!m_options.release.empty()) event["release"] = m_options.release;
  if (!m_options.environment.empty()) event["environment"] = m_options.environment;
  if (!m_options.server_name.empty() && !event.contains("server_name")) event["server_name"] = m_options.server_name;
  {
    std::lock_guard const lock(m_scope_mutex);
    if (!m_tags.empty()) {
      nlohmann::json tags = nlohmann::json::object();
      for (auto const& [k, v] : m_tags) tags[k] = v;
      if (auto own = event.find("tags"); own != event.end() && own->is_object()) tags.update(*own);
      event["tags"] = std::move(tags);
    }
    if (m_user_id && !event.contains("user")) event["user"] = {{"id", *m_user_id}};
    if (!m_breadcrumbs.empty()) {
      nlohmann::json values = nlohmann::json::array();
      for (auto const& b : m_breadcrumbs) values.push_back(b);
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
  }
  if (m_options.before_send) {
    auto kept = m_options.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  std::string id = event.value("event_id", std::string());
  std::string body = envelope(id, event);
  {
    std::lock_guard const lock(m_queue_mutex);
    if (m_stopping) return std::nullopt;
    if (m_queue.size() >= kMaxQueuedEnvelopes) {
      ++m_failed;
      return std::nullopt;
    }
    m_queue.push_back(std::move(body));
  }
  m_queue_changed.notify_all();
  return id;
}

std::optional<std::string> ErrorReportClient::capture_fatal(std::string_view type, std::string_view message) {
  nlohmann::json event = nlohmann::json::object();
  event["level"] = "fatal";
  event["exception"] = {
      {"values", nlohmann::json::array({{{"type", std::string(type)}, {"value", std::string(message)}}})}};
  return capture_event(std::move(event));
}

void ErrorReportClient::add_breadcrumb(nlohmann::json breadcrumb) {
  if (t_on_sender_thread || !breadcrumb.is_object()) return;
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = epoch_seconds(m_options.clock->system_now());
  if (m_options.before_breadcrumb) {
    auto kept = m_options.before_breadcrumb(std::move(breadcrumb));
    if (!kept) return;
    breadcrumb = std::move(*kept);
  }
  if (m_options.max_breadcrumbs == 0) return;
  std::lock_guard const lock(m_scope_mutex);
  m_breadcrumbs.push_back(std::move(breadcrumb));
  while (m_breadcrumbs.size() > m_options.max_breadcrumbs) m_breadcrumbs.pop_front();
}

void ErrorReportClient::set_tag(std::string_view key, std::string_view value) {
  std::lock_guard const lock(m_scope_mutex);
  m_tags[std::string(key)] = std::string(value);
}

void ErrorReportClient::set_user_id(std::string_view id) {
  std::lock_guard const lock(m_scope_mutex);
  m_user_id = std::string(id);
}

bool ErrorReportClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_queue_mutex);
  return m_queue_changed.wait_for(lock, limit, [this] { return m_queue.empty() && !m_sending; });
}

std::uint64_t ErrorReportClient::sent_count() const {
  std::lock_guard const lock(m_queue_mutex);
  return m_sent;
}

std::uint64_t ErrorReportClient::failed_count() const {
  std::lock_guard const lock(m_queue_mutex);
  return m_failed;
}

std::string ErrorReportClient::envelope(std::string const& id, nlohmann::json const& event) const {
  std::string const payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", id}, {"dsn", m_dsn.text}, {"sent_at", rfc3339(m_options.clock->system_now())}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

void ErrorReportClient::run_sender() {
  t_on_sender_thread = true;
  std::string const url = m_dsn.envelope_url();
  std::string const auth = m_dsn.auth_header(m_options.client_name);
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(m_queue_mutex);
      m_queue_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      body = std::move(m_queue.front());
      m_queue.pop_front();
      m_sending = true;
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = url;
    request.headers = {{"X-Sentry-Auth", auth}, {"Content-Type", "application/x-sentry-envelope"}};
    request.body = std::move(body);
    auto const result = m_http->perform(std::move(request), {}, m_stop.get_token());
    bool const ok = result && result->status >= 200 && result->status < 300;
    {
      std::lock_guard const lock(m_queue_mutex);
      m_sending = false;
      ++(ok ? m_sent : m_failed);
    }
    m_queue_changed.notify_all();
  }
}

void LogReportHooks::capture_error(std::string_view target, std::string_view message) {
  nlohmann::json event = nlohmann::json::object();
  event["level"] = "error";
  event["logger"] = std::string(target);
  event["message"] = std::string(message);
  m_client->capture_event(std::move(event));
}

void LogReportHooks::add_breadcrumb(std::string_view target, log::Level level, std::string_view message) {
  nlohmann::json crumb = nlohmann::json::object();
  crumb["type"] = "default";
  crumb["category"] = std::string(target);
  crumb["level"] = level == log::Level::Warn ? "warning" : "info";
  crumb["message"] = std::string(message);
  m_client->add_breadcrumb(std::move(crumb));
}

bool start_process_error_reporting(ErrorReportingStart const& start) {
  std::lock_guard const lock(g_process_mutex);
  if (g_process_client) return false;
  Telemetry& telemetry = process_telemetry();
  // The hooks live as long as the client, that is, as long as the process.
  static EventHooks hooks(telemetry, utils::real_clock());
  ErrorReportOptions options;
  options.dsn = configured_error_report_dsn(start.settings);
  options.release = start.release;
  options.environment = start.environment;
  options.before_send = [](nlohmann::json e) { return hooks.before_send(std::move(e)); };
  options.before_breadcrumb = [](nlohmann::json b) { return hooks.before_breadcrumb(std::move(b)); };
  auto client = ErrorReportClient::create(std::move(options));
  if (!client) {
    // Logging is not set up this early; standard error is all there is. The endpoint itself is
    // not repeated.
    std::fprintf(stderr, "error reporting not started: %s\n", client.error().c_str());
    return false;
  }
  g_process_client = *client;
  telemetry.bind_scope(g_process_client);
  telemetry.mark_client_started();
  log::set_report_hooks(std::make_shared<LogReportHooks>(g_process_client));
  return true;
}

std::shared_ptr<ErrorReportClient> process_error_report_client() {
  std::lock_guard const lock(g_process_mutex);
  return g_process_client;
}

void capture_process_fatal(std::string_view message, std::chrono::milliseconds limit) {
  std::shared_ptr<ErrorReportClient> client = process_error_report_client();
  if (!client) return;
  if (client->capture_fatal("panic", message)) (void)client->flush(limit);
}

}  // namespace qc::telemetry

#pragma once

// The error-report client: builds the service's event payloads from error log records and fatal
// errors, keeps the scope (tags, user, the last 50 breadcrumbs), runs the hooks of hooks.h on the
// capturing thread and sends what they keep as envelopes to the configured endpoint, one POST per
// event, from a sender thread of its own (the capturing thread never waits for the network).
//
// Protocol: https://develop.sentry.dev/sdk/envelopes/ and https://develop.sentry.dev/sdk/event-payloads/
//   1. The endpoint (DSN) <scheme>://<public key>@<host>[:<port>][/<path>]/<project id> gives the
//      envelope address <scheme>://<host>[:<port>][/<path>]/api/<project id>/envelope/.
//   2. Each event travels as one envelope: a header line {event_id, dsn, sent_at}, an item header
//      line {type: "event", length, content_type}, and the event's JSON, each ended by "\n".
//   3. The request carries "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=<client>,
//      sentry_key=<public key>" and Content-Type "application/x-sentry-envelope".
//   FIXME: rate-limit answers (429, X-Sentry-Rate-Limits) are not honoured; a refused envelope is
//   dropped like any other failed send.
//
// Where the endpoint comes from: the built-in value, or "error_report_dsn" in the deployment
// settings (deployment.h).

#include "core/app/commands.h"
#include "core/telemetry/hooks.h"
#include "core/telemetry/telemetry.h"

#include "utils/clock.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qc::http {
class Engine;
class Client;
}  // namespace qc::http

namespace qc::telemetry {

// The shipped endpoint. The real service's address is a deployment setting (see deployment.h);
// this default names a reserved domain, so nothing leaves the machine until one is configured.
inline constexpr std::string_view kBuiltinErrorReportDsn =
    "https://00000000000000000000000000000000@errors.quorix-chat.invalid/1";
inline constexpr std::size_t kMaxBreadcrumbs = 50;
inline constexpr std::size_t kMaxQueuedEnvelopes = 64;
inline constexpr std::chrono::seconds kSendTimeout{30};

// The source revision the build was made from (40 lower-case hex digits).
[[nodiscard]] std::string_view release_identifier();

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string host;        // with ":<port>" when one was given
  std::string path;        // "" or "/<prefix>"
  std::string project_id;  // decimal digits
  std::string text;        // as given

  [[nodiscard]] std::string envelope_url() const;
  [[nodiscard]] std::string auth_header(std::string_view client) const;
};

// Reads a DSN. The error never repeats the text.
[[nodiscard]] tl::expected<Dsn, std::string> parse_dsn(std::string_view text);

using Hook = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

struct ErrorReportOptions {
  std::string dsn{kBuiltinErrorReportDsn};
  std::string release;
  std::string environment = "production";
  std::size_t max_breadcrumbs = kMaxBreadcrumbs;
  Hook before_send;
  Hook before_breadcrumb;
  // The machine's name in events (the event hook removes it again); empty: the host name.
  std::string server_name;
  std::string client_name = "quorix-chat";
  // Wall-clock stamps of events and breadcrumbs; not owned.
  utils::Clock* clock = &utils::real_clock();
};

class ErrorReportClient final : public ReportScope {
 public:
  [[nodiscard]] static tl::expected<std::shared_ptr<ErrorReportClient>, std::string> create(ErrorReportOptions options);
  // Stops the sender thread; envelopes not yet sent are dropped.
  ~ErrorReportClient() override;
  ErrorReportClient(ErrorReportClient const&) = delete;
  ErrorReportClient& operator=(ErrorReportClient const&) = delete;

  // Fills in the client's and the scope's fields, runs the event hook and queues what it keeps.
  // Answers the event id when the event was queued.
  std::optional<std::string> capture_event(nlohmann::json event);
  // A fatal error: an event of level "fatal" with one exception of this type and value.
  std::optional<std::string> capture_fatal(std::string_view type, std::string_view message);
  // Runs the breadcrumb hook and keeps what it keeps (the oldest goes beyond the limit).
  void add_breadcrumb(nlohmann::json breadcrumb);

  void set_tag(std::string_view key, std::string_view value) override;
  void set_user_id(std::string_view id) override;

  // Waits until every queued envelope was sent (or failed), at most `limit`. False on the limit.
  bool flush(std::chrono::milliseconds limit);

  // Envelopes the service accepted, and sends that failed, since the start.
  [[nodiscard]] std::uint64_t sent_count() const;
  [[nodiscard]] std::uint64_t failed_count() const;

 private:
  ErrorReportClient(ErrorReportOptions options, Dsn dsn);
  void run_sender();
  [[nodiscard]] std::string envelope(std::string const& event_id, nlohmann::json const& event) const;

  ErrorReportOptions m_options;
  Dsn m_dsn;
  std::unique_ptr<http::Engine> m_engine;
  std::unique_ptr<http::Client> m_http;

  mutable std::mutex m_scope_mutex;
  std::map<std::string, std::string> m_tags;  // guarded by m_scope_mutex
  std::optional<std::string> m_user_id;       // guarded by m_scope_mutex
  std::deque<nlohmann::json> m_breadcrumbs;   // guarded by m_scope_mutex

  mutable std::mutex m_queue_mutex;
  std::condition_variable m_queue_changed;
  std::deque<std::string> m_queue;  // guarded by m_queue_mutex
  bool m_sending = false;           // guarded by m_queue_mutex
  bool m_stopping = false;          // guarded by m_queue_mutex
  std::uint64_t m_sent = 0;         // guarded by m_queue_mutex
  std::uint64_t m_failed = 0;       // guarded by m_queue_mutex
  std::stop_source m_stop;          // ends a send in flight when the client goes
  std::thread m_sender;
};

// The error-report bridge of the logger: an ERROR record becomes an event (its message, the
// record's target as logger); WARN and INFO records become breadcrumbs (category: the target).
class LogReportHooks final : public log::ReportHooks {
 public:
  explicit LogReportHooks(std::shared_ptr<ErrorReportClient> client) : m_client(std::move(client)) {}
  void capture_error(std::string_view target, std::string_view message) override;
  void add_breadcrumb(std::string_view target, log::Level level, std::string_view message) override;

 private:
  std::shared_ptr<ErrorReportClient> m_client;
};

// --- the program entry's start ----------------------------------------------------------------

struct ErrorReportingStart {
  // Where the deployment settings are found (beside settings.json).
  app::SettingsContext settings;
  std::string release{release_identifier()};
  std::string environment = "production";
};

// Starts the process's error-report client with the configured endpoint, binds it to the
// process's telemetry (its scope; the client-started flag) and installs it as the logger's
// report hooks. The client lives until the process ends. Answers false, starting nothing, when
// the configured endpoint is not a valid DSN. A second call answers false and changes nothing.
bool start_process_error_reporting(ErrorReportingStart const& start);

// The process's client, once started.
[[nodiscard]] std::shared_ptr<ErrorReportClient> process_error_report_client();

// The client's capture hook for a fatal error of the process: queues it as an event of level
// "fatal" and waits, at most `limit`, until it was sent, since the process ends right after.
// Does nothing before the client was started.
void capture_process_fatal(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qc::telemetry

// The error-report client against a loopback sink: what leaves the machine, and what it carries.

#include "core/telemetry/error_report_client.h"
#include "core/telemetry/hooks.h"
#include "core/telemetry/telemetry.h"
#include "utils/listen_options.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdlib.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qc::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Received {
  std::string target;
  std::string auth;
  std::string content_type;
  std::string body;
};

// Stands in for the error-report service: records every envelope it is sent.
class Sink {
 public:
  Sink() {
    m_server.set_exception_handler(
        [](httplib::Request const&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
    m_server.Post(R"(/api/(\d+)/envelope/)", [this](httplib::Request const& req, httplib::Response& res) {
      std::lock_guard const lock(m_mutex);
      m_received.push_back(
          {req.target, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
      res.set_content("{}", "application/json");
    });
    m_server.set_socket_options(qc::utils::set_exclusive_listen_options);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    m_server.stop();
    m_thread.join();
  }
  [[nodiscard]] std::string dsn() const {
    return fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", m_port);
  }
  [[nodiscard]] std::vector<Received> received() {
    std::lock_guard const lock(m_mutex);
    return m_received;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Received> m_received;
};

// The event line of an envelope: header, item header, payload.
json envelope_event(std::string const& body) {
  std::istringstream in(body);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  EXPECT_EQ(json::parse(item)["type"], "event");
  EXPECT_EQ(json::parse(item)["length"], payload.size());
  return json::parse(payload);
}

struct ReportingFixture : ::testing::Test {
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::ofstream(dir / "app.log")
        << "[2025-01-01][00:00:00][app_lib::core::setup][INFO] data folder /home/alice/data\n"
        << "[2025-01-01][00:00:01][app_lib::core::http][WARN] GET https://bob:hunter2@example.com/x?api_key=k1\n";
    hooks = std::make_unique<EventHooks>(telemetry, clock, [this] { return std::optional<fs::path>(dir / "app.log"); });
    ErrorReportOptions options;
    options.dsn = sink.dsn();
    options.release = "0123456789abcdef0123456789abcdef01234567";
    options.server_name = "alice-laptop";
    options.clock = &clock;
    options.before_send = [this](json e) { return hooks->before_send(std::move(e)); };
    options.before_breadcrumb = [this](json b) { return hooks->before_breadcrumb(std::move(b)); };
    auto created = ErrorReportClient::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    client = *created;
    telemetry.bind_scope(client);
  }
  void TearDown() override {
    client.reset();
    fs::remove_all(dir);
  }

  Sink sink;
  fs::path dir;
  Telemetry telemetry;
  utils::FakeClock clock;
  std::unique_ptr<EventHooks> hooks;
  std::shared_ptr<ErrorReportClient> client;
};

TEST_F(ReportingFixture, NothingLeavesWhileConsentIsOff) {
  telemetry.set_telemetry_consent(false);
  LogReportHooks bridge(client);
  bridge.add_breadcrumb("app_lib::core::app", log::Level::Warn, "slow start");
  bridge.capture_error("app_lib::core::app", "model crashed");
  EXPECT_FALSE(client->capture_fatal("panic", "boom").has_value());
  ASSERT_TRUE(client->flush(60s));
  EXPECT_TRUE(sink.received().empty());
  EXPECT_EQ(client->sent_count(), 0u);

  // Consent back on: the breadcrumb dropped while it was off stays dropped.
  telemetry.set_telemetry_consent(true);
  bridge.capture_error("app_lib::core::app", "model crashed");
  ASSERT_TRUE(client->flush(60s));
  auto const got = sink.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(envelope_event(got[0].body).contains("breadcrumbs"));
}

TEST_F(ReportingFixture, SinkReceivesAScrubbedReportWithTheLogTail) {
  telemetry.set_telemetry_user("u-7");
  telemetry.set_telemetry_context({{"channel", "beta"}});
  LogReportHooks bridge(client);
  bridge.add_breadcrumb("app_lib::core::downloads", log::Level::Info, "saved to /home/alice/models/a.gguf");
  bridge.capture_error("app_lib::core::server", "token hf_abcDEF123 refused for /home/alice");
  ASSERT_TRUE(client->flush(60s));
  auto const got = sink.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/7/envelope/");
  EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
  EXPECT_NE(got[0].auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);

  json const event = envelope_event(got[0].body);
  EXPECT_EQ(event["message"], "token <redacted> refused for /home/<redacted>");
  EXPECT_EQ(event["logger"], "app_lib::core::server");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_EQ(event["user"], (json{{"id", "u-7"}}));
  EXPECT_EQ(event["tags"]["channel"], "beta");
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "saved to /home/<redacted>/models/a.gguf");
  EXPECT_EQ(
      event["extra"][kLogTailKey],
      "[2025-01-01][00:00:00][app_lib::core::setup][INFO] data folder /home/<redacted>/data\n"
      "[2025-01-01][00:00:01][app_lib::core::http][WARN] GET https://<redacted>@example.com/x?api_key=<redacted>\n");
  // Neither the raw body nor any header carries the secrets.
  EXPECT_EQ(got[0].body.find("alice"), std::string::npos);
  EXPECT_EQ(got[0].body.find("hunter2"), std::string::npos);
  EXPECT_EQ(got[0].body.find("hf_abc"), std::string::npos);

  // The same error again within the minute is not sent a second time.
  bridge.capture_error("app_lib::core::server", "token hf_abcDEF123 refused for /home/alice");
  ASSERT_TRUE(client->flush(60s));
  EXPECT_EQ(sink.received().size(), 1u);
}

}  // namespace
}  // namespace qc::telemetry

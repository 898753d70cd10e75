// A fatal error reaches the error-report client's capture hook and is sent before the process
// ends, whether logging is set up yet or not: the program's own hook chain against a loopback sink
// standing in for the error-report service.

#include "core/telemetry/deployment.h"
#include "core/telemetry/error_report_client.h"
#include "main/entry.h"
#include "platform/known_folders/environment.h"
#include "utils/file.h"
#include "utils/listen_options.h"
#include "utils/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qc::entry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stands in for the error-report service: keeps the event of every envelope.
class Sink {
 public:
  Sink() {
    m_server.Post(R"(/api/(\d+)/envelope/)", [this](httplib::Request const& req, httplib::Response& res) {
      std::istringstream in(req.body);
      std::string header, item, payload;
      std::getline(in, header);
      std::getline(in, item);
      std::getline(in, payload);
      std::lock_guard const lock(m_mutex);
      m_events.push_back(json::parse(payload, nullptr, false));
      res.set_content("{}", "application/json");
    });
    m_server.set_socket_options(utils::set_exclusive_listen_options);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    m_server.stop();
    m_thread.join();
  }
  [[nodiscard]] std::string dsn() const {
    return fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/3", m_port);
  }
  [[nodiscard]] std::vector<json> fatal_events() {
    std::lock_guard const lock(m_mutex);
    std::vector<json> fatal;
    for (json const& e : m_events)
      if (e.is_object() && e.value("level", "") == "fatal") fatal.push_back(e);
    return fatal;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<json> m_events;
};

struct FatalCaptureTest : ::testing::TestWithParam<bool> {};

// The child (forked, so that the sink in this process receives what it sends) starts the client
// as the program does, installs the hook with the client's capture, and fails.
TEST_P(FatalCaptureTest, TheFatalErrorReachesTheSinkBeforeTheProcessEnds) {
  bool const with_logging = GetParam();
  GTEST_FLAG_SET(death_test_style, "fast");
  Sink sink;
  std::string pattern = (std::filesystem::temp_directory_path() / "qc-fatal-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path const dir = pattern;
  platform::FakeEnvironment env;
  env.set("HOME", dir.string()).set("QUORIX_CHAT_PROFILE_DIR", (dir / "profile").string());
  telemetry::ErrorReportingStart start;
  start.settings.environment = &env;
  auto const deployment = telemetry::deployment_settings_path(start.settings);
  ASSERT_TRUE(deployment);
  std::filesystem::create_directories(deployment->parent_path());
  ASSERT_TRUE(utils::replace_file(*deployment, json{{"error_report_dsn", sink.dsn()}}.dump()));

  EXPECT_DEATH(
      {
        if (!start_error_reporting("production", [&] { return telemetry::start_process_error_reporting(start); }))
          std::_Exit(3);
        install_fatal_error_hook([](std::string_view text) { telemetry::capture_process_fatal(text, 60s); });
        if (with_logging) {
          auto config = log::app_logger_config(dir / "data");
          config.stdout_output = false;
          log::install(config);
        }
        fatal_error("the store is gone");
      },
      "the store is gone");

  auto const fatal = sink.fatal_events();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0]["exception"]["values"][0]["value"], "the store is gone");
  EXPECT_EQ(fatal[0]["exception"]["values"][0]["type"], "panic");
  std::string const log = utils::read_file(dir / "data" / "logs" / "app.log").value_or("");
  if (with_logging)
    EXPECT_NE(log.find("[Quorix_Chat][ERROR] Application panic: the store is gone"), std::string::npos) << log;
  else
    EXPECT_EQ(log, "") << "nothing is logged before logging is set up";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterLogging, FatalCaptureTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "AfterLogging" : "BeforeLogging"; });

}  // namespace
}  // namespace qc::entry

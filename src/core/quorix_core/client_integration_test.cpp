// core_request against the real core process, whose test scenario answers chosen routes with
// chosen statuses and bodies, or never.

#include "core/quorix_core/client.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/supervisor.h"
#include "testing/core-contract/harness.h"
#include "utils/text.h"

#include <gtest/gtest.h>

namespace qc::quorix_core {
namespace {

using core_contract::Core;
using core_contract::TempDir;
using namespace std::chrono_literals;

// Runs control requests against a live core process whose GET answers are scripted, and checks the
// JSON value or CoreError that comes back. Each route describes one scripted answer; start hands
// the list to a new core, waits until it is ready and builds a client from its port and token.
// Tests must call start first, since the core and the client do not exist before it.
Json route(std::string path, int status, std::string body, std::string content_type = "application/json") {
  return {{"method", "GET"},
          {"path", std::move(path)},
          {"status", status},
          {"body", std::move(body)},
          {"content_type", std::move(content_type)}};
}

class ControlClientTest : public ::testing::Test {
 protected:
  // Returns void because the fatal assertions inside need it.
  void start(Json routes) {
    Json scenario = {{"routes", std::move(routes)}};
    m_core = std::make_unique<Core>(m_tmp.path(), core_contract::with_scenario(scenario.dump()));
    ASSERT_TRUE(m_core->wait_ready()) << core_contract::read_text(m_core->stderr_path());
    auto http = make_control_http_client(m_engine);
    ASSERT_TRUE(http);
    m_client = std::make_unique<ControlClient>(
        ControlClient{"http://127.0.0.1:" + std::to_string(m_core->port()), m_core->token(), 15s, std::move(*http)});
  }

  TempDir m_tmp;
  // Declared before the client, so it is destroyed after the client that was created from it.
  http::Engine m_engine;
  std::unique_ptr<Core> m_core;
  std::unique_ptr<ControlClient> m_client;
};

TEST_F(ControlClientTest, AnswersBecomeValuesOrCoreErrors) {
  // Each added paragraph is 8 code points but 9 bytes, so the two counts part: 38 + 85 * 9 = 803
  // bytes, yet 718 code points. The 500 code point excerpt takes 558 bytes, which a cut by bytes
  // would miss.
  std::string page = "<!doctype html><title>Not here</title>";
  while (page.size() < 800) page += "<p>ü</p>";
  start(Json::array({
      route("/no-content", 204, ""),
      route("/blank", 200, " \n "),
      route("/words", 200, "plain words", "text/plain"),
      route("/page", 404, page, "text/html"),
      route("/busy", 409, R"({"error":{"code":"MANAGED_OPERATION_CONFLICT","message":"Busy."}})"),
      route("/half", 409, R"({"error":{"code":"X"}})"),
  }));
  EXPECT_EQ(*core_request(*m_client, "GET", "/no-content", std::nullopt, 15s), Json(nullptr));
  EXPECT_EQ(*core_request(*m_client, "GET", "/blank", std::nullopt, 15s), Json(nullptr));

  // The content type only selects the charset; a 2xx body is parsed as JSON even when it is
  // declared text/plain.
  auto words = core_request(*m_client, "GET", "/words", std::nullopt, 15s);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message, "The core's response was not JSON");

  auto html = core_request(*m_client, "GET", "/page", std::nullopt, 15s);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, "HTTP_404");
  EXPECT_EQ(html.error().message, "The core answered 404 Not Found.");
  EXPECT_EQ(html.error().details, std::string(utils::cut_code_points(page, 500)));

  // Lower case works only through core_control_request, which upper-cases the method first;
  // core_request would refuse "get" as an invalid argument.
  auto busy = core_control_request(*m_client, "get", "/busy", std::nullopt);
  ASSERT_FALSE(busy);
  // Comparing the whole dump also shows that absent details are left out instead of written as
  // null.
  EXPECT_EQ(to_json(busy.error()).dump(), R"({"code":"MANAGED_OPERATION_CONFLICT","message":"Busy."})");

  // An envelope without a message is not accepted in part: its code "X" is dropped for the
  // status-based one.
  auto half = core_request(*m_client, "GET", "/half", std::nullopt, 15s);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().code, "HTTP_409");

  // The real routes answer with the token, and refuse without it.
  auto health = fetch_health(*m_client);
  ASSERT_TRUE(health) << display(health.error());
  EXPECT_EQ(health->instance_id, m_core->instance_id());
  ControlClient wrong{m_client->base_url, "not-the-token", 15s, m_client->http};
  auto refused = core_request(wrong, "GET", "/health", std::nullopt, 15s);
  ASSERT_FALSE(refused);
  // A refusal is still an HTTP answer, so it must not look like a core that could not be reached.
  EXPECT_NE(refused.error().code, "CORE_UNREACHABLE");
}

TEST_F(ControlClientTest, ATimeOutIsMarkedAndKeepsAnAttachmentWhoseCoreStillOwnsTheFolder) {
  Json hang = route("/slow", 200, "{}");
  hang["hang"] = true;
  start(Json::array({hang}));
  // The 300 ms bound the whole exchange, and the scripted route never completes it.
  auto slow = core_request(*m_client, "GET", "/slow", std::nullopt, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "CORE_UNREACHABLE");
  EXPECT_TRUE(slow.error().timed_out);
  // Three members are code, message and details, so timed_out stays out of the JSON.
  EXPECT_EQ(to_json(slow.error()).size(), 3u);

  SupervisorConfig config;
  config.data_folder = m_tmp.path();
  config.engine = std::make_shared<http::Engine>();
  CoreSupervisor sup(std::move(config));
  CoreAttachment attachment;
  attachment.instance_id = m_core->instance_id();
  attachment.pid = static_cast<std::uint32_t>(m_core->lock().value("pid", 0));
  // The three calls differ in one input at a time: a time-out with the running core's id keeps the
  // attachment, while clearing the time-out mark or changing the id drops it.
  EXPECT_TRUE(keep_attachment_after_error(sup, attachment, slow.error()));
  CoreError not_timed_out = slow.error();
  not_timed_out.timed_out = false;
  EXPECT_FALSE(keep_attachment_after_error(sup, attachment, not_timed_out));
  attachment.instance_id = "another";
  EXPECT_FALSE(keep_attachment_after_error(sup, attachment, slow.error()));
}

TEST_F(ControlClientTest, RecordAnswersThatGiveAKeyTwiceAreUnreadableOtherAnswersKeepTheLast) {
  std::string const twice = R"({"ok":true,"pid":5,"version":"v","instance_id":"i","protocol":2,"pid":6})";
  start(Json::array({
      route("/health", 200, twice),
      route("/snapshot", 200, R"({"instance_id":"i","cursor":"i:1","sessions":[{"port":1,"model_id":"m","port":2}]})"),
      route("/other", 200, twice),
  }));
  auto health = fetch_health(*m_client);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().code, codes::kUnreachable);
  EXPECT_EQ(health.error().message, "The core's health response was not readable");
  // The column is that of the second key's opening quote: 64 characters come before it.
  EXPECT_EQ(health.error().details, "duplicate key \"pid\" at line 1 column 65");

  auto snapshot = fetch_snapshot(*m_client);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, "The core snapshot was not readable.");
  // Repeats are found in nested objects too, here inside the first session.
  EXPECT_EQ(snapshot.error().details, "duplicate key \"port\" at line 1 column 72");

  // An answer passed on as a value reads as before: the last of the repeated members.
  auto other = core_request(*m_client, "GET", "/other", std::nullopt, 15s);
  ASSERT_TRUE(other) << display(other.error());
  EXPECT_EQ((*other)["pid"], 6);
  RepeatedKey repeated;
  // Passing the pointer adds the strict read that notes the repeated key; the value is still 6, as
  // without it.
  other = core_request(*m_client, "GET", "/other", std::nullopt, 15s, {}, &repeated);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["pid"], 6);
  EXPECT_EQ(repeated, "duplicate key \"pid\" at line 1 column 65");
}

}  // namespace
}  // namespace qc::quorix_core

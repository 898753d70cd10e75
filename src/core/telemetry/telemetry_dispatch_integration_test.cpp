// The telemetry commands through the real dispatcher of a headless host.

#include "core/telemetry/telemetry.h"
#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qc::telemetry {
namespace {

namespace fs = std::filesystem;

// Stores each state as dumped text, so the tests compare key order as well as values.
struct RecordingPush final : CoreTelemetryPush {
  void push_core_telemetry(nlohmann::ordered_json state) override {
    std::lock_guard const lock(mutex);
    pushed.push_back(state.dump());
  }
  std::vector<std::string> all() {
    std::lock_guard const lock(mutex);
    return pushed;
  }
  std::mutex mutex;
  std::vector<std::string> pushed;
};

struct TelemetryHost : ::testing::Test, harness::TempHost {
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();

  // The recorder is attached only after the host has started, so pushes made during the start are
  // not counted.
  void SetUp() override {
    ASSERT_EQ(start("qc-telemetry-host", [this](lib::HostOptions&) { env.unset("XDG_CONFIG_HOME"); }), "");
    process_telemetry().set_core_push(push);
  }
  // process_telemetry() outlives each test, so the recorder is detached and consent turned back on
  // for the next one. The user id and tags are not reset.
  void TearDown() override {
    process_telemetry().set_core_push(nullptr);
    process_telemetry().set_telemetry_consent(true);
    stop();
  }
};

TEST_F(TelemetryHost, CommandsSetTheStateAndPushIt) {
  EXPECT_EQ(call("set_telemetry_consent", {{"enabled", false}}).json(), nullptr);
  EXPECT_FALSE(process_telemetry().consent());
  EXPECT_EQ(call("set_telemetry_user", {{"id", ""}}).json(), nullptr);
  EXPECT_EQ(call("set_telemetry_user", {{"id", "install-1"}}).json(), nullptr);
  EXPECT_EQ(call("set_telemetry_context", {{"tags", {{"locale", "de"}}}}).json(), nullptr);
  EXPECT_EQ(call("set_telemetry_consent", {{"enabled", true}}).json(), nullptr);
  EXPECT_TRUE(process_telemetry().consent());

  auto const pushed = push->all();
  // Five commands ran, and the one with the empty id returned before its push.
  ASSERT_EQ(pushed.size(), 4u) << "the empty user id pushes nothing";
  // The null user id holds only if nothing earlier in this process has set one.
  EXPECT_EQ(pushed[0], R"({"enabled":false,"user_id":null,"tags":{}})");
  EXPECT_EQ(pushed[1], R"({"enabled":false,"user_id":"install-1","tags":{}})");
  EXPECT_EQ(pushed[2], R"({"enabled":false,"user_id":"install-1","tags":{"locale":"de"}})");
  // No error-report client runs in this host, so the core is never told it may report.
  EXPECT_EQ(pushed[3], R"({"enabled":false,"user_id":"install-1","tags":{"locale":"de"}})");
}

TEST_F(TelemetryHost, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string_view command;
    shell::Json args;
  };
  // Covers a text for a flag, a missing argument, a number as a tag's value and a number as an id.
  Case const cases[] = {
      {"set_telemetry_consent", {{"enabled", "no"}}},
      {"set_telemetry_consent", shell::Json::object()},
      {"set_telemetry_context", {{"tags", {{"n", 1}}}}},
      {"set_telemetry_user", {{"id", 5}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.args.dump());
    shell::Answer const a = call(std::string(c.command), c.args);
    EXPECT_TRUE(a.is_error());
  }
  // A setter that accepts its value also pushes, so an empty record shows that no refused command
  // got that far.
  EXPECT_TRUE(push->all().empty());
  EXPECT_TRUE(process_telemetry().consent());
}

}  // namespace
}  // namespace qc::telemetry

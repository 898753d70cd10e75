// The consent state, the push to the core, and the two error-report hooks.

#include "core/telemetry/hooks.h"
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace qc::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the states in the order they arrive. all() returns a copy made under the lock, so a test
// can go on using it after further pushes.
struct RecordingPush final : CoreTelemetryPush {
  void push_core_telemetry(nlohmann::ordered_json state) override {
    std::lock_guard const lock(mutex);
    pushed.push_back(std::move(state));
  }
  std::vector<nlohmann::ordered_json> all() {
    std::lock_guard const lock(mutex);
    return pushed;
  }
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> pushed;
};

// Tags are only added or overwritten here, so a tag set once stays visible after the context is
// cleared.
struct RecordingScope final : ReportScope {
  void set_tag(std::string_view key, std::string_view value) override { tags[std::string(key)] = std::string(value); }
  void set_user_id(std::string_view id) override { user = std::string(id); }
  std::map<std::string, std::string> tags;
  std::string user;
};

// The default logger is not one of the two update loggers, so the noise filter leaves these events
// alone unless a test names one.
json error_event(std::string message, std::string logger = "app_lib::core::app") {
  return json{{"level", "error"}, {"message", std::move(message)}, {"logger", std::move(logger)}};
}

// Follows one Telemetry object through its setters and checks both receivers: the push gets the
// whole state each time, the scope only the values given.
TEST(TelemetryStateTest, PushedStateFollowsConsentClientAndContext) {
  Telemetry t;
  auto push = std::make_shared<RecordingPush>();
  auto scope = std::make_shared<RecordingScope>();
  t.set_core_push(push);
  t.bind_scope(scope);
  EXPECT_TRUE(t.consent()) << "consent starts on";

  t.set_telemetry_consent(true);
  // No client running: the core may not report even with consent.
  ASSERT_EQ(push->all().size(), 1u);
  // ordered_json keeps insertion order, so comparing the dumped text also checks the order of the
  // keys.
  EXPECT_EQ(push->all()[0].dump(), R"({"enabled":false,"user_id":null,"tags":{}})");

  t.mark_client_started();
  t.set_telemetry_user("");  // nothing at all
  // Still one push: neither mark_client_started nor an empty user id sends the state.
  EXPECT_EQ(push->all().size(), 1u);
  EXPECT_EQ(scope->user, "");

  t.set_telemetry_user("u-42");
  t.set_telemetry_context({{"channel", "stable"}, {"gpu", "none"}});
  t.set_telemetry_context({});
  t.set_telemetry_consent(false);
  auto const pushed = push->all();
  // The five are consent on, the user, the tags, the cleared tags and consent off.
  ASSERT_EQ(pushed.size(), 5u);
  EXPECT_EQ(pushed[1].dump(), R"({"enabled":true,"user_id":"u-42","tags":{}})");
  EXPECT_EQ(pushed[2].dump(), R"({"enabled":true,"user_id":"u-42","tags":{"channel":"stable","gpu":"none"}})");
  // An empty map clears the pushed tags, while the scope keeps what it was given.
  EXPECT_EQ(pushed[3].dump(), R"({"enabled":true,"user_id":"u-42","tags":{}})");
  EXPECT_EQ(pushed[4].dump(), R"({"enabled":false,"user_id":"u-42","tags":{}})");
  EXPECT_EQ(scope->user, "u-42");
  EXPECT_EQ(scope->tags, (std::map<std::string, std::string>{{"channel", "stable"}, {"gpu", "none"}}));
  // The client is still marked as started; consent alone turns this off.
  EXPECT_FALSE(t.core_telemetry_enabled());
}

TEST(EventHooksTest, NothingPassesWhileConsentIsOff) {
  Telemetry t;
  utils::FakeClock clock;
  // Answering with no path keeps the log tail out, so the result does not depend on a log file on
  // the machine.
  EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
  json const crumb = {{"message", "opened /home/alice/x"}, {"data", {{"p", "/home/alice"}}}};

  EXPECT_TRUE(hooks.before_send(error_event("first")).has_value()) << "on at start";
  t.set_telemetry_consent(false);
  EXPECT_FALSE(hooks.before_send(error_event("second")).has_value());
  EXPECT_FALSE(hooks.before_breadcrumb(crumb).has_value());
  t.set_telemetry_consent(true);
  auto kept = hooks.before_breadcrumb(crumb);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["message"], "opened /home/<redacted>/x");
  EXPECT_EQ((*kept)["data"]["p"], "/home/<redacted>");
  // The consent check returns before admit is reached, so the earlier "second" left no entry and
  // this one counts as new although the clock has not moved.
  EXPECT_TRUE(hooks.before_send(error_event("second")).has_value()) << "a dropped event was never stored as seen";
}

TEST(EventHooksTest, RepeatsPassAgainOnlyAfterSixtySeconds) {
  Telemetry t;
  utils::FakeClock clock;
  EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
  EXPECT_TRUE(hooks.before_send(error_event("disk full")).has_value());
  clock.advance(59s);
  // At 59 s the entry is still inside the window. The refusal leaves its stored time at 0 s.
  EXPECT_FALSE(hooks.before_send(error_event("disk full")).has_value());
  // The level is part of what makes an event the same.
  json warning = error_event("disk full");
  warning["level"] = "warning";
  // The compared text now ends in "Warning" instead of "Error", which gives another hash.
  EXPECT_TRUE(hooks.before_send(warning).has_value());
  clock.advance(2s);  // 61 s after the first
  // 59 + 2 = 61 s since the stored time, so the entry has been erased. Had the refusal at 59 s
  // renewed it, only 2 s would have passed and this would fail.
  EXPECT_TRUE(hooks.before_send(error_event("disk full")).has_value());
}

// Covers both sides of the filter: a known phrase from an update logger is dropped, while the same
// phrase from another logger, or other text from an update logger, is sent.
TEST(EventHooksTest, UpdateCheckNetworkNoiseIsDroppedForUpdateLoggersOnly) {
  struct Case {
    std::string_view name;
    std::string logger;
    std::string message;
    bool sent;
  };
  std::vector<Case> const cases = {
      {"capitalised phrase, update check", std::string(kUpdateCheckLogger), "HTTP request failed: Connection Refused",
       false},
      {"update plugin", std::string(kUpdatePluginLogger), "error sending request for url", false},
      {"dns", std::string(kUpdateCheckLogger), "DNS error: no such host", false},
      {"other logger", "app_lib::core::app", "HTTP request failed: Connection Refused", true},
      {"update logger, other text", std::string(kUpdateCheckLogger), "Failed to parse update response", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Telemetry t;
    utils::FakeClock clock;
    // Each case needs its own hooks. The first and fourth have the same message and level, and the
    // logger is not part of the comparison, so shared hooks would drop the fourth as a repeat.
    EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
    EXPECT_EQ(hooks.before_send(error_event(c.message, c.logger)).has_value(), c.sent);
  }
}

TEST(EventHooksTest, LoadFailuresAreGroupedByTheirCode) {
  struct Case {
    std::string_view message;
    std::string_view code;
  };
  // The rejected codes are no brackets, empty brackets, lower case and hyphens. In the
  // "[quorix-core]" case the first pair stands before the marker and fails the character check, so
  // the valid [OOM] after it is not used.
  Case const cases[] = {
      {"Error in load command: [OOM] failed", "OOM"},
      {"Error in load command: no code", "UNCLASSIFIED"},
      {"Error in load command: []", "UNCLASSIFIED"},
      {"Error in load command: [oom]", "UNCLASSIFIED"},
      {"Error in load command: [out-of-memory]", "UNCLASSIFIED"},
      {"[quorix-core] Error in load command: [OOM]", "UNCLASSIFIED"},
      {"Error in load command: [GPU_LOST_2]", "GPU_LOST_2"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    Telemetry t;
    utils::FakeClock clock;
    EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
    auto sent = hooks.before_send(error_event(std::string(c.message)));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ((*sent)["fingerprint"], json::array({"model-load-failure", c.code}));
  }
  Telemetry t;
  utils::FakeClock clock;
  EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
  auto plain = hooks.before_send(error_event("load ok"));
  ASSERT_TRUE(plain.has_value());
  // Without the marker the field is not created at all, which leaves grouping to the service.
  EXPECT_FALSE(plain->contains("fingerprint"));
}

TEST(EventHooksTest, IdentifyingFieldsGoAndEveryTextIsRedacted) {
  Telemetry t;
  utils::FakeClock clock;
  EventHooks hooks(t, clock, [] { return std::optional<fs::path>(); });
  json event = error_event("failed at /home/alice/models?token=abc");
  event["logentry"] = {{"message", "Bearer sk-123 rejected"}};
  event["server_name"] = "alice-laptop";
  event["user"] = {{"id", "u-1"}, {"email", "a@example.com"}, {"username", "alice"}, {"ip_address", "10.0.0.2"}};
  // json::array is spelled out because nlohmann reads a braced list of key and value pairs as an
  // object, and both "values" and "frames" must be arrays to be visited.
  event["exception"] = {{"values", json::array({{{"type", "Fault"},
                                                 {"value", "open /Users/bob/x"},
                                                 {"stacktrace",
                                                  {{"frames", json::array({{{"filename", "/home/carol/a.cpp"},
                                                                            {"abs_path", "/home/carol/src/a.cpp"},
                                                                            {"vars", {{"secret", "v"}}}}})}}}}})}};
  // The key looks like a home path to show that keys are left alone, and 7, true and null show
  // that values other than strings come through unchanged.
  event["extra"] = {{"/home/keep-key",
                     {{"list", json::array({"https://user:pw@host/x", 7, true, nullptr})},
                      {"deep", {{"p", "C:\\Users\\dave\\AppData"}}}}}};
  auto sent = hooks.before_send(event);
  ASSERT_TRUE(sent.has_value());
  json const& e = *sent;
  EXPECT_FALSE(e.contains("server_name"));
  // Only the three identifying members are erased; the id stays so that reports can still be tied
  // to one user.
  EXPECT_EQ(e["user"], (json{{"id", "u-1"}}));
  EXPECT_EQ(e["message"], "failed at /home/<redacted>/models?token=<redacted>");
  EXPECT_EQ(e["logentry"]["message"], "Bearer <redacted> rejected");
  json const& ex = e["exception"]["values"][0];
  // The hook redacts an exception's value but not its type.
  EXPECT_EQ(ex["type"], "Fault");
  EXPECT_EQ(ex["value"], "open /Users/<redacted>/x");
  EXPECT_EQ(ex["stacktrace"]["frames"][0]["filename"], "/home/<redacted>/a.cpp");
  EXPECT_EQ(ex["stacktrace"]["frames"][0]["abs_path"], "/home/<redacted>/src/a.cpp");
  // The member stays as an empty object; it is not removed.
  EXPECT_EQ(ex["stacktrace"]["frames"][0]["vars"], json::object());
  // Keys stay as they are; texts are redacted at every depth.
  json const& kept = e["extra"]["/home/keep-key"];
  EXPECT_EQ(kept["list"], json::array({"https://<redacted>@host/x", 7, true, nullptr}));
  EXPECT_EQ(kept["deep"]["p"], "C:\\Users\\<redacted>\\AppData");
  EXPECT_FALSE(e["extra"].contains(kLogTailKey)) << "no log path recorded, no tail";
}

TEST(EventHooksTest, TheLogTailIsTheRedactedEndOfAppLog) {
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `pattern` holds the
  // real directory name afterwards.
  std::string pattern = (fs::temp_directory_path() / "qc-hooks-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path const dir = pattern;
  fs::path const log = dir / "app.log";

  Telemetry t;
  utils::FakeClock clock;
  // The lambda returns the path whether or not the file exists, so the last step below reaches the
  // failed open in read_file_tail.
  EventHooks hooks(t, clock, [&] { return std::optional<fs::path>(log); });

  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the hook reads it.
  std::ofstream(log) << "[2025-01-01][00:00:00][app][INFO] home is /home/alice\n";
  auto short_log = hooks.before_send(error_event("one"));
  ASSERT_TRUE(short_log.has_value());
  EXPECT_EQ((*short_log)["extra"][kLogTailKey], "[2025-01-01][00:00:00][app][INFO] home is /home/<redacted>\n");

  // A long log: only its last 51,200 bytes; the "é" cut in half at the start becomes U+FFFD.
  std::string body = std::string(60'000, 'a') + "\xC3\xA9" + std::string(kLogTailBytes - 1, 'b');
  // The body has 60,000 + 2 + 51,199 = 111,201 bytes, so the tail starts at 60,001, the second
  // byte of the "é".
  std::ofstream(log, std::ios::trunc | std::ios::binary) << body;
  // The clock stands still in this test, so each event needs a message of its own to avoid being
  // dropped as a repeat.
  auto long_log = hooks.before_send(error_event("two"));
  ASSERT_TRUE(long_log.has_value());
  std::string const tail = (*long_log)["extra"][kLogTailKey];
  // The limit counts bytes read from the file: the lone byte becomes three in UTF-8, so the
  // attached text has 51,202 bytes.
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(kLogTailBytes - 1, 'b'));

  fs::remove(log);
  auto no_file = hooks.before_send(error_event("three"));
  ASSERT_TRUE(no_file.has_value());
  // An unreadable log does not stop the event, and "extra" is not created when there is no tail to
  // put in it.
  EXPECT_FALSE(no_file->contains("extra"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qc::telemetry

/*
 * Checks that parse_scenario carries members of a full scenario into the struct and refuses texts
 * that do not fit. No environment variable is involved, since the text is passed in directly.
 */
#include "core-process/scenario.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

using json = nlohmann::json;

TEST(ScenarioTest, ReadsEveryKnob) {
  auto s = parse_scenario(R"({"version": "9.9", "protocol": 3, "owner_scope": null, "ready_delay_ms": 5,
      "exit_before_ready": 3, "detach": true, "refuse_shutdown": true, "keep_lock_on_exit": true,
      "expire_clients": true, "client_expiry_ms": 10, "heartbeat_interval_ms": 20, "html_404": true,
      "routes": [{"method": "get", "path": "/snapshot", "status": 503, "body": {"a": 1}, "times": 2}],
      "sse": {"crlf": true, "end_after_events": 4},
      "operations": [{"operation_id": "op"}], "host_step_actions": {"x": "completed"}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, "9.9");
  EXPECT_EQ(s->protocol, 3u);
  // A null scope counts as given, so the flag is set while the value stays empty.
  EXPECT_TRUE(s->scope_set);
  EXPECT_FALSE(s->owner_scope);
  EXPECT_EQ(s->exit_before_ready, 3);
  EXPECT_TRUE(s->detach && s->refuse_shutdown && s->keep_lock_on_exit && s->expire_clients && s->html_404);
  ASSERT_EQ(s->routes.size(), 1u);
  // The input had "get" and an object as body; the parser stores the method in upper case and the
  // body as compact JSON text.
  EXPECT_EQ(s->routes[0].method, "GET");
  EXPECT_EQ(s->routes[0].body, R"({"a":1})");
  EXPECT_EQ(s->routes[0].times, 2);
  EXPECT_TRUE(s->sse.style.crlf);
  EXPECT_EQ(s->sse.end_after_events, 4);
  EXPECT_EQ(s->host_step_actions.at("x"), "completed");
}

TEST(ScenarioTest, RefusesMalformedScenarios) {
  // Each text fails a different check: not an object, broken JSON, a number given as text, a route
  // without a path, an operation without an id, a non-object sse, a non-text outcome and an
  // unknown answer word.
  for (char const* text :
       {"[]", "{", R"({"protocol": "3"})", R"({"routes": [{"status": 1}]})", R"({"operations": [{}]})", R"({"sse": 1})",
        R"({"host_step_actions": {"x": 1}})", R"({"server_start_answer": "maybe"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_scenario(text));
  }
}

}  // namespace
}  // namespace qc::core_process

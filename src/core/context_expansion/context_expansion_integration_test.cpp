// The handshake over a running host's events: the responder is a page that answers through the
// shell's event plugin, as a front-end extension would.

#include "core/context_expansion/context_expansion.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <future>

namespace qc::context_expansion {
namespace {

using namespace std::chrono_literals;

struct ExpansionHost : ::testing::Test, harness::TempHost {
  void SetUp() override { ASSERT_EQ(start("qc-ctx-expansion"), ""); }
  void TearDown() override { stop(); }
};

TEST_F(ExpansionHost, APageAnswersTheLeaderAndItsFollowerUnderTheRequestsOwnName) {
  ShellEventPort events(host->app().events());
  std::promise<std::string> request_id;
  std::once_flag once;
  auto const watcher = host->app().events().listen_host(
      std::string(kRequestEvent), [&](std::string_view, std::optional<std::string_view>, shell::Json const& payload) {
        std::call_once(once, [&] { request_id.set_value(payload["request_id"].get<std::string>()); });
      });
  utils::FakeClock clock;
  ContextExpansionState state(clock, 2s);
  auto leader =
      std::async(std::launch::async, [&] { return state.request_context_expansion(events, "llamacpp", "m", "error"); });
  auto id = request_id.get_future();
  ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto follower =
      std::async(std::launch::async, [&] { return state.request_context_expansion(events, "llamacpp", "m", "error"); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));

  // The bare name reaches nobody; the request's own name reaches the leader.
  shell::Answer bare =
      call("plugin:event|emit", {{"event", "local_backend://auto_increase_ctx_done"}, {"payload", {{"ok", true}}}});
  ASSERT_FALSE(bare.is_error()) << bare.json().dump();
  shell::Answer own = call("plugin:event|emit", {{"event", std::string(kDoneEventPrefix) + id.get()},
                                                 {"payload", {{"ok", true}, {"new_ctx_len", 16384}}}});
  ASSERT_FALSE(own.is_error()) << own.json().dump();
  ExpansionOutcome const grown{true, 16384, std::nullopt};
  EXPECT_EQ(leader.get(), grown);
  EXPECT_EQ(follower.get(), grown);

  // Nobody answers the next run: it ends at the injected limit.
  auto unanswered =
      std::async(std::launch::async, [&] { return state.request_context_expansion(events, "llamacpp", "m", "error"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  EXPECT_EQ(unanswered.get(), failure("timeout_after_2s"));
  host->app().events().unlisten_host(watcher);
}

}  // namespace
}  // namespace qc::context_expansion

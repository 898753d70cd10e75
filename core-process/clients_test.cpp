/*
 * Walks two registrations through refresh, expiry, sweep and removal with made-up times, so the
 * test never sleeps.
 */
#include "core-process/clients.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

TEST(ClientRegistryTest, HeartbeatsKeepARegistrationAlive) {
  using namespace std::chrono_literals;
  ClientRegistry registry(1000ms);
  auto const t0 = ClientRegistry::Clock::time_point{} + 10s;
  auto const a = registry.add("a", 1u, t0);
  auto const b = registry.add("b", std::nullopt, t0);
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(registry.heartbeat(a.id, t0 + 900ms));
  // a was last seen 600 ms ago, b 1500 ms ago, against a limit of 1000 ms.
  EXPECT_EQ(registry.live_count(t0 + 1500ms), 1u);  // b expired, a was refreshed
  EXPECT_EQ(registry.live_count(t0 + 1500ms, a.id), 0u);
  EXPECT_FALSE(registry.heartbeat(b.id, t0 + 1500ms));
  EXPECT_FALSE(registry.heartbeat(b.id, t0 + 1501ms));  // and was dropped
  // b was dropped by its refused heartbeat, so the sweep reports a alone, silent for 2100 ms.
  EXPECT_EQ(registry.sweep(t0 + 3s), std::vector<std::string>{a.id});
  EXPECT_FALSE(registry.remove(a.id));
  EXPECT_FALSE(registry.heartbeat("unknown", t0));
}

}  // namespace
}  // namespace qc::core_process

#include "core/agent/policy/oneshot.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::agent::policy {
namespace {

TEST(OneShotTest, ValueDropAndStop) {
  {
    auto [tx, rx] = make_oneshot<int>();
    std::jthread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
    EXPECT_EQ(rx.wait({}), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.wait({}), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(rx.wait(stop.get_token()), std::nullopt);
    EXPECT_TRUE(tx.send(1)) << "a receiver that stopped waiting is ignored";
    EXPECT_FALSE(tx.send(2)) << "the sender is consumed";
  }
}

}  // namespace
}  // namespace qc::agent::policy

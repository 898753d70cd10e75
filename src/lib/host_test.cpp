/*
 * Checks two parts of the host's start: the plugin names that plugin_slots() yields, and the way
 * build_on_large_stack runs a context builder on a thread of its own and hands back its result or
 * its failure.
 */
#include "lib/host.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace qc::lib {
namespace {

// The vectors are compared element by element, so a moved, added or renamed slot fails as well as
// a missing one.
TEST(RunStepTest, PluginOrder) {
  std::vector<std::string_view> names;
  for (auto const& slot : plugin_slots()) names.push_back(slot.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"single-instance", "autostart", "window-state", "artifact-scheme",
                                                  "os", "opener", "http", "store", "shell", "notification", "llamacpp",
                                                  "llamacpp-upstream", "vector-db", "rag", "deep-link", "hardware",
                                                  "quorix-audio"}));
}

TEST(RunStepTest, ContextIsBuiltOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto const caller = pthread_self();
  auto built = build_on_large_stack([&]() -> tl::expected<AppContext, std::string> {
    // pthread_getattr_np fills attr for the running thread, so the size read is that of the thread
    // the builder runs on.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return builtin_app_context();
  });
  ASSERT_TRUE(built);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_EQ(built->windows.size(), 1u);
  EXPECT_EQ(built->windows[0].label, "main");
  EXPECT_EQ(built->windows[0].width, 1200);
  EXPECT_EQ(built->windows[0].min_height, 740);

  // The exception's what() text comes back as the error; leaving the thread's function uncaught,
  // it would end the process.
  auto failed =
      build_on_large_stack([]() -> tl::expected<AppContext, std::string> { throw std::runtime_error("bad"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad");
}

}  // namespace
}  // namespace qc::lib

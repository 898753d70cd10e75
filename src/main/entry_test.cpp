/*
 * Checks the entry helpers by their return values and the fatal hook by letting child processes
 * die. The environment and the client-started flag belong to the whole process, so one test
 * restores the variables it changes and another depends on the order of its checks.
 */
#include "main/entry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace qc::entry {
namespace {

TEST(ProxyExclusionTest, AppendsOrSetsTheLoopbackList) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    std::string_view result;
  };
  // A set value is kept in front even when it already names localhost, which then appears twice.
  // The bytes ff fe are not valid UTF-8, so that value is dropped and not extended.
  Case const cases[] = {
      {"unset", std::nullopt, "localhost,127.0.0.1,::1,0.0.0.0"},
      {"empty", "", "localhost,127.0.0.1,::1,0.0.0.0"},
      {"one corporate host", "proxy.corp", "proxy.corp,localhost,127.0.0.1,::1,0.0.0.0"},
      {"already localhost", "localhost", "localhost,localhost,127.0.0.1,::1,0.0.0.0"},
      {"not unicode", "\xff\xfe", "localhost,127.0.0.1,::1,0.0.0.0"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_loopback_exclusion(c.value), c.result);
  }
  // 9 + 9 + 3 + 7 characters for the four hosts, plus 3 commas, make 31.
  EXPECT_EQ(kProxyExclusion.size(), 31u);
}

TEST(ProxyExclusionTest, SetsBothVariablesEachByItsOwnValue) {
  char const* old_upper = std::getenv("NO_PROXY");
  char const* old_lower = std::getenv("no_proxy");
  // setenv may invalidate the pointers from getenv, so the texts are copied now. Later the
  // pointers only tell whether a variable was set.
  std::string const saved_upper = old_upper ? old_upper : "";
  std::string const saved_lower = old_lower ? old_lower : "";
  ::setenv("NO_PROXY", "corp", 1);
  ::unsetenv("no_proxy");
  apply_loopback_proxy_exclusion();
  EXPECT_STREQ(std::getenv("NO_PROXY"), "corp,localhost,127.0.0.1,::1,0.0.0.0");
  EXPECT_STREQ(std::getenv("no_proxy"), "localhost,127.0.0.1,::1,0.0.0.0");
  old_upper ? ::setenv("NO_PROXY", saved_upper.c_str(), 1) : ::unsetenv("NO_PROXY");
  old_lower ? ::setenv("no_proxy", saved_lower.c_str(), 1) : ::unsetenv("no_proxy");
}

TEST(PanicTextTest, PayloadAndLocation) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("disk full: 3 bytes left"))),
            "disk full: 3 bytes left");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("text"))), "text");
  // An int matches none of the typed handlers and ends in the catch-all.
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "unknown panic payload");
  EXPECT_EQ(panic_payload_text(nullptr), "unknown panic payload");

  auto const here = std::source_location::current();
  auto lines = panic_lines("boom", here);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Application panic: boom");
  EXPECT_EQ(lines[1], fmt::format("Panic location: {}:{}:{}", here.file_name(), here.line(), here.column()));
  EXPECT_EQ(panic_lines("x", std::nullopt)[1], "Panic location: <unknown>");
}

TEST(ErrorReportingTest, DevelopmentBuildStartsNoClient) {
  int starts = 0;
  auto starter = [&] {
    ++starts;
    return true;
  };
  EXPECT_FALSE(start_error_reporting("development", starter));
  EXPECT_EQ(starts, 0);
  // The flag has no reset, so the checks for false must come before the successful start below,
  // and no earlier test in this process may start a client.
  EXPECT_FALSE(error_client_started());
  EXPECT_FALSE(start_error_reporting("production", {})) << "no client is built";
  EXPECT_FALSE(error_client_started());
  EXPECT_TRUE(start_error_reporting("production", starter));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(error_client_started());
}

TEST(FatalHookTest, FatalSignalsAndTerminateAreReportedAndStillEndTheProcess) {
  // The threadsafe style runs the test binary afresh for each death test, so the hook is installed
  // in the child and this process keeps its own handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_fatal_error_hook();
        std::abort();
      },
      "Application panic: fatal signal SIGABRT");
  // The terminate handler chains to the one it replaced (which aborts).
  EXPECT_DEATH(
      {
        install_fatal_error_hook();
        std::terminate();
      },
      "Application panic: fatal signal SIGABRT");
}

}  // namespace
}  // namespace qc::entry

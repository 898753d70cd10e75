/*
 * Runs build_mcp_catalog with real threads and the default time limit against four servers: one
 * excluded, one healthy, one that hangs until stopped and one that fails. It checks the resulting
 * catalogue, the two warnings in the captured log and that the hanging listing received its stop
 * request.
 */
#include "core/agent/prompt/mcp_catalog.h"

#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qc::agent::prompt {
namespace {

using Tools = tl::expected<std::vector<McpListedTool>, std::string>;

// A server that answers only when told to stop, so that it outlives the catalogue's time limit
// and ends right after it.
struct SlowServer {
  // Atomic because the detached listing thread sets it while the test thread polls it.
  std::atomic<bool> stopped{false};
  McpServerHandle handle() {
    // The listing captures `this`, so the SlowServer must stay alive until its thread has ended
    // the wait and set the flag.
    return {"slow", [this](std::stop_token token) -> Tools {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              // The predicate is always false, so only a stop request on the token ends this wait.
              cv.wait(lock, token, [] { return false; });
              stopped = true;
              return std::vector<McpListedTool>{{"late", std::nullopt, {}, std::nullopt}};
            }};
  }
};

TEST(McpCatalogIntegrationTest, AllServersAtOnceSlowAndFailingOnesDroppedExaNeverAsked) {
  auto& logs = log::testing::LogCapture::get();
  logs.clear();
  std::atomic<int> exa_asked{0};
  SlowServer slow;
  std::vector<McpServerHandle> const table{
      {"exa",
       [&](std::stop_token) -> Tools {
         ++exa_asked;
         return std::vector<McpListedTool>{};
       }},
      {"files",
       [](std::stop_token) -> Tools {
         return std::vector<McpListedTool>{{"read_file", "Read.", nlohmann::ordered_json{{"type", "object"}}, true}};
       }},
      slow.handle(),
      {"broken", [](std::stop_token) -> Tools { return tl::make_unexpected(std::string("connection closed")); }},
  };
  auto const start = std::chrono::steady_clock::now();
  McpCatalog const catalog = build_mcp_catalog(table, {});
  auto const elapsed = std::chrono::steady_clock::now() - start;

  // Only a lower bound is checked, as an upper one would depend on the machine's load.
  EXPECT_GE(elapsed, std::chrono::seconds(5)) << "the slow server is waited for 5 s";
  EXPECT_EQ(exa_asked.load(), 0);
  // Only "files" contributes: "slow" and "broken" yield no listing, and the "late" tool is
  // returned after its result has stopped mattering.
  ASSERT_EQ(catalog.entries.size(), 1u);
  EXPECT_EQ(catalog.entries[0].name, "mcp.files.read_file");
  EXPECT_EQ(catalog.entries[0].input_schema.dump(), R"({"type":"object"})");
  EXPECT_EQ(logs.count("Agent MCP catalog: server slow tool listing timed out after 5s"), 1u);
  EXPECT_EQ(logs.count("Agent MCP catalog: server broken failed to list tools: connection closed"), 1u);
  // The overrunning listing was told to stop.
  for (int i = 0; i < 1000 && !slow.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is set on another thread after the catalogue has returned, hence the polling above,
  // up to 1000 times 10 ms.
  EXPECT_TRUE(slow.stopped);
}

}  // namespace
}  // namespace qc::agent::prompt

#include "core/agent/tools/dispatcher/batch.h"

#include "core/agent/tools/tool_args.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qc::agent::tools {
namespace {

// A dispatcher whose calls record when they start and end. A call named "slow" waits until
// every "fast" call has ended, so the lane can only finish when the calls overlap; a call named
// "fail" answers an error.
class RecordingDispatcher final : public AgentToolDispatcher {
 public:
  explicit RecordingDispatcher(int fast_calls) : m_fast_left(fast_calls) {}

  ToolOutcome dispatch_agent_tool(ToolCallPayload const& call, ToolContext&) override {
    std::string const id = call.args.value("id", std::string());
    std::unique_lock lock(m_mutex);
    m_events.push_back("start " + id);
    if (call.tool == "slow") m_changed.wait(lock, [&] { return m_fast_left == 0; });
    if (call.tool == "fast") --m_fast_left;
    m_events.push_back("end " + id);
    m_changed.notify_all();
    if (call.tool == "fail") return error_outcome("failed " + id);
    return ok_outcome("ran " + id);
  }

  std::vector<std::string> events() {
    std::lock_guard const lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_fast_left;                    // guarded by m_mutex
  std::vector<std::string> m_events;  // guarded by m_mutex
};

ToolCallPayload call(std::string tool, std::string id) { return {std::move(tool), Json{{"id", std::move(id)}}}; }

TEST(ToolBatchTest, ReadOnlyLaneOverlapsAndAnswersInLaneOrder) {
  // The first call can end only after the two others did: a lane run one call at a time would
  // never finish.
  RecordingDispatcher dispatcher(2);
  std::vector<ToolCallPayload> const calls{call("slow", "a"), call("fast", "b"), call("fast", "c")};
  ToolContext context;
  auto const results = run_tool_batch(dispatcher, {ToolClass::ReadOnly, {0, 1, 2}}, calls, context);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (IndexedToolOutcome{0, ok_outcome("ran a")}));
  EXPECT_EQ(results[1], (IndexedToolOutcome{1, ok_outcome("ran b")}));
  EXPECT_EQ(results[2], (IndexedToolOutcome{2, ok_outcome("ran c")}));
  EXPECT_EQ(dispatcher.events().back(), "end a");
}

TEST(ToolBatchTest, OtherLanesRunOneCallAtATimePastFailures) {
  for (ToolClass const tool_class : {ToolClass::FileWrite, ToolClass::Desktop, ToolClass::McpReadOnly}) {
    SCOPED_TRACE(static_cast<int>(tool_class));
    RecordingDispatcher dispatcher(0);
    // The batch [write a, read b, write c]: the write lane holds positions 0 and 2.
    std::vector<ToolCallPayload> const calls{call("fail", "a"), call("fast", "b"), call("ok", "c")};
    ToolContext context;
    auto const results = run_tool_batch(dispatcher, {tool_class, {0, 2}}, calls, context);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (IndexedToolOutcome{0, error_outcome("failed a")}));
    EXPECT_EQ(results[1], (IndexedToolOutcome{2, ok_outcome("ran c")}));
    EXPECT_EQ(dispatcher.events(), (std::vector<std::string>{"start a", "end a", "start c", "end c"}));
  }
}

TEST(ToolBatchTest, EmptyLaneAndStrayPosition) {
  RecordingDispatcher dispatcher(0);
  std::vector<ToolCallPayload> const calls{call("ok", "a")};
  ToolContext context;
  EXPECT_TRUE(run_tool_batch(dispatcher, {ToolClass::ReadOnly, {}}, calls, context).empty());
  auto const results = run_tool_batch(dispatcher, {ToolClass::ReadOnly, {0, 5}}, calls, context);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].outcome, ok_outcome("ran a"));
  EXPECT_EQ(results[1].position, 5u);
  EXPECT_EQ(results[1].outcome.status, ToolOutcomeStatus::Error);
}

}  // namespace
}  // namespace qc::agent::tools

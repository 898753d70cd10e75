#include "core/agent/policy/gates.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::agent::policy {
namespace {

std::string const kFingerprint(64, 'e');

TEST(OneShotDeliverTest, TellsWhetherTheReceiverTookTheValueAndWakesItsWaker) {
  {
    auto [tx, rx] = make_oneshot<int>();
    int woken = 0;
    rx.on_closed([&woken] { ++woken; });
    EXPECT_TRUE(tx.deliver(3));
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(rx.close(), 3);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.close(), std::nullopt);
    EXPECT_FALSE(tx.deliver(3)) << "a closed receiver took a value";
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.deliver(3));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    int woken = 0;
    rx.on_closed([&woken] { ++woken; });
    EXPECT_EQ(woken, 1) << "a channel closed already wakes at once";
  }
}

// Entries whose waiting side has ended: the command's answer reaches nobody.
TEST(ResolveTest, AnAnswerAfterTheWaitEndedIsNoLongerActive) {
  utils::TempDir dir{"qc-resolve"};
  PendingApprovals approvals;
  PendingFolderAccesses folders;
  RememberedApprovals remembered;
  ASSERT_TRUE(load_approval_allowlist(remembered, dir.path()));
  auto add_approval = [&](std::string id, bool can_remember) {
    auto [tx, rx] = make_oneshot<AgentApprovalDecision>();
    (void)rx.close();
    approvals.entries.with([&](auto& m) {
      m.emplace(id, PendingApproval{"r", std::move(tx), kFingerprint, can_remember});
    });
  };
  add_approval("a1", true);
  EXPECT_EQ(agent_resolve_approval(approvals, remembered, {"a1", AgentApprovalDecision::AllowOnce}).error(),
            "Approval 'a1' is no longer active");
  add_approval("a2", true);
  EXPECT_EQ(agent_resolve_approval(approvals, remembered, {"a2", AgentApprovalDecision::AlwaysAllow}).error(),
            "Approval 'a2' is no longer active");
  EXPECT_TRUE(remembered.contains(kFingerprint)) << "the fingerprint stays remembered";
  {
    auto [tx, rx] = make_oneshot<bool>();
    (void)rx.close();
    folders.entries.with([&](auto& m) { m.emplace("f1", PendingFolderAccess{"r", std::move(tx)}); });
  }
  EXPECT_EQ(agent_resolve_folder_access(folders, {"f1", "r", true}).error(), "Folder access 'f1' is no longer active");
  EXPECT_EQ(agent_resolve_folder_access(folders, {"f1", "r", true}).error(), "Folder access 'f1' is not pending");
}

TEST(ResolveTest, TheDecisionReadersTakeOnlyTheirRecords) {
  using Json = nlohmann::ordered_json;
  auto const ok =
      read_approval_decision(Json{{"approval_id", "x"}, {"decision", "always_allow"}, {"run_id", "ignored"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->decision, AgentApprovalDecision::AlwaysAllow);
  for (Json bad : {Json{{"approval_id", "x"}, {"decision", "Allow_once"}}, Json{{"approval_id", "x"}},
                   Json{{"decision", "deny"}}, Json{{"approval_id", 1}, {"decision", "deny"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(read_approval_decision(bad));
  }
  EXPECT_TRUE(read_folder_access_decision(Json{{"access_id", "a"}, {"run_id", "r"}, {"allow", false}}));
  EXPECT_FALSE(read_folder_access_decision(Json{{"access_id", "a"}, {"run_id", "r"}, {"allow", "yes"}}));
  EXPECT_FALSE(read_folder_access_decision(Json{{"access_id", "a"}, {"allow", true}}));
}

}  // namespace
}  // namespace qc::agent::policy

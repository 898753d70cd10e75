/*
 * Checks the JSON form of the lock record and the start id against fixed texts. The process tests
 * also read the running test's own /proc entry, so they need Linux; its values differ from run to
 * run, and only their form is checked.
 */
#include "core-process/lock_record.h"

#include <gtest/gtest.h>
#include <unistd.h>
namespace qc::core_process {
namespace {

TEST(LockRecordTest, WritesMembersInOrderAndLeavesOutAbsentOnes) {
  LockRecord r;
  r.instance_id = "i-1";
  r.owner_scope = "app";
  r.pid = 42;
  r.process_start_id = "linux:1234";
  r.protocol = 2;
  r.version = "0.21.2";
  r.control_host = "127.0.0.1";
  r.control_port = 5555;
  r.state = "ready";
  // The whole text is compared, which fixes the order of the members as well. owner_started_at was
  // never set, so "protocol" follows the start id directly.
  EXPECT_EQ(to_json(r).dump(),
            R"({"instance_id":"i-1","owner_scope":"app","pid":42,"process_start_id":"linux:1234","protocol":2,)"
            R"("version":"0.21.2","control_host":"127.0.0.1","control_port":5555,"state":"ready"})");
  r.owner_scope.reset();
  r.process_start_id.reset();
  auto const j = to_json(r);
  EXPECT_FALSE(j.contains("owner_scope"));
  EXPECT_FALSE(j.contains("process_start_id"));
  EXPECT_FALSE(j.contains("owner_started_at"));
}

TEST(ProcessIdentityTest, ReadsStartTicksFromStatLines) {
  // "S" is field 3 and the numbers 1 to 18 are fields 4 to 21, which puts 987654 at field 22.
  std::string const fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
  EXPECT_EQ(parse_stat_start_ticks("123 (llama-server)" + fields), 987654u);
  // A command name with spaces and parentheses of its own.
  EXPECT_EQ(parse_stat_start_ticks("123 (a) b (c)" + fields), 987654u);
  // The text ends at field 5, which must give an error and not a start time of 0.
  EXPECT_FALSE(parse_stat_start_ticks("123 (x) S 1 2"));
  EXPECT_FALSE(parse_stat_start_ticks("no parenthesis"));
  auto own = process_start_ticks(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
}

TEST(ProcessIdentityTest, StartIdIsInHundredthsOfASecond) {
  EXPECT_EQ(linux_process_start_id(12345, 100), "linux:12345");
  // 1000 ticks at 1000 per second are one second, so 100 hundredths.
  EXPECT_EQ(linux_process_start_id(1000, 1000), "linux:100");
  EXPECT_EQ(linux_process_start_id(250, 250), "linux:100");
  auto const own = own_process_start_id();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with("linux:"));
}

}  // namespace
}  // namespace qc::core_process

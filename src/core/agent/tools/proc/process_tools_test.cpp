/*
 * Pins down how a program and its arguments are joined with single spaces, and that the limit
 * counts characters, not bytes.
 */
#include "core/agent/tools/proc/process_tools.h"

#include <gtest/gtest.h>

namespace qc::agent::tools {
namespace {

TEST(ProcessCommandTextTest, LongCommandsAreCutTo120Characters) {
  EXPECT_EQ(process_command_text("/bin/sh", {"-c", "npm run dev"}), "/bin/sh -c npm run dev");
  EXPECT_EQ(process_command_text("ls", {}), "ls");
  std::string const exact = "echo " + std::string(115, 'x');  // 120 characters: kept
  EXPECT_EQ(process_command_text("echo", {std::string(115, 'x')}), exact);
  // 121 characters, the last ones multi-byte: the first 119 and an ellipsis.
  std::string const long_arg = std::string(110, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // 5 + 110 + 6 is 121 characters, in 127 bytes; the cut keeps 5 + 110 + 4 = 119.
  EXPECT_EQ(process_command_text("echo", {long_arg}),
            "echo " + std::string(110, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\u2026");
}

}  // namespace
}  // namespace qc::agent::tools

/*
 * Checks the pure parsing and matching functions on fixed input, without starting a process. Two
 * tests walk a table of named cases, with SCOPED_TRACE putting the case name into a failure
 * message; the third feeds hand-written stat lines to the parser.
 */
#include "utils/process.h"

#include <gtest/gtest.h>

namespace qc::utils {
namespace {

using Words = std::vector<std::string>;

// A line counts only if it starts with the exact key and has something other than white space
// after it. Its value is split at white space and quotes stay in the words. If no line qualifies
// the result is nullopt, not an empty list.
TEST(CommandLineListingTest, ParsesTheFirstNonBlankCommandLine) {
  struct Case {
    std::string_view name;
    std::string output;
    std::optional<Words> expected;
  };
  // Lines end in \n, \r\n or \r\r\n here, and no stray \r may end up in a word.
  Case const cases[] = {
      {"quoted path falls apart", "CommandLine=C:\\Program Files\\nodejs\\node.exe  server.js --port 17389\r\n",
       Words{"C:\\Program", "Files\\nodejs\\node.exe", "server.js", "--port", "17389"}},
      {"blank lines and a blank entry first",
       "\r\r\n\r\r\nCommandLine=\r\r\nCommandLine=   \r\nCommandLine=node a.js\r\r\n\r\r\n", Words{"node", "a.js"}},
      {"first usable line wins", "CommandLine=one\nCommandLine=two\n", Words{"one"}},
      {"quotes mean nothing", "CommandLine=\"C:\\a b\\x.exe\" \"arg\"", Words{"\"C:\\a", "b\\x.exe\"", "\"arg\""}},
      {"unicode white space separates",
       "CommandLine=a\xE3\x80\x80"
       "b",
       Words{"a", "b"}},
      {"invalid UTF-8 becomes U+FFFD", "CommandLine=a\xFF", Words{"a\xEF\xBF\xBD"}},
      {"key is case-sensitive", "commandline=node x\n", std::nullopt},
      {"key must start the line", " CommandLine=node x\n", std::nullopt},
      {"no instance", "No Instance(s) Available.\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only blank entry", "CommandLine=\r\n", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_command_line_listing(c.output), c.expected);
  }
}

// Two conditions must both hold: the process name contains a script runtime's name, and the
// command line contains a marker. Upper and lower case make no difference to either.
TEST(McpServerProcessTest, NeedsAScriptRuntimeNameAndAMarker) {
  struct Case {
    std::string_view name;
    ProcessInfo process;
    bool expected;
  };
  // The words are joined with one space before the search: "search-mcp" and "-server" become
  // "search-mcp -server", which does not contain "search-mcp-server".
  Case const cases[] = {
      {"node with node on the command line", {"node.exe", {"node", "server.js"}, 1}, true},
      {"node without a marker", {"node.exe", {"C:\\tools\\n.exe"}, 2}, false},
      {"cmd never", {"cmd.exe", {"node", "search-mcp-server", "bun"}, 3}, false},
      {"both sides lower-cased", {"BUN.EXE", {"x", "Search-MCP-Server"}, 4}, true},
      {"velmo without mcp", {"node", {"velmo-helper", "--serve"}, 5}, false},
      {"velmo and mcp anywhere", {"npx", {"velmo", "run", "--mcp"}, 6}, true},
      {"marker split across words is still one text", {"bun", {"search-mcp", "-server"}, 7}, false},
      {"joined with one space", {"npx", {"velm", "o-mcp"}, 8}, false},
      {"bun on the command line", {"npx", {"/usr/bin/bun", "x.ts"}, 9}, true},
      {"runtime by substring of the name", {"nodejs-wrapper", {"node"}, 10}, true},
      {"name alone when unreadable", {"node", {"node"}, 11}, true},
      {"empty command line", {"node", {}, 12}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_mcp_server_process(c.process), c.expected);
  }
}

TEST(ProcStatTest, ParsesNamesWithSpacesAndParentheses) {
  // Fields 3-22 after the name; field 22 (start time) is 987654.
  std::string const tail =
      " S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000000 200 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  // The name itself contains closing parentheses, one of them followed by a space, so only the
  // last one in the line marks its end. Stopping at the first would give "my (odd" and shift every
  // later field.
  auto st = parse_proc_stat("4242 (my (odd) name) x)" + tail);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "my (odd) name) x");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->pgrp, 4242);
  EXPECT_EQ(st->session, 4242);
  EXPECT_EQ(st->start_ticks, 987654u);

  EXPECT_FALSE(parse_proc_stat(""));
  EXPECT_FALSE(parse_proc_stat("12 (name) S 1 2"));                                  // too few fields
  EXPECT_FALSE(parse_proc_stat("12 name S" + tail));                                 // no parentheses
  // This line does reach field 22, so the non-numeric parent pid is what makes it fail.
  EXPECT_FALSE(parse_proc_stat("12 (n) S x 2 3 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 5"));  // bad ppid
}

}  // namespace
}  // namespace qc::utils

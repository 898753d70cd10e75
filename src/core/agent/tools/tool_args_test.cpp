/*
 * Pins down the exact messages and edge values of the argument readers, and the target paths read
 * from patch headers. Several tests run a table of JSON texts through one reader, with
 * SCOPED_TRACE naming the row that failed. The JSON is parsed from text where the kind of number
 * matters, because the parser chooses signed, unsigned or float from the spelling. The patch tests
 * drain a cursor through targets_of, so a whole patch compares as one list.
 */
#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/patch_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::tools {
namespace {

// With a two-byte character as the piece, the result has n characters but 2n bytes.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ToolArgsTest, RequireStringArgTakesAnyNonEmptyText) {
  EXPECT_EQ(require_string_arg(Json{{"text", "   "}}, "text"), "   ");
  // The array holds "text" as an element, which must not pass for a member of that name.
  for (Json const& args : {Json{{"text", ""}}, Json{{"text", 3}}, Json::object(), Json::array({"text"})}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(require_string_arg(args, "text").error(), "Missing non-empty string argument `text`");
  }
}

TEST(ToolArgsTest, RequireIntegerArgFitsSigned64) {
  EXPECT_EQ(require_integer_arg(Json::parse(R"({"n":-5})"), "n"), -5);
  EXPECT_EQ(require_integer_arg(Json::parse(R"({"n":9223372036854775807})"), "n"), INT64_MAX);
  // The first row is one past INT64_MAX; 1.0 is refused although its value is whole.
  for (char const* text : {R"({"n":9223372036854775808})", R"({"n":1.0})", R"({"n":"1"})", R"({})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(require_integer_arg(Json::parse(text), "n").error(), "n must be an integer");
  }
}

TEST(ToolArgsTest, BoundedCountFallsBackAndCaps) {
  struct Case {
    char const* args;
    std::uint64_t expected;
  };
  // With fallback 20 and maximum 100 the result shows which path ran: 1 passes through, 500 is
  // capped to 100, and the other rows give 20.
  for (Case const c :
       {Case{R"({"n":0})", 20}, Case{R"({"n":1})", 1}, Case{R"({"n":500})", 100}, Case{R"({"n":-3})", 20},
        Case{R"({"n":2.0})", 20}, Case{R"({"n":"7"})", 20}, Case{R"({"n":null})", 20}, Case{R"({})", 20}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(get_bounded_count_arg(Json::parse(c.args), "n", 20, 100), c.expected);
  }
}

TEST(ToolArgsTest, CharacterLimitsCountCharacters) {
  // U+00E9 takes two bytes in UTF-8, so this text is 32000 bytes long; a limit that counted bytes
  // would wrongly cut or refuse it.
  std::string const exact = repeated("\xc3\xa9", 16000);
  EXPECT_EQ(truncate_chars(exact, 16000), exact);
  EXPECT_EQ(truncate_chars(exact + "x", 16000), exact + "\n[truncated]");
  EXPECT_FALSE(check_char_limit("content", exact, 16000));
  auto const over = check_char_limit("content", exact + "x", 16000);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, error_outcome("content exceeds the 16000-character limit"));
}

TEST(ToolArgsTest, ResolveToolPathJoinsRelativePathsOnly) {
  EXPECT_EQ(resolve_tool_path("/w", "a/../b"), std::filesystem::path("/w/a/../b"));
  EXPECT_EQ(resolve_tool_path("/w", "/etc/x"), std::filesystem::path("/etc/x"));
  EXPECT_EQ(parse_docs_scope("project"), DocsScope::Project);
  // Scope names are matched with their case, unlike signal names.
  EXPECT_FALSE(parse_docs_scope("Thread"));
}

TEST(ToolArgsTest, ProcKillArguments) {
  std::string const pid_message = "`pid` must be an integer between 1 and 2147483647";
  // 2147483648 is one past the largest pid, and the array shows that arguments of the wrong shape
  // give the same message as a missing pid.
  for (char const* bad : {R"({"pid":0})", R"({"pid":-5})", R"({"pid":2147483648})", R"({"pid":3.0})", R"({"pid":"12"})",
                          R"({})", R"([])"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_proc_kill_args(Json::parse(bad));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error_outcome(pid_message));
  }
  auto top = parse_proc_kill_args(Json::parse(R"({"pid":2147483647,"signal":"kill"})"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->pid, 2147483647u);
  EXPECT_EQ(top->signal, ProcSignal::Kill);
  // The number 9 is not read as SIGKILL; it leaves the default.
  EXPECT_EQ(parse_proc_kill_args(Json::parse(R"({"pid":7,"signal":9})"))->signal, ProcSignal::Term);
  EXPECT_EQ(parse_proc_kill_args(Json::parse(R"({"pid":7,"signal":"sigquit"})")).error(),
            error_outcome("Unsupported process signal `SIGQUIT`; use SIGTERM, SIGKILL, SIGINT, or SIGHUP"));
}

TEST(ToolArgsTest, DeniedOutcomeCarriesItsReason) {
  ToolOutcome const denied = denied_reason_details("Approval denied", "approval-required");
  EXPECT_EQ(denied.status, ToolOutcomeStatus::Denied);
  EXPECT_EQ(denied.details->dump(), R"({"deniedReason":"approval-required"})");
}

// The calls share one cursor, which keeps the position, so each call continues where the last one
// stopped.
std::vector<std::string> targets_of(std::string_view patch) {
  PatchLineCursor lines(patch);
  std::vector<std::string> out;
  while (auto target = first_patch_target_path(lines)) out.push_back(*target);
  return out;
}

TEST(PatchTargetsTest, NamesAsThePatchToolReadsThem) {
  using V = std::vector<std::string>;
  // The tab ends the name and drops the date after it, while the a/ and b/ prefixes stay.
  EXPECT_EQ(targets_of("--- a/x.txt\t2024-01-01\n+++ b/x.txt\n@@ -1 +1 @@\n-a\n+b\n"), (V{"a/x.txt", "b/x.txt"}));
  EXPECT_EQ(targets_of("--- /dev/null\n+++ new.txt\n"), (V{"new.txt"}));
  EXPECT_EQ(targets_of("--- /dev/null\n+++ /dev/null\n"), V{});
  // A name holding a space runs to the end of the line; at one point the policy took the first
  // word ("x") and approved a write to "x /../../etc/y".
  EXPECT_EQ(targets_of("--- x /../../etc/y\n+++ my notes.txt\n"), (V{"x /../../etc/y", "my notes.txt"}));
  // In a quoted name \" becomes a quote and \t a tab. The second name has no closing quote: its
  // opening quote is dropped and the unknown escape \q stays as written.
  EXPECT_EQ(targets_of("--- \"we\\\"ird\\tname\"\n+++ \"bad\\q\n"), (V{"we\"ird\tname", "bad\\q"}));
  // A "--- " line counts even straight after a hunk header, and a header with an empty name gives
  // no target.
  EXPECT_EQ(targets_of("@@ -1 +1 @@\n--- x\n-- - not a header\n+++ \n"), (V{"x"}));
  EXPECT_EQ(targets_of("--- crlf.txt\r\n"), (V{"crlf.txt"}));
  EXPECT_EQ(targets_of("no headers\n"), V{});
}

}  // namespace
}  // namespace qc::agent::tools

/*
 * Checks how a shell tool call is parsed, planned and given a time limit, and how a process's
 * output becomes the text the agent reads. The first tests go from JSON arguments to a program
 * with its argument vector. The later ones trim, shorten, buffer and decode output bytes. Tables
 * hold an input and its expected value, and SCOPED_TRACE names the row that fails. The streaming
 * tests feed the same bytes in pieces, because output may be cut in the middle of a character.
 */
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/tool_args.h"
#include "utils/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qc::agent::tools {
namespace {

using V = std::vector<std::string>;

// Counts pieces, not bytes: 16000 copies of a two-byte character give 32000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ShellCommandTest, ParsesCommandAndArguments) {
  // The empty second argument must survive parsing, since a program can tell an empty argument
  // from an absent one.
  EXPECT_EQ(parse_shell_command_args(Json::parse(R"({"cmd":"git","args":["log",""]})")),
            (ShellCommandArgs{"git", {"log", ""}}));
  // A null `args` counts as an empty list, not as a value of the wrong type.
  EXPECT_EQ(parse_shell_command_args(Json::parse(R"({"cmd":"ls","args":null})")), (ShellCommandArgs{"ls", {}}));
  struct Bad {
    char const* args;
    char const* message;
  };
  // A `cmd` of the wrong type gets the same message as an empty one, while `args` has one message
  // for a non-array and another for a bad element.
  for (Bad const b : {Bad{R"({"cmd":""})", "Missing non-empty string argument `cmd`"},
                      Bad{R"({"cmd":["ls"]})", "Missing non-empty string argument `cmd`"},
                      Bad{R"({"cmd":"ls","args":"-la"})", "`args` must be an array of strings"},
                      Bad{R"({"cmd":"ls","args":["-l",1]})", "Every `args` value must be a string"}}) {
    SCOPED_TRACE(b.args);
    EXPECT_EQ(parse_shell_command_args(Json::parse(b.args)).error(), error_outcome(b.message));
  }
}

TEST(ShellCommandTest, PlanTable) {
  struct Case {
    std::string_view name;
    ShellCommandArgs command;
    CommandInvocation plan;
  };
  // White space in the command sends it to the shell only when there are no arguments; with
  // arguments the command is taken as one program path. A shell character in either place forces
  // the shell. A space inside an argument does not, so "my notes.txt" stays one argument.
  Case const cases[] = {
      {"program with arguments runs directly", {"git", {"status"}}, {"git", {"status"}}},
      {"several words go through the shell", {"git status", {}}, {"/bin/sh", {"-c", "git status"}}},
      {"a shell character in an argument", {"git", {"log", "a|b"}}, {"/bin/sh", {"-c", "git log a|b"}}},
      {"a dollar sign", {"echo $HOME", {}}, {"/bin/sh", {"-c", "echo $HOME"}}},
      {"a space only inside an argument", {"notepad", {"my notes.txt"}}, {"notepad", {"my notes.txt"}}},
      {"a path with spaces alone", {"/opt/my tools/run", {}}, {"/bin/sh", {"-c", "/opt/my tools/run"}}},
      {"a path with spaces and arguments runs directly", {"/opt/my tools/run", {"-v"}}, {"/opt/my tools/run", {"-v"}}},
      {"redirection", {"ls", {">", "x"}}, {"/bin/sh", {"-c", "ls > x"}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_shell_invocation(c.command), c.plan);
  }
  // Joining puts one space between parts and adds no quotes, so the empty argument shows up as two
  // spaces after "b".
  EXPECT_EQ(shell_command_text({"a", {"b", "", "c d"}}), "a b  c d");
  for (char c : std::string_view("|&;<>`$")) EXPECT_TRUE(needs_shell(std::string(1, c)));
  // Quotes, parentheses, braces and a star do not ask for the shell by themselves.
  EXPECT_FALSE(needs_shell("ls -la 'a b' \"c\" (x) {y} *"));
}

TEST(ShellCommandTest, TimeoutClamps) {
  struct Case {
    char const* args;
    long long ms;
  };
  // Whole numbers from zero up are pulled into the range, so 5 becomes 1000 and 10000000 becomes
  // 600000. A negative number, a fraction or a string is not clamped but gives the default of
  // 120000.
  for (Case const c :
       {Case{R"({"timeoutMs":5})", 1000}, Case{R"({"timeoutMs":10000000})", 600000},
        Case{R"({"timeoutMs":-1})", 120000}, Case{R"({"timeoutMs":2.5})", 120000},
        Case{R"({"timeoutMs":"5000"})", 120000}, Case{R"({"timeoutMs":5000})", 5000}, Case{R"({})", 120000}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(shell_timeout(Json::parse(c.args)).count(), c.ms);
  }
}

TEST(CommandOutputOutcomeTest, Table) {
  struct Case {
    std::string_view name;
    ProcessOutput output;
    ToolOutcomeStatus status;
    std::string summary;
    std::int32_t exit_code;
  };
  // A success shows stdout and a failure shows stderr; when that stream is blank, a fixed sentence
  // takes its place. The crash code is negative as a signed number, so its summary uses the 32-bit
  // hexadecimal form while the details keep the signed value. The invalid UTF-8 literal is split
  // because a hex escape would otherwise take in the "b" after it.
  Case const cases[] = {
      {"stdout trimmed", {0, "\n\n  hello \n\n", "ignored"}, ToolOutcomeStatus::Ok, "hello", 0},
      {"stderr only and exit 0", {0, "", "warning\n"}, ToolOutcomeStatus::Ok, "Command completed", 0},
      {"stderr of a failure", {2, "ignored", " no such file \n"}, ToolOutcomeStatus::Error, "no such file", 2},
      {"empty failure", {3, "", "\n"}, ToolOutcomeStatus::Error, "Command exited with exit code: 3", 3},
      {"death by signal 9", {137, "", ""}, ToolOutcomeStatus::Error, "Command exited with exit code: 137", 137},
      {"crash code",
       {-1073741819, "", ""},
       ToolOutcomeStatus::Error,
       "Command exited with exit code: 0xc0000005",
       -1073741819},
      {"invalid UTF-8",
       {0,
        "a\xff"
        "b",
        ""},
       ToolOutcomeStatus::Ok,
       "a\xef\xbf\xbd"
       "b",
       0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome const outcome = command_output_outcome(c.output);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.summary, c.summary);
    // Stops here when there are no details, because the next line dereferences them.
    ASSERT_TRUE(outcome.details);
    EXPECT_EQ(outcome.details->dump(), Json({{"exitCode", c.exit_code}}).dump());
  }
  // The newlines around the text are trimmed before the cut, so all 16000 kept characters are x.
  std::string const long_out = repeat("x", 20000);
  EXPECT_EQ(command_output_outcome({0, "\n" + long_out + "\n", ""}).summary, repeat("x", 16000) + "\n[truncated]");
}

// The kept form of a stream shows exactly what the whole stream would, however it is cut.
TEST(ShownOutputTest, MatchesTheWholeStreamInEveryCutting) {
  // The long streams sit around the 16000-character limit. They differ in whether white space or
  // real text follows it, and in whether a character ends in the middle there.
  std::vector<std::string> const streams = {
      "",
      "   \n\t  ",
      "\n\n  hello \n\n",
      "\xe2\x80\x83\xe3\x80\x80 wide spaces first\xc2\xa0",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and \xff\xfe bad \xe2\x82 cut \xed\xa0\x80 surrogate",
      repeat("ab\xc3\xa9 ", 5000),
      " " + repeat("x", 16000) + "  \n  ",
      repeat("x", 16000) + "   y",
      repeat("\xc3\xa9", 16000) +
          "\xe2\x80\x83"
          "\xe2\x82\xac",
      repeat("x", 15999) + "\xe2\x82",
  };
  // The fixed seed makes each run cut the streams at the same places, so a failing round can be
  // repeated.
  std::mt19937 random(7);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    std::string const& stream = streams[i];
    std::string const expected = command_output_text(stream);
    for (int round = 0; round < 20; ++round) {
      ShownOutput shown;
      std::size_t pos = 0;
      while (pos < stream.size()) {
        // Rounds 0 to 9 take 1 to 4 bytes at a time, which splits multi-byte characters; later
        // rounds take up to 9000. The added 1 keeps the loop moving. For the empty stream the loop
        // never runs, so finish() is checked with nothing appended.
        std::size_t const n = std::min<std::size_t>(stream.size() - pos, 1 + random() % (round < 10 ? 4 : 9000));
        shown.append(std::string_view(stream).substr(pos, n));
        pos += n;
      }
      ASSERT_EQ(shown.finish(), expected) << "round " << round;
    }
  }
}

TEST(OutputCaptureTest, KeepsHeadAndTailAndCountsTheMiddle) {
  OutputCapture capture;
  // The first 65536 bytes fill the head and the next 65536 the tail, so nothing is dropped yet.
  // The shown text is still cut: 131072 less 8000 at each end leaves 115072 characters omitted.
  capture.append(std::string(65536, 'h'));
  capture.append(std::string(65536, 't'));
  EXPECT_EQ(capture.dropped(), 0u);
  auto [whole, cut] = format_captured_output(capture);
  EXPECT_TRUE(cut);  // 131072 characters
  EXPECT_EQ(whole, repeat("h", 8000) + "\n[\u2026 115072 characters omitted \u2026]\n" + repeat("t", 8000));
  // One more byte pushes the oldest "t" out of the tail, while the head stays as it was. From then
  // on the marker gives a lower bound in bytes instead of a character count.
  capture.append("!");
  EXPECT_EQ(capture.dropped(), 1u);
  EXPECT_EQ(capture.tail(), std::string(65535, 't') + "!");
  auto [dropped, cut2] = format_captured_output(capture);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(dropped,
            repeat("h", 8000) + "\n[\u2026 output omitted: more than 1 bytes \u2026]\n" + repeat("t", 7999) + "!");
  // One huge chunk keeps only its newest 64 KiB.
  OutputCapture big;
  big.append(std::string(65536, 'a') + std::string(100000, 'b') + std::string(65536, 'c'));
  EXPECT_EQ(big.dropped(), 100000u);
  EXPECT_EQ(big.tail(), std::string(65536, 'c'));
}

TEST(OutputCaptureTest, CharacterMarkerAtTheLimit) {
  OutputCapture exact;
  // The limit counts characters: these are 32000 bytes but exactly 16000 characters, so nothing is
  // cut. The next case has 16001 and loses only the "M".
  exact.append(repeat("\xc3\xa9", 16000));
  EXPECT_EQ(format_captured_output(exact), std::make_pair(repeat("\xc3\xa9", 16000), false));
  OutputCapture over;
  over.append(repeat("a", 8000) + "M" + repeat("z", 8000));
  EXPECT_EQ(format_captured_output(over).first,
            repeat("a", 8000) + "\n[\u2026 1 characters omitted \u2026]\n" + repeat("z", 8000));
}

TEST(DecodeConsoleOutputTest, CodePagesAndSlices) {
  // "Привет" in cp866.
  std::string const cp866 = "\x8f\xe0\xa8\xa2\xa5\xe2";
  // These bytes are not valid UTF-8, so the named code page decides. When that page is UTF-8
  // itself, the lossy conversion is what remains.
  EXPECT_EQ(decode_console_output_as(cp866, "CP866"), "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  EXPECT_EQ(decode_console_output_as(cp866, "UTF-8"), utils::to_utf8_lossy(cp866));
  EXPECT_EQ(decode_console_output_as("plain \xc3\xa9", "CP866"), "plain \xc3\xa9");  // UTF-8 stays
  EXPECT_EQ(decode_console_output_as("", "CP866"), "");
  // A tail that starts inside a character: one U+FFFD, no code page.
  EXPECT_EQ(decode_output_slice("\xa9 rest", false), "\xef\xbf\xbd rest");
  // A head whose last character was cut: lossy, not the code page.
  EXPECT_EQ(decode_output_slice("abc\xe2\x82", true), "abc\xef\xbf\xbd");
}

}  // namespace
}  // namespace qc::agent::tools

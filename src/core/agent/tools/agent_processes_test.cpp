/*
 * Pushes raw terminal output into an OutputBuffer and checks the lines, cursors and counts that
 * come back, then checks how an exit status becomes a code, a signal name and a status line. The
 * tables give each row a fresh buffer, since decoding state, line numbers and drop counts build up
 * across pushes. Reads start at a line cursor and stop at a character budget, and a reader goes on
 * by passing next_cursor back in.
 */
#include "core/agent/tools/agent_processes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::agent::tools {
namespace {

// Everything the buffer holds, complete lines and the unfinished one, in one read.
std::string all_text(OutputBuffer const& buffer) { return buffer.read_from(0, 1'000'000).text; }

std::vector<std::string> chunks_of(std::initializer_list<std::string_view> parts) {
  return {parts.begin(), parts.end()};
}

TEST(OutputBufferTest, TerminalBytesBecomeTheLinesATerminalShows) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::string text;  // what a read from 0 answers
    // Complete lines only: "one\nprompt> " counts 1, because the prompt has no line feed yet.
    std::uint64_t lines;
  };
  std::string const long_line(10000, 'x');
  Case const cases[] = {
      {"carriage return overwrites from column 0", chunks_of({"abc\rxy\n"}), "xyc", 1},
      {"backspace moves back one column", chunks_of({"a\bb\n"}), "b", 1},
      {"backspace stops at column 0", chunks_of({"\b\bab\n"}), "ab", 1},
      {"a tab is kept", chunks_of({"a\tb\n"}), "a\tb", 1},
      {"other controls and DEL are ignored",
       chunks_of({"a\x01\x07\x7f"
                  "b\n"}),
       "ab", 1},
      {"colour sequences leave no trace", chunks_of({"\x1b[31mred\x1b[0m\n"}), "red", 1},
      {"a title ended by BEL",
       chunks_of({"\x1b]0;title\x07"
                  "after\n"}),
       "after", 1},
      {"a title ended by ESC backslash", chunks_of({"\x1b]0;title\x1b\\after\n"}), "after", 1},
      {"ESC ESC inside a string stays in it", chunks_of({"\x1bPdata\x1b\x1b\\x\n"}), "x", 1},
      {"ESC then another character ends the string escape only", chunks_of({"\x1b]t\x1bq\x07z\n"}), "z", 1},
      {"a character-set selection keeps its second character", chunks_of({"\x1b(B\n"}), "B", 1},
      {"a sequence split across chunks", chunks_of({"a\x1b[3", "1mb\n"}), "ab", 1},
      {"a multi-byte character split across chunks", chunks_of({"\xc3", "\xa9\xe2\x82", "\xac\n"}),
       "\xc3\xa9\xe2\x82\xac", 1},
      {"a four-byte character split three ways", chunks_of({"\xf0\x9f", "\x98", "\x80\n"}), "\xf0\x9f\x98\x80", 1},
      {"an invalid byte becomes U+FFFD",
       chunks_of({"a\xff"
                  "b\n"}),
       "a\xef\xbf\xbd"
       "b",
       1},
      {"a cut sequence followed by ASCII is one U+FFFD",
       chunks_of({"\xe2\x82"
                  "A\n"}),
       "\xef\xbf\xbd"
       "A",
       1},
      {"a surrogate encoding is invalid byte by byte", chunks_of({"\xed\xa0\x80\n"}),
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 1},
      {"a long line keeps its first 8192 characters", {long_line + "\n"}, std::string(8192, 'x'), 1},
      {"the unfinished line is part of the text", chunks_of({"one\nprompt> "}), "one\nprompt> ", 1},
      {"a progress bar leaves its final state", chunks_of({"10%\r20%\r100%\n"}), "100%", 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer buffer;
    // The chunks go in one at a time because an escape sequence or a UTF-8 character can be cut at
    // any byte. Joining them first would hide state lost between two pushes.
    for (std::string const& chunk : c.chunks) buffer.push_bytes(chunk);
    EXPECT_EQ(all_text(buffer), c.text);
    EXPECT_EQ(buffer.total_lines(), c.lines);
  }
}

TEST(OutputBufferTest, OldLinesGoOnceTheWindowIsFull) {
  OutputBuffer buffer;
  // 30000 lines of 9 characters and a line feed: 300000 bytes.
  for (int i = 0; i < 30000; ++i) buffer.push_bytes("abcdefghi\n");
  // The total still counts the lines that have left the window, so line numbers stay stable for a
  // reader's cursor.
  EXPECT_EQ(buffer.total_lines(), 30000u);
  EXPECT_GT(buffer.dropped_lines(), 0u);
  EXPECT_EQ(buffer.dropped_lines(), buffer.dropped_count());
  EXPECT_LE(buffer.stored_bytes(), OutputBuffer::kByteLimit);
  // Each line takes 10 bytes with its line feed, so kByteLimit / 10 lines stay and the rest of the
  // 30000 are dropped.
  EXPECT_EQ(buffer.dropped_lines(), 30000u - OutputBuffer::kByteLimit / 10);
  // Cursor 0 is older than the window, so the read starts at the oldest line kept. Two lines and
  // the line feed between them take 19 of the 25 characters; a third line would bring that to 29.
  OutputRead const read = buffer.read_from(0, 25);
  EXPECT_TRUE(read.truncated);
  EXPECT_EQ(read.text, "abcdefghi\nabcdefghi");
  EXPECT_EQ(read.next_cursor, buffer.dropped_lines() + 2);
  EXPECT_EQ(read.dropped_count, buffer.dropped_count());
}

TEST(OutputBufferTest, TheNewestLineStaysWhateverItsSize) {
  OutputBuffer buffer;
  std::string const wide(8000, 'w');
  for (int i = 0; i < 40; ++i) buffer.push_bytes(wide + "\n");  // 320040 bytes
  buffer.push_bytes(std::string(8192, 'z') + "\n");
  // The last line has index total_lines() - 1. Its 8192 characters are far over the budget of 10;
  // if it were held back, a reader would ask for the same cursor for ever.
  OutputRead const last = buffer.read_from(buffer.total_lines() - 1, 10);
  EXPECT_EQ(last.text, std::string(8192, 'z'));  // a first line longer than the budget comes whole
  EXPECT_TRUE(last.truncated);
  EXPECT_EQ(last.next_cursor, buffer.total_lines());
}

TEST(OutputBufferTest, ReadsStopAtTheBudgetAndAtTheCursor) {
  struct Case {
    std::string_view name;
    std::string output;
    std::uint64_t cursor;
    std::size_t max_chars;
    // In order: text, next cursor, truncated, dropped count. Truncated is true even when the
    // budget is met exactly: "aaaa", a line feed and "bbbbb" make 10 characters of 10.
    OutputRead expected;
  };
  Case const cases[] = {
      {"the second line would pass the budget", "aaaa\nbbbbbb\n", 0, 10, {"aaaa", 1, true, 0}},
      {"both lines fit exactly", "aaaa\nbbbbb\n", 0, 10, {"aaaa\nbbbbb", 2, true, 0}},
      {"a cursor past the end reads nothing", "aaaa\n", 7, 100, {"", 1, false, 0}},
      {"reading from the second line", "a\nb\nc\n", 1, 100, {"b\nc", 3, false, 0}},
      {"the unfinished line does not move the cursor", "done\nprompt> ", 0, 100, {"done\nprompt> ", 1, false, 0}},
      {"an unfinished line that does not fit", "done\nprompt> ", 0, 8, {"done", 1, true, 0}},
      {"only the unfinished line", "partial", 0, 100, {"partial", 0, false, 0}},
      {"characters count, not bytes", "\xc3\xa9\xc3\xa9\n\xc3\xa9\n", 0, 4, {"\xc3\xa9\xc3\xa9\n\xc3\xa9", 2, true, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer buffer;
    buffer.push_bytes(c.output);
    EXPECT_EQ(buffer.read_from(c.cursor, c.max_chars), c.expected);
  }
}

TEST(OutputBufferTest, AnUnfinishedLineComesAgainWithItsRest) {
  OutputBuffer buffer;
  buffer.push_bytes("first\nhal");
  OutputRead const one = buffer.read_from(0, 4000);
  EXPECT_EQ(one.text, "first\nhal");
  EXPECT_EQ(one.next_cursor, 1u);
  buffer.push_bytes("f done\n");
  // Cursor 1 is the index of the line that was unfinished at the first read, so its beginning
  // comes again with the rest: "half done", not "f done".
  OutputRead const two = buffer.read_from(one.next_cursor, 4000);
  EXPECT_EQ(two.text, "half done");
  EXPECT_EQ(two.next_cursor, 2u);
}

TEST(ExitInfoTest, ExitsAndSignalsReadAsTheStatusLineShowsThem) {
  struct Case {
    std::string_view name;
    utils::ExitStatus status;
    // A signal gives 128 plus its number, so 9 becomes 137 and 2 becomes 130. With neither a code
    // nor a signal the result is 1.
    std::uint32_t code;
    std::string_view signal;  // empty: none
    std::string_view line;
  };
  Case const cases[] = {
      {"an exit code", {3, std::nullopt}, 3, "", "proc-1 exited with code 3"},
      {"SIGKILL", {std::nullopt, 9}, 137, "KILL", "proc-1 killed by SIGKILL"},
      {"SIGINT", {std::nullopt, 2}, 130, "INT", "proc-1 killed by SIGINT"},
      {"no status at all", {std::nullopt, std::nullopt}, 1, "UNKNOWN", "proc-1 killed by SIGUNKNOWN"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ExitInfo const exit = exit_info_from_status(c.status);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.signal.value_or(""), c.signal);
    // value_or above makes no signal and an empty signal look alike, so the presence is compared
    // as well.
    EXPECT_EQ(exit.signal.has_value(), !c.signal.empty());
    // The 5 is an age in seconds, which the line of an ended process leaves out; the running one
    // below shows its 42.
    ProcessSnapshot snapshot{"proc-1", "sleep", exit, 1, 5, false};
    EXPECT_EQ(process_status_line(snapshot), c.line);
  }
  EXPECT_EQ(exit_info_json({137, "KILL"}).dump(), R"({"code":137,"signal":"KILL"})");
  // Without a signal the key is left out, not written as null.
  EXPECT_EQ(exit_info_json({0, std::nullopt}).dump(), R"({"code":0})");
  EXPECT_EQ(process_status_line({"proc-2", "sh", std::nullopt, 1, 42, true}), "proc-2 running for 42s");
}

}  // namespace
}  // namespace qc::agent::tools

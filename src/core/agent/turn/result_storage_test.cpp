/*
 * Checks the file names, the preview edges, the spill threshold, the final caps and the listing
 * compression against exact expected text. The spill test works on real files in a temporary
 * folder that it removes at its end; the other tests touch no files.
 */
#include "core/agent/turn/result_storage.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::agent::turn {
namespace {

using tools::ToolOutcome;
using tools::ToolOutcomeStatus;

// Counts code points by skipping UTF-8 continuation bytes, whose top two bits are 10. size() would
// count the single character … as three.
std::size_t chars(std::string const& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ResultStorage, FileNamesAreSafeAndFollowTheSessionTurnStepAndPosition) {
  EXPECT_EQ(sanitize_file_component("chat.42"), "chat-42");
  EXPECT_EQ(sanitize_file_component("é/x"), "--x");
  EXPECT_EQ(sanitize_file_component(std::string(60, 'a')).size(), 48u);
  SpillPlace const place{"/w", "chat.42", 0, 2, 1};
  EXPECT_EQ(spill_relative_path(place, "os.web.fetch"), ".agent/observations/chat-42-turn0-step2-1-os-web-fetch.txt");
}

TEST(ResultStorage, SpillPreviewHeadAndTailFollowLineBreaksNearTheirEdges) {
  struct Case {
    std::size_t newline_at;  // in a 6,000-character text of 'a'
    std::size_t head;
  };
  // With a 2,600-character head, a line break counts only from 1,950 on: 2,000 moves the edge,
  // 1,900 does not.
  for (Case c : {Case{2'000, 2'000}, Case{1'900, 2'600}}) {
    std::u32string text(6'000, U'a');
    text[c.newline_at] = U'\n';
    std::string const preview = spill_preview(text, "p.txt");
    EXPECT_EQ(preview.find("\n… [omitted"), c.head) << c.newline_at;
  }
  std::u32string text(6'000, U'b');
  text[5'100] = U'\n';  // within 250 of the tail start at 5,000
  std::string const preview = spill_preview(text, "p.txt");
  // The tail starts after the break, at 5,101, which leaves 6,000 - 5,101 = 899 characters and
  // omits 5,101 - 2,600 = 2,501.
  EXPECT_NE(preview.find("… [omitted 2501 of 6000 chars] …\n" + std::string(899, 'b') +
                         "\nFull output saved to "
                         "`p.txt`."),
            std::string::npos);
}

TEST(ResultStorage, ABulkyOutputIsSpilledAboveFourThousandCharactersAndStoredCapped) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/qc-turn-spill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path const dir = std::filesystem::canonical(tmpl);
  SpillPlace const place{dir, "s1", 3, 0, 0};
  // 4,000 characters is the last length kept inline; 4,001 is the first that spills.
  ToolOutcome const exact{ToolOutcomeStatus::Ok, std::string(4'000, 'x'), std::nullopt};
  EXPECT_EQ(tool_output_spill(place, "os.shell.run", exact).summary, exact.summary);
  ToolOutcome const longer{ToolOutcomeStatus::Ok, std::string(4'001, 'x'), std::nullopt};
  auto const spilled = tool_output_spill(place, "os.shell.run", longer);
  EXPECT_NE(spilled.summary, longer.summary);
  auto const file = dir / ".agent/observations/s1-turn3-step0-0-os-shell-run.txt";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 4'001u);

  // Not eligible: os.fs.read is kept up to 16,000, docs.list cut at 4,800.
  ToolOutcome const big{ToolOutcomeStatus::Ok, std::string(20'000, 'r'), std::nullopt};
  // The cut keeps 15,988 characters and adds the 11-character marker, which stays within the
  // 16,000 cap.
  EXPECT_EQ(stored_result_text(place, "os.fs.read", big), std::string(15'988, 'r') + "[truncated]");
  ToolOutcome const list{ToolOutcomeStatus::Ok, std::string(6'000, 'd'), std::nullopt};
  std::string const stored = stored_result_text(place, "docs.list", list);
  EXPECT_EQ(stored, std::string(4'788, 'd') + "[truncated]");

  // A `.agent` link planted in the working folder is not followed: the summary stays, capped.
  std::filesystem::path const elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::path const cloned = dir / "cloned";
  std::filesystem::create_directories(cloned);
  std::filesystem::create_directory_symlink(elsewhere, cloned / ".agent");
  SpillPlace const trap{cloned, "s1", 0, 0, 0};
  // This output is long enough and its tool is eligible, so only the link stops the spill. The
  // text then falls through to the 4,800 cap instead of becoming a preview.
  ToolOutcome const output{ToolOutcomeStatus::Ok, std::string(6'000, 'o'), std::nullopt};
  EXPECT_EQ(stored_result_text(trap, "os.shell.run", output), std::string(4'788, 'o') + "[truncated]");
  // Nothing may have been written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove_all(dir);
}

TEST(ResultStorage, ListingResultsAreCompressed) {
  std::string log;
  // Indentation, trailing spaces, CRLF and blank lines must vanish before the lines are counted:
  // 30 remain and the first 18 are dropped.
  for (int i = 1; i <= 30; ++i) log += "  commit " + std::to_string(i) + "  \r\n\n";
  std::string const compressed = compress_listing_result({ToolOutcomeStatus::Ok, log, std::nullopt});
  std::string expected = "… [omitted 18 lines]";
  for (int i = 19; i <= 30; ++i) expected += "\ncommit " + std::to_string(i);
  EXPECT_EQ(compressed, expected);

  ToolOutcome const failed{ToolOutcomeStatus::Error, "listing\n  Error: no such folder  \nmore", std::nullopt};
  // The error line appears twice: once as the key and once in its own place in the body.
  EXPECT_EQ(compress_listing_result(failed), "key: Error: no such folder\nlisting\nError: no such folder\nmore");
  // A marker in a successful result adds no key line.
  ToolOutcome const ok_with_marker{ToolOutcomeStatus::Ok, "Error: but ok", std::nullopt};
  EXPECT_EQ(compress_listing_result(ok_with_marker), "Error: but ok");

  std::string wide;
  for (int i = 0; i < 5; ++i) wide += std::string(100, static_cast<char>('a' + i)) + "\n";
  // After the trim, five lines of 100 and four breaks make 504 characters, which is above 400 and
  // is cut to 386 plus the marker.
  std::string const cut = compress_listing_result({ToolOutcomeStatus::Ok, wide, std::nullopt});
  EXPECT_EQ(chars(cut), 400u);
  EXPECT_TRUE(cut.ends_with("\n… [truncated]"));
}

}  // namespace
}  // namespace qc::agent::turn

/*
 * Checks the attachment rules on plain values, with no files created: validation, staged names,
 * image sniffing, size limits and the text block added to a prompt. Most tests walk a table of
 * inputs and exact expected results, where an empty error text stands for success. The paths used
 * here are never opened, so they need not exist.
 */
#include "core/agent/prompt/attachments.h"

#include <gtest/gtest.h>

namespace qc::agent::prompt {
namespace {

using runtime::AgentAttachment;
using runtime::AgentAttachmentKind;

// The default path gives the attachment the one source a file needs, so a case that varies the
// name fails on the name alone.
AgentAttachment file(std::string name, std::string path = "/x") {
  return {AgentAttachmentKind::File, std::move(name), std::nullopt, std::move(path), std::nullopt};
}

TEST(AttachmentsTest, ValidationTable) {
  struct Case {
    AgentAttachment attachment;
    std::string_view error;  // empty: accepted
  };
  // Names may have up to 255 characters here, and a trailing space is kept while a blank name is
  // refused. U+0085 is a control character that takes two bytes in UTF-8, neither below 0x20, so a
  // plain ASCII test would miss it. Having both sources or none gives the "exactly one" error; a
  // single source of the wrong kind gives the message for that kind.
  Case const cases[] = {
      {file("report.pdf"), ""},
      {file("report.pdf "), ""},
      {file("   "), "Attachment name is empty or too long"},
      {file(std::string(256, 'a')), "Attachment name is empty or too long"},
      {file(std::string(255, 'a')), ""},
      {file(".."), "Attachment name '..' is not a file name"},
      {file("a/b"), "Attachment name 'a/b' is not a file name"},
      {file("a\\b"), "Attachment name 'a\\b' contains invalid characters"},
      {file("a\tb"), "Attachment name 'a\tb' contains control characters"},
      {file("a\u0085b"), "Attachment name 'a\u0085b' contains control characters"},
      {{AgentAttachmentKind::File, "a", "text/plain; x", "/x", std::nullopt},
       "Attachment 'a' has an invalid media type"},
      {{AgentAttachmentKind::File, "a", "application/vnd.x+json", "/x", std::nullopt}, ""},
      {{AgentAttachmentKind::File, "a", std::nullopt, "/x", "data:"}, "Attachment 'a' must provide exactly one source"},
      {{AgentAttachmentKind::File, "a", std::nullopt, std::nullopt, std::nullopt},
       "Attachment 'a' must provide exactly one source"},
      {{AgentAttachmentKind::Image, "a", std::nullopt, "/x", std::nullopt}, "Image attachment 'a' requires data_url"},
      {{AgentAttachmentKind::File, "a", std::nullopt, std::nullopt, "data:"}, "File attachment 'a' requires path"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.attachment.name);
    std::vector<AgentAttachment> const one{c.attachment};
    auto result = validate_attachments(one);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
  // The nine entries are valid one by one, so the count is what fails.
  std::vector<AgentAttachment> const nine(9, file("a.txt"));
  EXPECT_EQ(validate_attachments(nine).error(), "Agent accepts at most 8 attachments per turn");
}

TEST(AttachmentsTest, StagedNamesAndSniffing) {
  struct Case {
    std::string_view name;
    std::string_view staged;
  };
  // The last suffix is lowercased and used if it is plain letters and digits of at most 16
  // characters. Sixteen letters pass, seventeen become bin, as do a space or a hyphen in the
  // suffix. A name ending in a dot keeps an empty suffix and gives "01.".
  Case const cases[] = {
      {"archive.tar.GZ", "01.gz"},
      {"notes", "01.bin"},
      {".env", "01.bin"},
      {"data.abcdefghijklmnopq", "01.bin"},
      {"data.abcdefghijklmnop", "01.abcdefghijklmnop"},
      {"draft.", "01."},
      {"report.pdf ", "01.bin"},
      {"x.p-f", "01.bin"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(staged_file_name(0, file(std::string(c.name)), std::nullopt), c.staged) << c.name;
  // The index counts from zero, so 6 becomes 07, and the detected image type wins over the .png in
  // the name.
  EXPECT_EQ(staged_file_name(6, file("a.png"), "image/jpeg"), "07.jpg");
  EXPECT_EQ(staged_file_name(1, file("a"), "image/webp"), "02.webp");

  EXPECT_EQ(sniff_image_mime(std::string_view("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(sniff_image_mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(sniff_image_mime("GIF87a.."), "image/gif");
  EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
  // The four bytes between RIFF and WEBP are a length field and may hold anything. The next check
  // is one byte short of the full twelve.
  EXPECT_EQ(sniff_image_mime("RIFF\x10\x20\x30\x40WEBP"), "image/webp");
  EXPECT_EQ(sniff_image_mime("RIFF\x10\x20\x30\x40WEB"), std::nullopt);
  // Seven of the eight signature bytes are not enough, so short input must yield no type.
  EXPECT_EQ(sniff_image_mime(std::string_view("\x89PNG\r\n\x1a", 7)), std::nullopt);
  EXPECT_EQ(sniff_image_mime(""), std::nullopt);
}

TEST(AttachmentsTest, SizeBoundaries) {
  struct Case {
    std::uint64_t total_before;
    std::uint64_t size;
    std::string_view error;
  };
  // With 52428800 already counted, a file of 52428801 breaks both limits and the per-file error is
  // the one reported. In the last case the sum would wrap round to 0 and slip under the total
  // limit, so overflow has its own error.
  Case const cases[] = {
      {0, 0, "Attachment 'a' must be between 1 byte and 52428800 bytes"},
      {0, 1, ""},
      {0, 52'428'800, ""},
      {0, 52'428'801, "Attachment 'a' must be between 1 byte and 52428800 bytes"},
      {52'428'800, 52'428'800, ""},
      {52'428'800, 52'428'801, "Attachment 'a' must be between 1 byte and 52428800 bytes"},
      {104'857'600, 1, "Agent attachments exceed the 104857600-byte total limit"},
      {std::numeric_limits<std::uint64_t>::max(), 1, "Total attachment size overflow"},
  };
  for (auto const& c : cases) {
    // The call updates the running total through its reference, so each case works on a copy.
    std::uint64_t total = c.total_before;
    auto result = check_attachment_size("a", c.size, total);
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.size;
    if (result) {
      EXPECT_EQ(total, c.total_before + c.size);
    }
  }
}

TEST(AttachmentsTest, Block) {
  // With nothing staged the text comes back unchanged, without a header or footer.
  EXPECT_EQ(attachment_block("hi", {}), "hi");
  // The first entry has no media type and falls back to application/octet-stream, and the quotes
  // in its original path must be escaped. The second has no original path and prints null. Both
  // staged paths shrink to the bare file name, so the real folder does not appear.
  std::vector<StagedAttachment> const staged{
      {"report.pdf ", "/d/threads/t/agent-attachments/u/01.bin", std::nullopt, "/home/u/a \"q\".pdf", 12,
       AgentAttachmentKind::File},
      {"shot.png", "/d/threads/t/agent-attachments/u/02.jpg", "image/jpeg", std::nullopt, 3,
       AgentAttachmentKind::Image},
  };
  std::string const block = attachment_block("Look.", staged);
  std::string const footer =
      "Copy attachment:// paths exactly; they are virtual references resolved by the runtime. For file attachments, "
      "original_path is the canonical absolute path selected by the user. Use vision.describe for images, "
      "os.fs.read_document for supported documents, os.fs.read for text or source files, and archive tools for "
      "archives. Do not interpret unknown binary formats as text.\n[/ATTACHED_FILES]";
  // Pins the length of the footer, so a space lost where two literals join is noticed.
  EXPECT_EQ(footer.size(), 388u);
  EXPECT_EQ(block,
            "Look.\n\n[ATTACHED_FILES]\n"
            "- kind=file; name=report.pdf ; mime=application/octet-stream; size=12; path=attachment://01.bin; "
            "original_path=\"/home/u/a \\\"q\\\".pdf\"\n"
            "- kind=image; name=shot.png; mime=image/jpeg; size=3; path=attachment://02.jpg; original_path=null\n" +
                footer);
}

}  // namespace
}  // namespace qc::agent::prompt

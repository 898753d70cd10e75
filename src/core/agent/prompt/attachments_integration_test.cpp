/*
 * Runs stage_attachments on real files in a temporary tree and checks the copies, the exact error
 * texts and what is left on disk. The fixture creates the thread folder before each test because
 * staging refuses to create it, and keeps the data tree apart from the source files. Tests build
 * attachments with file() and image(), pass them to stage(), then read the returned paths back.
 * After a failed call they use staging_empty() to show that no partial folder remains, so a test
 * that stages successfully first has to clear the staging root before such a check.
 */
#include "core/agent/prompt/attachments.h"

#include "core/agent/runtime/test_support.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qc::agent::prompt {
namespace {

namespace fs = std::filesystem;
using runtime::AgentAttachment;
using runtime::AgentAttachmentKind;
using runtime::testing::read_text;
using runtime::testing::TempDir;
using runtime::testing::write_text;

constexpr std::string_view kSession = "thread-1";

class StageAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(thread_dir()); }
  fs::path data() const { return m_dir.path() / "data"; }
  fs::path thread_dir() const { return data() / "threads" / std::string(kSession); }
  fs::path staging_root() const { return thread_dir() / "agent-attachments"; }
  fs::path source(std::string const& name) const { return m_dir.path() / "src" / name; }
  // A missing root counts as empty, so the check holds whether the failure came before or after
  // the root was created.
  bool staging_empty() const { return !fs::exists(staging_root()) || fs::is_empty(staging_root()); }

  // Gives a file a large size without writing its content, which keeps the tests at the 50 MiB
  // limit quick to set up.
  fs::path sparse(std::string const& name, std::uint64_t size) const {
    fs::path const p = source(name);
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary); }
    // resize_file needs an existing file, hence the scoped stream above, which creates it and
    // closes it before the size changes.
    fs::resize_file(p, size);
    return p;
  }

  // A file attachment carries a path and no data URL; image() below fills the opposite pair.
  static AgentAttachment file(std::string name, fs::path const& path) {
    return {AgentAttachmentKind::File, std::move(name), std::nullopt, path.string(), std::nullopt};
  }
  // The header is the part before the comma, so a test can declare one type and send the bytes of
  // another.
  static AgentAttachment image(std::string name, std::string_view bytes,
                               std::string_view header = "data:image/png;base64") {
    return {AgentAttachmentKind::Image, std::move(name), std::nullopt, std::nullopt,
            std::string(header) + "," + utils::base64_encode(bytes)};
  }

  tl::expected<StagedAttachments, std::string> stage(std::vector<AgentAttachment> const& list) {
    return stage_attachments(data(), kSession, list);
  }

 private:
  TempDir m_dir;
};

TEST_F(StageAttachmentsTest, FilesAndImagesAreCopiedUnderNumberedNames) {
  write_text(source("Notes.MD"), "# notes\n");
  std::string const png("\x89PNG\r\n\x1a\nrest", 12);
  std::string const jpeg("\xFF\xD8\xFF\xE0jfif", 8);
  std::string const gif = "GIF89a-gif";
  // The explicit length matters here: the size field holds zero bytes, and a string built from the
  // bare literal would stop after five characters.
  std::string const webp("RIFF\x04\x00\x00\x00WEBPVP8 ", 16);
  // The third entry declares image/png but holds JPEG bytes. It must come out as 03.jpg with
  // image/jpeg, which shows that the bytes decide and not the header.
  std::vector<AgentAttachment> list{file("Notes.MD", source("Notes.MD")), image("a.png", png),
                                    image("says png", jpeg, "data:image/png;base64"), image("g", gif),
                                    image("w", webp)};
  // A file keeps the media type it was given, while the images get theirs from their content.
  list[0].media_type = "text/markdown";
  auto staged = stage(list);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->folder);
  // The returned folder is canonical, so the expected root is made canonical too; the temporary
  // directory may itself be reached through a link.
  EXPECT_EQ(staged->folder->parent_path(), fs::canonical(staging_root()));
  EXPECT_EQ(staged->folder->filename().string().size(), 36u);
  ASSERT_EQ(staged->files.size(), 5u);
  std::string_view const names[] = {"01.md", "02.png", "03.jpg", "04.gif", "05.webp"};
  std::string_view const mimes[] = {"text/markdown", "image/png", "image/jpeg", "image/gif", "image/webp"};
  std::string const bytes[] = {"# notes\n", png, jpeg, gif, webp};
  for (std::size_t i = 0; i < 5; ++i) {
    auto const& f = staged->files[i];
    EXPECT_EQ(f.staged_path, *staged->folder / names[i]);
    EXPECT_EQ(f.media_type, mimes[i]);
    EXPECT_EQ(read_text(f.staged_path), bytes[i]);
    EXPECT_EQ(f.size, bytes[i].size());
  }
  EXPECT_EQ(staged->files[0].original_path, fs::canonical(source("Notes.MD")));
  // Image bytes arrive inline, so there is no source path to report.
  EXPECT_FALSE(staged->files[1].original_path);

  // A second turn stages into a folder of its own.
  auto again = stage({file("n.md", source("Notes.MD"))});
  ASSERT_TRUE(again);
  EXPECT_NE(*again->folder, *staged->folder);
}

TEST_F(StageAttachmentsTest, NothingToStageTouchesNothing) {
  auto staged = stage({});
  ASSERT_TRUE(staged);
  // Success with an empty list leaves folder unset, so callers must test it before they
  // dereference it.
  EXPECT_FALSE(staged->folder);
  EXPECT_FALSE(fs::exists(staging_root()));
}

TEST_F(StageAttachmentsTest, OnlyRegularFilesAreCopiedAndFailuresRemoveTheFolder) {
  write_text(source("real.txt"), "x");
  fs::create_directories(source("dir"));
  // The link points at a good regular file, so its rejection shows that the link itself is
  // examined and not its target.
  fs::create_symlink(source("real.txt"), source("link.txt"));
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing.
  ASSERT_EQ(::mkfifo(source("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
  };
  // The last case fails while its path is being resolved and carries the system error; the others
  // exist but are of the wrong kind.
  std::vector<Case> const cases = {
      {"dir", source("dir"), "Attachment 'dir' is not a regular file"},
      {"link.txt", source("link.txt"), "Attachment 'link.txt' is not a regular file"},
      {"fifo", source("fifo"), "Attachment 'fifo' is not a regular file"},
      {"null", "/dev/null", "Attachment 'null' is not a regular file"},
      {"gone", source("gone"), "Could not resolve attachment 'gone': No such file or directory (os error 2)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The good file first: the failure must also remove what was already staged.
    auto staged = stage({file("real.txt", source("real.txt")), file(c.name, c.path)});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.error);
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(StageAttachmentsTest, ImageFailures) {
  struct Case {
    AgentAttachment attachment;
    std::string error;
  };
  // The eight-character payload is accepted, yet fails with a newline added or when cut to six
  // characters, since base64 works in groups of four. The empty payload reports the size error, so
  // size is checked before the image format.
  std::vector<Case> const cases = {
      {{AgentAttachmentKind::Image, "i", std::nullopt, std::nullopt, "data:image/png;base64"},
       "Image attachment 'i' has an invalid data URL"},
      {image("i", "GIF89a", "data:text/plain;base64"), "Image attachment 'i' requires a base64 image data URL"},
      {{AgentAttachmentKind::Image, "i", std::nullopt, std::nullopt, "data:image/png;base64,R0lGODlh"}, ""},
      {{AgentAttachmentKind::Image, "i", std::nullopt, std::nullopt, "data:image/png;base64,R0lGODlh\n"},
       "Image attachment 'i' is not valid base64: "},
      {{AgentAttachmentKind::Image, "i", std::nullopt, std::nullopt, "data:image/png;base64,R0lGOD"},
       "Image attachment 'i' is not valid base64: "},
      {image("i", "plain text"), "Image attachment 'i' is not a supported image"},
      {{AgentAttachmentKind::Image, "i", std::nullopt, std::nullopt, "data:image/png;base64,"},
       "Attachment 'i' must be between 1 byte and 52428800 bytes"},
  };
  for (auto const& c : cases) {
    // The attachments all share the name 'i', so the start of the URL tells the cases apart.
    SCOPED_TRACE(c.attachment.data_url->substr(0, 40));
    auto staged = stage({c.attachment});
    if (c.error.empty()) {
      EXPECT_TRUE(staged) << staged.error();
      // Without this the accepted case would leave its folder behind and the next staging_empty()
      // check would fail.
      fs::remove_all(staging_root());
      continue;
    }
    ASSERT_FALSE(staged);
    // A prefix is compared because the decoder's own detail follows the colon in the base64
    // messages.
    EXPECT_TRUE(staged.error().starts_with(c.error)) << staged.error();
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(StageAttachmentsTest, SizeLimitsFromMetadata) {
  fs::path const exact = sparse("exact.bin", 52'428'800);
  fs::path const over = sparse("over.bin", 52'428'801);
  write_text(source("one.txt"), "1");
  write_text(source("empty.txt"), "");

  // Two files of 52428800 bytes add up to exactly 104857600, so both limits are inclusive.
  auto big = stage({file("exact.bin", exact), file("exact2.bin", exact)});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->files[1].size, 52'428'800u);
  EXPECT_EQ(fs::file_size(big->files[1].staged_path), 52'428'800u);
  fs::remove_all(staging_root());

  // One more byte makes 104857601. The failure comes at the third file, after two large ones that
  // must not remain staged.
  auto third = stage({file("exact.bin", exact), file("exact2.bin", exact), file("one.txt", source("one.txt"))});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Agent attachments exceed the 104857600-byte total limit");
  EXPECT_TRUE(staging_empty());

  EXPECT_EQ(stage({file("over.bin", over)}).error(), "Attachment 'over.bin' must be between 1 byte and 52428800 bytes");
  EXPECT_EQ(stage({file("empty.txt", source("empty.txt"))}).error(),
            "Attachment 'empty.txt' must be between 1 byte and 52428800 bytes");
  EXPECT_TRUE(staging_empty());
}

TEST_F(StageAttachmentsTest, TheThreadFolderMustExistDirectlyUnderTheThreads) {
  write_text(source("a.txt"), "a");
  std::vector<AgentAttachment> const list{file("a.txt", source("a.txt"))};
  auto missing = stage_attachments(data(), "thread-2", list);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not resolve agent thread directory: ")) << missing.error();
  // The failed call must not have created the folder it was looking for.
  EXPECT_FALSE(fs::exists(data() / "threads" / "thread-2"));

  // A thread folder that is a link to elsewhere escapes the threads root.
  fs::create_directories(source("elsewhere"));
  fs::create_directory_symlink(source("elsewhere"), data() / "threads" / "thread-3");
  auto escaped = stage_attachments(data(), "thread-3", list);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "Agent thread directory escapes the threads root");
  EXPECT_TRUE(fs::is_empty(source("elsewhere")));

  // Joined to the threads root, this session name would mean data/x, outside the root. The test
  // asks for a refusal and leaves the message open.
  EXPECT_FALSE(stage_attachments(data(), "../x", list));
}

}  // namespace
}  // namespace qc::agent::prompt

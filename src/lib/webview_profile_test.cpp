/*
 * Checks the UUID parser against one known id in several spellings, the profile function against
 * real folders, and the second-instance notice line. The fixture gives each profile test a folder
 * that does not exist yet, so a test creates just what its case needs. Calling the profile
 * function twice shows whether an id lasts, first through the file and then through the digest
 * alone.
 */
#include "lib/webview_profile.h"

#include "lib/run.h"
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qc::lib {
namespace {

constexpr StoreId kId = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                         0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(WebviewStoreIdTest, FourFormsAndWhiteSpace) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
  };
  // The refused UUID-like texts keep a valid length, 36 or 38 characters, so the checks on
  // hyphens, braces and digits must catch them rather than the switch on length.
  Case const cases[] = {
      {"simple", "67e5504410b1426f9247bb680e5fe0c8", true},
      {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"braced with line end", "{67e55044-10b1-426f-9247-bb680e5fe0c8}\n", true},
      {"urn", "  urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8  ", true},
      {"misplaced hyphen", "67e5504-410b1-426f-9247-bb680e5fe0c8", false},
      {"braces unbalanced", "{67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
      {"not hex", "67e55044-10b1-426f-9247-bb680e5fe0cz", false},
      {"empty", "", false},
      {"other text", "hello", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = parse_uuid_any(c.text);
    EXPECT_EQ(id.has_value(), c.ok);
    // The second test on id keeps a wrongly refused text from being dereferenced; the expectation
    // above has already recorded that failure.
    if (c.ok && id) {
      EXPECT_EQ(*id, kId);
    }
  }
}

struct ProfileFixture : ::testing::Test {
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the path, hence the removal both before and after each.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qc-profile-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::remove_all(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read(std::filesystem::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ProfileFixture, KeepsAValidIdAndReplacesOtherText) {
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line reads it.
  std::ofstream(dir / "webview-store-id") << "{67e55044-10b1-426f-9247-bb680e5fe0c8}\n";
  auto p = make_webview_profile(dir);
  EXPECT_EQ(p.store_id, kId);
  EXPECT_EQ(p.data_folder, dir / "webview");
  EXPECT_EQ(read(dir / "webview-store-id"), "{67e55044-10b1-426f-9247-bb680e5fe0c8}\n") << "not rewritten";

  std::ofstream(dir / "webview-store-id") << "garbage";
  auto fresh = make_webview_profile(dir);
  std::string const text = read(dir / "webview-store-id");
  ASSERT_EQ(text.size(), 36u) << "lower-case hyphenated, no line end";
  // Parsing the written text must give the id that was returned, which ties the file to the
  // result.
  EXPECT_EQ(parse_uuid_any(text), fresh.store_id);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(text[14], '4') << "version 4";
  EXPECT_EQ(make_webview_profile(dir).store_id, fresh.store_id) << "read back on the next start";
}

TEST_F(ProfileFixture, UnwritableFolderFallsBackToTheDigestOfItsPath) {
  // A profile below a plain file can never be created, not even by root.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain-file") << "x";
  std::filesystem::path const profile = dir / "plain-file" / "profile";
  // Neither call can leave a file behind, so equal ids can come only from the path.
  auto a = make_webview_profile(profile);
  auto b = make_webview_profile(profile);
  EXPECT_EQ(a.store_id, b.store_id) << "the same folder always yields the same id";
  auto const digest = utils::sha256(profile.native());
  EXPECT_TRUE(std::equal(a.store_id.begin(), a.store_id.end(), digest.begin()));
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST(SecondInstanceTest, NoticeLineListsTheArguments) {
  // The second argument holds a quote, which must appear escaped inside the quoted list entry.
  EXPECT_EQ(
      second_instance_line({"quorix://open?x=1", "a\"b"}),
      "a new app instance was opened with [\"quorix://open?x=1\", \"a\\\"b\"] and the deep link event was already "
      "triggered");
  EXPECT_EQ(second_instance_line({}),
            "a new app instance was opened with [] and the deep link event was already triggered");
}

}  // namespace
}  // namespace qc::lib

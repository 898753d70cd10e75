/*
 * Checks on real temporary folders how stored names become paths, what decompress writes or
 * refuses, and how the unpacked backend is rearranged. Archives are built with write_archive,
 * mostly in a folder beside the data folder, then unpacked below the data folder and judged by
 * what is on disk. Many error texts are compared in full, so rewording one in the implementation
 * breaks a test here.
 */
#include "core/filesystem/archive_commands.h"

#include "core/filesystem/archive_reader.h"
#include "core/filesystem/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qc::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::FixtureEntry;
using testing::FixtureFormat;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using Type = FixtureEntry::Type;

// The test framework builds a new fixture for each test, so no files carry over. `tmp` must stay
// declared first, because the two paths after it are initialised from it. `outside` is a sibling
// of `data`, so "../outside" seen from the data folder leads to a folder that exists and could
// really be written to.
struct ArchiveFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path outside = tmp.path() / "outside";
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(outside);
  }
};

// Runs the same names through both rules side by side; an empty optional means the name is
// refused.
TEST(EntryNameTest, TarAndZipRules) {
  struct Case {
    std::string_view name;
    std::optional<fs::path> tar;
    std::optional<fs::path> zip;
  };
  // For "a/../b.txt" the TAR rule stops at the "..", while the ZIP rule drops "a" and keeps
  // "b.txt". In "a/../../x" the second ".." finds nothing left to drop, so both refuse. The TAR
  // rule loses the slash of "/abs.txt" as an empty part and takes "C:/x" and "\x" as ordinary
  // names.
  Case const cases[] = {
      {"a/b.txt", fs::path("a/b.txt"), fs::path("a/b.txt")},
      {"./a//b.txt", fs::path("a/b.txt"), fs::path("a/b.txt")},
      {"/abs.txt", fs::path("abs.txt"), std::nullopt},
      {"a/../b.txt", std::nullopt, fs::path("b.txt")},
      {"../x", std::nullopt, std::nullopt},
      {"a/../../x", std::nullopt, std::nullopt},
      {"C:/x", fs::path("C:/x"), std::nullopt},
      {"\\x", fs::path("\\x"), std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tar_entry_path(c.name), c.tar);
    EXPECT_EQ(zip_enclosed_name(c.name), c.zip);
  }
}

TEST_F(ArchiveFixture, TarGzStaysInsideKeepsModesAndSafeLinks) {
  fs::path const archive = outside / "backend.tar.gz";
  // The order matters for the hard link: "bin/llama-server" has to be on disk before "bin/hard"
  // can be linked to it. The names and links that lead out stand between good entries, so the test
  // also shows that they are passed over and the rest is still unpacked.
  testing::write_archive(archive, FixtureFormat::TarGz,
                         {
                             {"bin/llama-server", "#!/bin/sh\necho ok\n", 0755},
                             {"../escape.txt", "no", 0644},
                             {"/abs.txt", "rooted", 0644},
                             {"lib/libx.so.1", "lib", 0644},
                             {"lib/libx.so", "", 0, Type::Symlink, "libx.so.1"},
                             {"lib/evil", "", 0, Type::Symlink, "/etc"},
                             {"lib/up", "", 0, Type::Symlink, "../../outside"},
                             {"bin/hard", "", 0, Type::Hardlink, "bin/llama-server"},
                             {"bin/hard-out", "", 0, Type::Hardlink, "../outside/secret"},
                             {"setuid", "x", 04755},
                         });
  // Refused entries do not fail a TAR extraction, so success is expected despite them. The
  // absolute archive path replaces the data folder when the two are joined.
  ASSERT_TRUE(decompress(data, archive.string(), "backends/b1")) << "an archive outside the data folder is accepted";
  fs::path const out = data / "backends" / "b1";
  EXPECT_EQ(slurp(out / "bin" / "llama-server"), "#!/bin/sh\necho ok\n");
  // Relies on a umask that leaves the execute bits alone, as 022 does: 0755 stays 0755.
  EXPECT_EQ(mode_of(out / "bin" / "llama-server") & 0111, 0111u) << "the executable bit is kept";
  // The stored 04755 is masked with 0777 before the file is created, which leaves 0755.
  EXPECT_EQ(mode_of(out / "setuid") & 06000, 0u) << "set-id bits are not";
  // From data/backends/b1 the name "../escape.txt" would land in data/backends; the next check
  // looks at the top of the temporary folder as well.
  EXPECT_FALSE(fs::exists(data / "backends" / "escape.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
  EXPECT_EQ(slurp(out / "abs.txt"), "rooted") << "a rooted name lands beneath the output";
  EXPECT_EQ(fs::read_symlink(out / "lib" / "libx.so"), "libx.so.1") << "a link inside the output is made";
  // symlink_status looks at the link itself. For "lib/up" a check that follows links would prove
  // nothing: its target is data/backends/outside, which does not exist, so the link would seem
  // absent even if it had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "lib" / "evil"))) << "a link out of the output is not";
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "lib" / "up")));
  // The two names are "bin/llama-server" and "bin/hard", sharing one file.
  EXPECT_EQ(fs::hard_link_count(out / "bin" / "llama-server"), 2u);
  // Its target starts with "..", which tar_entry_path refuses for link targets as it does for
  // names.
  EXPECT_FALSE(fs::exists(out / "bin" / "hard-out"));

  // Running the extracted program is the point of keeping its mode.
  EXPECT_EQ(std::system((out / "bin" / "llama-server").c_str()), 0);
}

TEST_F(ArchiveFixture, NoExistingLinkIsFollowedOut) {
  fs::path const out = data / "b2";
  fs::create_directories(out);
  // This link is on disk beforehand and not an entry of the archive, so the check on link targets
  // does not see it; the opening of the parent folder has to stop the write.
  fs::create_symlink(outside, out / "linkdir");
  fs::path const archive = outside / "a.tar.gz";
  testing::write_archive(archive, FixtureFormat::TarGz, {{"linkdir/planted.txt", "x", 0644}});
  auto r = decompress(data, archive.string(), "b2");
  ASSERT_FALSE(r);
  // This text is made by real_parent, so the match also shows which step refused.
  EXPECT_NE(r.error().find("which is not a folder"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));

  // The same through a zip, and through a file link at the entry's own place.
  spit(outside / "victim.txt", "keep");
  // Here the link stands at the entry's own name, not on the way to it. It is removed without
  // being followed and a new file is created in its place, so the extraction succeeds and the
  // victim keeps its text.
  fs::create_symlink(outside / "victim.txt", out / "f.txt");
  fs::path const zip = outside / "a.zip";
  testing::write_archive(zip, FixtureFormat::Zip, {{"f.txt", "replaced", 0644}});
  ASSERT_TRUE(decompress(data, zip.string(), "b2"));
  EXPECT_EQ(slurp(outside / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "f.txt")) << "the link itself was replaced by the file";
  EXPECT_EQ(slurp(out / "f.txt"), "replaced");
}

// A link is judged by where it leads once the links extracted before it (or after it) are
// followed: "b -> ." makes "b/.." the output's parent, so no chain of entries may lead out.
TEST_F(ArchiveFixture, LinkChainsThatLeadOutAreNotMade) {
  struct Case {
    std::string name;
    std::vector<FixtureEntry> entries;
  };
  // Read as plain text, "x/b/../../outside" is just "outside" in the output folder. With "b"
  // leading to ".", x/b is x itself, the first ".." reaches the output folder and the second its
  // parent. In the third case "x/y/b" and "x/c" both resolve to x, so "c/../../z" climbs out the
  // same way. The second case puts the climb first, when "b" is not on disk yet, so a check
  // against the disk would miss it.
  std::vector<Case> const cases = {
      {"link to the folder, then a climb through it",
       {{"x/b", "", 0, Type::Symlink, "."}, {"x/f", "", 0, Type::Symlink, "b/../../outside"}}},
      {"the climb first, the link to the folder after it",
       {{"x/f", "", 0, Type::Symlink, "b/../../outside"}, {"x/b", "", 0, Type::Symlink, "."}}},
      {"a chain of two links",
       {{"x/y/b", "", 0, Type::Symlink, ".."},
        {"x/c", "", 0, Type::Symlink, "y/b"},
        {"x/f", "", 0, Type::Symlink, "c/../../z"}}},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const out_name = "l" + std::to_string(++n);
    fs::path const archive = outside / (out_name + ".tar.gz");
    testing::write_archive(archive, FixtureFormat::TarGz, c.entries);
    (void)decompress(data, archive.string(), out_name);
    fs::path const out = data / out_name;
    // The iterator does not descend into links to folders by default, so "b -> ." causes no
    // endless walk.
    for (auto const& entry : fs::recursive_directory_iterator(out)) {
      if (!fs::is_symlink(entry.symlink_status())) continue;
      std::error_code ec;
      // weakly_canonical resolves what exists and accepts a missing rest, so dangling links can be
      // judged too.
      fs::path const real = fs::weakly_canonical(entry.path(), ec);
      // The slash on both sides keeps "l1" from matching a sibling such as "l10", and lets a link
      // to the output folder itself count as inside.
      std::string const inside = fs::canonical(out).string() + "/";
      EXPECT_TRUE((real.string() + "/").starts_with(inside)) << entry.path() << " leads to " << real;
    }
  }
  // Ordinary links of a backend still come out.
  fs::path const archive = outside / "libs.tar.gz";
  // For "bin/here" the target "./../lib/./libx.so.1" drops its dots, climbs once from "bin" to the
  // output folder and then names "lib", so its one ".." comes before the first name and is
  // accepted.
  testing::write_archive(archive, FixtureFormat::TarGz,
                         {{"lib/libx.so.1", "elf", 0644},
                          {"lib/libx.so", "", 0, Type::Symlink, "libx.so.1"},
                          {"bin/libx.so", "", 0, Type::Symlink, "../lib/libx.so"},
                          {"bin/here", "", 0, Type::Symlink, "./../lib/./libx.so.1"}});
  ASSERT_TRUE(decompress(data, archive.string(), "libs"));
  // Reading goes through the link, so the text proves that the link leads to the library.
  EXPECT_EQ(slurp(data / "libs" / "bin" / "libx.so"), "elf");
  EXPECT_EQ(slurp(data / "libs" / "bin" / "here"), "elf");
}

// An archive that expands past the output volume's free space fails before it fills the disk:
// a small archive of zeros stops at the free space, not at the 64 GiB cap.
TEST_F(ArchiveFixture, ExtractionStopsAtTheFreeSpaceOfTheVolume) {
  // 1048576 bytes against two files of 614400 bytes each: the first fits, and the second crosses
  // the limit at 1228800 in total. This shows that the bound covers the archive as a whole and not
  // single entries.
  std::uint64_t const free = 1024 * 1024;
  // Stands in for statvfs, so that the test does not depend on the real disk.
  auto small_volume = [&](fs::path const&) -> std::optional<std::uint64_t> { return free; };
  for (FixtureFormat format : {FixtureFormat::TarGz, FixtureFormat::Zip}) {
    bool const zip = format == FixtureFormat::Zip;
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    fs::path const archive = outside / (zip ? "zeros.zip" : "zeros.tar.gz");
    testing::write_archive(
        archive, format,
        {{"a.bin", std::string(600 * 1024, '\0'), 0644}, {"b.bin", std::string(600 * 1024, '\0'), 0644}});
    // Confirms that the archive is small, so its own size could not have given the expansion away.
    ASSERT_LT(fs::file_size(archive), 64u * 1024);
    std::string const out = zip ? "z-full" : "t-full";
    auto r = decompress(data, archive.string(), out, small_volume);
    ASSERT_FALSE(r);
    // decompress reports the canonical output path, which equals this one as long as the temporary
    // folder's path holds no links.
    EXPECT_EQ(r.error(), "the archive expands beyond the 1048576 bytes free for " + (data / out).string());
    // Adds up what was left on disk. A block that would cross the limit is counted before it is
    // written and then not written, so the sum cannot exceed the limit.
    std::uint64_t written = 0;
    for (auto const& e : fs::recursive_directory_iterator(data / out))
      if (e.is_regular_file()) written += fs::file_size(e.path());
    EXPECT_LE(written, free);
    // With room enough it unpacks.
    ASSERT_TRUE(decompress(data, archive.string(), out + "-ok"));
  }
}

TEST_F(ArchiveFixture, ZipEntriesAndRefusedNames) {
  fs::path const zip = outside / "ok.zip";
  // "a/../b.txt" folds to "b.txt". The folders of "deep/no/folders/f.txt" have no entries of their
  // own and are made on the way to the file. "empty/" is a folder because of its trailing slash.
  testing::write_archive(zip, FixtureFormat::Zip,
                         {
                             {"a/../b.txt", "bee", 0644},
                             {"deep/no/folders/f.txt", "f", 0644},
                             {"tools/llama-server", "bin", 0755},
                             {"empty/", "", 0, Type::Dir},
                         });
  ASSERT_TRUE(decompress(data, zip.string(), "z"));
  EXPECT_EQ(slurp(data / "z" / "b.txt"), "bee");
  EXPECT_EQ(slurp(data / "z" / "deep" / "no" / "folders" / "f.txt"), "f");
  EXPECT_EQ(mode_of(data / "z" / "tools" / "llama-server") & 0100, 0100u);
  EXPECT_TRUE(fs::is_directory(data / "z" / "empty"));

  struct Case {
    std::string_view name;
    std::string entry;
  };
  // Each name meets a different rule: a climb with nothing to drop, a leading slash, and a drive
  // letter.
  Case const cases[] = {{"climbs", "../evil.txt"}, {"rooted", "/evil.txt"}, {"drive", "C:/evil.txt"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const bad = outside / (std::string(c.name) + ".zip");
    // The bad entry sits between two good ones, which shows that extraction stops at it and
    // neither undoes the first nor goes on to the last.
    testing::write_archive(bad, FixtureFormat::Zip,
                           {{"first.txt", "1", 0644}, {c.entry, "x", 0644}, {"after.txt", "2", 0644}});
    auto r = decompress(data, bad.string(), std::string("bad-") + std::string(c.name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid zip entry path");
    fs::path const out = data / (std::string("bad-") + std::string(c.name));
    EXPECT_TRUE(fs::exists(out / "first.txt")) << "entries before it stay";
    EXPECT_FALSE(fs::exists(out / "after.txt"));
    EXPECT_FALSE(fs::exists(data / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
  }
}

TEST_F(ArchiveFixture, DecompressGatesAndKinds) {
  fs::path const archive = outside / "a.tar.gz";
  testing::write_archive(archive, FixtureFormat::TarGz, {{"x", "1", 0644}});

  struct Case {
    std::string_view name;
    std::string output;
    fs::path refused;
  };
  // "../outside/o1" joined to the data folder normalizes to outside/o1, and an absolute output
  // replaces the data folder altogether.
  Case const refusals[] = {
      {"dot-dot", "../outside/o1", outside / "o1"},
      {"absolute elsewhere", (outside / "o2").string(), outside / "o2"},
  };
  for (Case const& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = decompress(data, archive.string(), c.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Error: output directory " + c.refused.string() + " is not under velmo_data_folder " + data.string());
    EXPECT_FALSE(fs::exists(c.refused)) << "refused before anything is created";
  }

  // A link inside the data folder that leads out is judged by where it leads.
  fs::create_symlink(outside, data / "link-out");
  // By its text this path lies in the data folder, so the refusal depends on the links being
  // resolved.
  auto through_link = decompress(data, archive.string(), "link-out/o3");
  ASSERT_FALSE(through_link);
  EXPECT_FALSE(fs::exists(outside / "o3"));

  // The copy exists and can be opened, so the answer is about the format and not about a missing
  // file.
  fs::copy_file(archive, outside / "a.TAR.GZ");
  auto upper = decompress(data, (outside / "a.TAR.GZ").string(), "upper");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), "Unsupported file format. Only .tar.gz and .zip are supported.");
  EXPECT_TRUE(fs::is_directory(data / "upper")) << "the output folder exists by then";

  // With a supported suffix the error comes from the reader's own attempt to open the file.
  auto missing = decompress(data, "nothing.tar.gz", "m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // libarchive reads uncompressed input even when just the gzip filter is enabled, so the refusal
  // comes from the filter check at the first entry.
  fs::path const bare = outside / "bare.tar.gz";
  testing::write_archive(bare, FixtureFormat::Tar, {{"x", "1", 0644}});
  EXPECT_FALSE(decompress(data, bare.string(), "bare")) << "a TAR that is not gzip-compressed is refused";

  spit(data / "relative.tar.gz", slurp(archive));
  ASSERT_TRUE(decompress(data, "relative.tar.gz", "rel")) << "paths are relative to the data folder";
  EXPECT_EQ(slurp(data / "rel" / "x"), "1");
}

// Goes through finished, flat, nested and unusable layouts, each in its own folder under the data
// folder.
TEST_F(ArchiveFixture, BackendLayouts) {
  fs::path const flat = data / "backends" / "flat";
  spit(flat / "llama-server", "exe");
  spit(flat / "libggml.so", "lib");
  spit(flat / "version.txt", "b1");
  spit(flat / "backend.txt", "cpu");
  ASSERT_TRUE(normalize_backend_layout(data, "backends/flat", "llama-server"));
  EXPECT_EQ(slurp(flat / "build" / "bin" / "llama-server"), "exe");
  EXPECT_EQ(slurp(flat / "build" / "bin" / "libggml.so"), "lib");
  EXPECT_TRUE(fs::exists(flat / "version.txt"));
  EXPECT_TRUE(fs::exists(flat / "backend.txt"));
  EXPECT_FALSE(fs::exists(flat / "llama-server"));
  // The executable is in place by now, so the call returns before it lists or moves anything.
  ASSERT_TRUE(normalize_backend_layout(data, "backends/flat", "llama-server")) << "a finished folder is left as it is";

  // "sub" moves as one entry with its contents and lands beside the "rpc" folder that was already
  // in build/bin.
  fs::path const nested = data / "backends" / "nested";
  spit(nested / "llama-b1234-bin-ubuntu-x64" / "llama-server", "exe");
  spit(nested / "llama-b1234-bin-ubuntu-x64" / "sub" / "rpc", "r");
  spit(nested / "build" / "bin" / "rpc" / "old", "stale");
  ASSERT_TRUE(normalize_backend_layout(data, "backends/nested", "llama-server"));
  EXPECT_EQ(slurp(nested / "build" / "bin" / "llama-server"), "exe");
  EXPECT_FALSE(fs::exists(nested / "llama-b1234-bin-ubuntu-x64"));
  EXPECT_TRUE(fs::exists(nested / "build" / "bin" / "sub" / "rpc"));

  fs::path const two = data / "backends" / "two";
  spit(two / "llama-a" / "llama-server", "a");
  spit(two / "llama-b" / "llama-server", "b");
  ASSERT_TRUE(normalize_backend_layout(data, "backends/two", "llama-server"));
  // Listing order decides which folder is taken, so the test just asks that one is gone and the
  // other is left.
  EXPECT_NE(fs::exists(two / "llama-a"), fs::exists(two / "llama-b")) << "only the first llama- folder moves";

  // The same library name stands at the top level and in build/bin; the text tells which one
  // survived.
  fs::path const replace = data / "backends" / "replace";
  spit(replace / "llama-server", "new");
  spit(replace / "build" / "bin" / "libggml.so", "old");
  spit(replace / "libggml.so", "fresh");
  ASSERT_TRUE(normalize_backend_layout(data, "backends/replace", "llama-server"));
  EXPECT_EQ(slurp(replace / "build" / "bin" / "libggml.so"), "fresh") << "a destination entry is replaced";

  // "other" lacks the "llama-" prefix and holds no executable, so no layout is recognised.
  fs::create_directories(data / "backends" / "none" / "other");
  EXPECT_EQ(normalize_backend_layout(data, "backends/none", "llama-server").error(),
            "Backend extracted but llama-server was not found at expected path " +
                (data / "backends" / "none" / "build" / "bin" / "llama-server").string());
  // An empty output would otherwise name the data folder itself.
  EXPECT_EQ(normalize_backend_layout(data, "", "llama-server").error(),
            "normalize_backend_layout error: Invalid argument");
  EXPECT_EQ(normalize_backend_layout(data, "x", "").error(), "normalize_backend_layout error: Invalid argument");
  EXPECT_EQ(normalize_backend_layout(data, "../outside", "llama-server").error(),
            "Error: output directory " + outside.string() + " is not under velmo_data_folder " + data.string());
}

TEST_F(ArchiveFixture, MoveBackendEntryTexts) {
  // "/" has no filename part, so it is refused before the disk is touched.
  EXPECT_EQ(move_backend_entry("/", data).error(), "Invalid backend entry path: /");
  // Neither the source nor the target folder exists. The function creates no folders, so the error
  // is that of the rename, with both full paths in the text.
  auto r = move_backend_entry(data / "missing", data / "nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to move backend entry " + (data / "missing").string() + " -> " +
                           (data / "nowhere" / "missing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qc::filesystem

/*
 * Runs the archive tools on real ZIP and tar files built in a temporary folder and compares whole
 * outcomes, texts included. Tar files come from libarchive's writer, and ZIPs from a crafting
 * helper, a hand-built byte layout or Python, which allows headers that disagree with the data.
 * Calls go through run_archive_tool, so argument handling and relative paths are exercised too.
 * After an extraction the tests look at the disk: what was written, what was left alone, and that
 * a refused plan creates nothing.
 */
#include "core/agent/tools/archive/archive_tools.h"

#include "core/agent/tools/tool_args.h"
#include "testing/zip-crafter/zip_crafter.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qc::agent::tools {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ToolOutcome and outside the unnamed one; otherwise a failed comparison would not print the
// summary and details.
inline void PrintTo(ToolOutcome const& outcome, std::ostream* os) {
  *os << tool_status_name(outcome.status) << " \"" << outcome.summary << "\"";
  if (outcome.details) *os << " " << outcome.details->dump();
}

namespace {

namespace fs = std::filesystem;
using testing_zip::CraftedEntry;

struct TarEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  unsigned mode = 0644;
  // Replaces the size in the header when set; otherwise write_tar uses the length of data.
  std::optional<std::int64_t> declared;
  std::string link;
};

TarEntry tar_file(std::string name, std::string data, std::optional<std::int64_t> declared = std::nullopt) {
  TarEntry t;
  t.name = std::move(name);
  t.data = std::move(data);
  t.declared = declared;
  return t;
}
// For folders and links: no data, so the header's size is 0, and a link target when one is given.
TarEntry tar_special(std::string name, unsigned type, std::string link = {}) {
  TarEntry t;
  t.name = std::move(name);
  t.type = type;
  t.mode = 0755;
  t.link = std::move(link);
  return t;
}
// The mode carries the file type in its upper bits: 0100644 is a regular file, 040755 a folder and
// 0120777 a link. A declared size makes the headers disagree with the data.
CraftedEntry zip_entry(std::string name, std::string data, std::uint32_t mode = 0100644, bool deflate = true,
                       std::optional<std::uint32_t> declared = std::nullopt) {
  CraftedEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.unix_mode = mode;
  e.deflate = deflate;
  e.declared_size = declared;
  return e;
}

// A one-entry ZIP whose data is already packed with the given method (93: zstd), made by Unix.
std::string method_zip(std::uint16_t method, std::string const& name, std::string const& raw,
                       std::string const& packed) {
  // Appends the low bytes first, as ZIP headers need: 0x04034b50 comes out as 50 4B 03 04.
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The checksum covers the raw bytes, not the packed ones, because a reader compares it after
  // unpacking.
  std::uint32_t const crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<unsigned char const*>(raw.data()), static_cast<unsigned>(raw.size())));
  std::string local, central, end;
  // Signature, version, flags, method, then time and date left at 0. Widths and order must follow
  // the format exactly, as readers find fields by offset.
  le(local, 0x04034b50, 4), le(local, 63, 2), le(local, 0, 2), le(local, method, 2), le(local, 0, 4);
  le(local, crc, 4), le(local, packed.size(), 4), le(local, raw.size(), 4), le(local, name.size(), 2), le(local, 0, 2);
  local += name + packed;
  // The 3 in the high byte marks the entry as made by Unix, which lets a reader take a Unix mode
  // from the external attributes.
  le(central, 0x02014b50, 4), le(central, 63 | (3 << 8), 2), le(central, 63, 2), le(central, 0, 2);
  le(central, method, 2), le(central, 0, 4), le(central, crc, 4), le(central, packed.size(), 4);
  le(central, raw.size(), 4), le(central, name.size(), 2), le(central, 0, 6), le(central, 0, 2);
  // The Unix mode sits in the upper 16 bits of the external attributes. The 0 after it is the
  // offset of the local header, right at the start of the file.
  le(central, 0100644u << 16, 4), le(central, 0, 4);
  central += name;
  le(end, 0x06054b50, 4), le(end, 0, 4), le(end, 1, 2), le(end, 1, 2), le(end, central.size(), 4);
  // The central directory begins where the local part ends, so local must be complete before its
  // size is taken as the offset.
  le(end, local.size(), 4), le(end, 0, 2);
  return local + central + end;
}

// A tar file written by libarchive's own writer, gzip-compressed when asked.
void write_tar(fs::path const& file, std::vector<TarEntry> const& entries, bool gzip = false) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // A failed ASSERT returns from this helper only, and it needs a void function; the calling test
  // would go on.
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (TarEntry const& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.mode);
    // libarchive holds the data to this size: it drops bytes beyond it and pads an entry that
    // falls short.
    archive_entry_set_size(e, t.declared.value_or(static_cast<std::int64_t>(t.data.size())));
    if (!t.link.empty()) archive_entry_set_symlink(e, t.link.c_str());
    archive_write_header(a, e);
    if (!t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes it, so the file can be read only after this.
  archive_write_close(a);
  archive_write_free(a);
}

// A file that cannot be opened reads as empty, so comparing with non-empty text also proves that
// the file exists.
std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ArchiveToolTest : public ::testing::Test {
 protected:
  ArchiveToolTest() { context.working_folder = dir.path(); }
  // The tests pass relative paths, which are resolved against the working folder set in the
  // constructor.
  ToolOutcome call(std::string tool, Json args) {
    return run_archive_tool({std::move(tool), std::move(args)}, context);
  }
  ToolOutcome extract(std::string archive, std::string dest = "out", bool overwrite = false) {
    return call("os.fs.archive.extract", Json{{"path", archive}, {"destination", dest}, {"overwrite", overwrite}});
  }
  fs::path at(std::string_view rel) const { return dir.path() / rel; }

  utils::TempDir dir;
  ToolContext context;
};

TEST_F(ArchiveToolTest, TheKindComesFromTheName) {
  testing_zip::write_crafted_zip(at("DATA.ZIP"),
                                 {zip_entry("docs/", "", 040755, false), zip_entry("docs/a.txt", "twelve bytes")});
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "DATA.ZIP"}}), ok_outcome("0\tdocs/\n12\tdocs/a.txt"));
  write_tar(at("data.tgz"), {tar_file("a.txt", "hi")}, true);
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "data.tgz"}}), ok_outcome("2\ta.txt"));
  // Upper-case TGZ and bz2 are read as plain tar streams, and fail there.
  fs::copy_file(at("data.tgz"), at("data.TGZ"));
  // The ending is compared as written, so no gzip filter is enabled for ".TGZ".
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "data.TGZ"}}).status, ToolOutcomeStatus::Error);
  write_tar(at("plain.tar"), {tar_file("a.txt", "hi")});
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "plain.tar"}}), ok_outcome("2\ta.txt"));
  fs::copy_file(at("data.tgz"), at("data.tar.bz2"));
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "data.tar.bz2"}}).status, ToolOutcomeStatus::Error);
  // The system's text is expected here, as the file is opened once before libarchive sees it.
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "missing.zip"}}), error_outcome(utils::os_error_text(ENOENT)));
  // The path argument is checked before the tool name, so one must be given to reach this message;
  // the file need not exist.
  EXPECT_EQ(call("os.fs.archive.other", Json{{"path", "a"}}),
            error_outcome("Unsupported archive tool: os.fs.archive.other"));
}

TEST_F(ArchiveToolTest, ReadEntryAsText) {
  std::string ascii(20000, 'a');
  std::string wide;
  // Two bytes each in UTF-8, 18000 in all, so the byte limit of the read falls inside a character.
  for (int i = 0; i < 9000; ++i) wide += "é";
  testing_zip::write_crafted_zip(at("a.zip"), {zip_entry("dir/", "", 040755, false), zip_entry("ascii.txt", ascii),
                                               zip_entry("bin", std::string("\xff\xfe", 2))});
  write_tar(at("a.tar"), {tar_special("dir", AE_IFDIR), tar_file("dir/wide.txt", wide),
                          tar_file("zero.txt", std::string("a\0b", 3))});
  auto read = [&](char const* archive, char const* entry) {
    return call("os.fs.archive.read_entry", Json{{"path", archive}, {"entry", entry}});
  };
  EXPECT_EQ(read("a.zip", "dir/"), error_outcome("Archive entry is a directory"));
  // 16001 of the 20000 bytes are read, one too many for the answer, so 16000 stay and the marker
  // is added.
  EXPECT_EQ(read("a.zip", "ascii.txt"), ok_outcome(std::string(16000, 'a') + "\n[truncated]"));
  EXPECT_EQ(read("a.zip", "bin"), error_outcome("Archive entry is not UTF-8 text"));
  EXPECT_EQ(read("a.zip", "nope"), error_outcome("specified file not found in archive"));
  std::string first;
  // The 16001 bytes read hold 8000 of these characters and half of the next, which is trimmed.
  // 8000 is under the 16000-character limit, so no marker follows.
  for (int i = 0; i < 8000; ++i) first += "é";
  EXPECT_EQ(read("a.tar", "./dir/wide.txt"), ok_outcome(first));
  // A tar folder answers with empty text, where the ZIP folder above is an error.
  EXPECT_EQ(read("a.tar", "dir"), ok_outcome(""));
  // The explicit length keeps the NUL in the expected string; a NUL is valid UTF-8 and must come
  // through.
  EXPECT_EQ(read("a.tar", "zero.txt"), ok_outcome(std::string("a\0b", 3)));
  EXPECT_EQ(read("a.tar", "nope"), error_outcome("Archive entry not found: nope"));
}

TEST_F(ArchiveToolTest, Bzip2EntriesOfAZipAreRead) {
  // Python's zipfile writes bzip2 entries (method 12).
  std::string const script = "import zipfile\nwith zipfile.ZipFile('" + at("bz.zip").string() +
                             "','w',compression=zipfile.ZIP_BZIP2) as z: z.writestr('a.txt','bzip2 text')\n";
  // The script uses single quotes only, because the shell command wraps it in double quotes. It
  // needs python3 with bzip2 support on the machine.
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\"").c_str()), 0);
  EXPECT_EQ(call("os.fs.archive.read_entry", Json{{"path", "bz.zip"}, {"entry", "a.txt"}}), ok_outcome("bzip2 text"));
  EXPECT_EQ(extract("bz.zip").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(read_file(at("out/a.txt")), "bzip2 text");
}

TEST_F(ArchiveToolTest, ZstdEntriesOfAZipAreRead) {
  std::string const raw = "zstd text\n";
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // zstd reads it.
  std::ofstream(at("raw.txt"), std::ios::binary) << raw;
  auto packed = utils::run_capture({"zstd", "-c", "-q", at("raw.txt").string()});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->status.code, 0);
  std::ofstream(at("z.zip"), std::ios::binary) << method_zip(93, "a.txt", raw, packed->stdout_bytes);
  // The 10 is the raw size of "zstd text\n" from the headers, not the packed size.
  EXPECT_EQ(call("os.fs.archive.list", Json{{"path", "z.zip"}}), ok_outcome("10\ta.txt"));
  EXPECT_EQ(call("os.fs.archive.read_entry", Json{{"path", "z.zip"}, {"entry", "a.txt"}}), ok_outcome(raw));
}

TEST_F(ArchiveToolTest, ExtractWritesFilesAndKeepsTheExecutableBit) {
  // 0104755 is a regular file with the set-user-id bit and mode 0755, and extraction should keep
  // only the latter. The name "a/../b.txt" should land at "b.txt".
  testing_zip::write_crafted_zip(at("a.zip"), {zip_entry("bin/run.sh", "#!/bin/sh\n", 0104755),
                                               zip_entry("a/../b.txt", "b"), zip_entry("plain.txt", "p")});
  auto const done = extract("a.zip");
  ASSERT_EQ(done.status, ToolOutcomeStatus::Ok) << done.summary;
  EXPECT_EQ(done.summary, "Extracted " + at("a.zip").string() + " to " + at("out").string());
  // bytesExtracted is 10 for the script plus 1 for each of the other two files.
  EXPECT_EQ(done.details,
            (Json{{"source", at("a.zip").string()},
                  {"destination", at("out").string()},
                  {"overwrite", false},
                  {"entries", 3},
                  {"bytesExtracted", 12},
                  {"limits", {{"maxEntries", 10000}, {"maxEntryBytes", 536870912}, {"maxTotalBytes", 2147483648}}}}));
  EXPECT_EQ(read_file(at("out/b.txt")), "b");
  struct stat st {};
  ASSERT_EQ(::stat(at("out/bin/run.sh").c_str(), &st), 0);
  // Only the owner's bit is tested, since the umask may clear the others.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(st.st_mode & S_ISUID);
  // A second run needs overwrite; with it every file is written again.
  EXPECT_EQ(extract("a.zip"), error_outcome("Archive output '" + at("out/bin/run.sh").string() +
                                            "' already exists; set overwrite=true to replace it"));
  // Changed first, so that the last check proves the file was really written again and not just
  // left in place.
  std::ofstream(at("out/b.txt")) << "changed";
  EXPECT_EQ(extract("a.zip", "out", true).status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(read_file(at("out/b.txt")), "b");
}

TEST_F(ArchiveToolTest, ThePlanRefusesBeforeAnythingIsWritten) {
  struct Case {
    std::string_view name;
    // A row fills either tar or zip; an empty zip list selects the tar branch below.
    std::vector<TarEntry> tar;
    std::vector<CraftedEntry> zip;
    std::string message;
  };
  std::string const out = at("out").string();
  // The two duplicates differ in spelling, but "./a.txt" loses its "." and gets the same key as
  // "a.txt". In the last row four entries add up to exactly the total limit, and the single byte
  // of the fifth passes it.
  Case const cases[] = {
      {"tar climbs", {tar_file("../x.txt", "x")}, {}, "Archive contains an unsafe path"},
      {"tar absolute", {tar_file("/etc/x", "x")}, {}, "Archive contains an unsafe path"},
      {"zip climbs", {}, {zip_entry("../../x", "x")}, "Archive contains an unsafe path"},
      {"tar link", {tar_special("l", AE_IFLNK, "/etc")}, {}, "Archive entry 'l' is not a regular file or directory"},
      {"zip link", {}, {zip_entry("l", "/etc", 0120777)}, "Archive entry 'l' is not a regular file or directory"},
      {"duplicates",
       {tar_file("a.txt", "1"), tar_file("./a.txt", "2")},
       {},
       "Archive contains duplicate output '" + out + "/a.txt'"},
      {"file as parent",
       {tar_file("a", "1"), tar_file("a/b.txt", "2")},
       {},
       "Archive output '" + out + "/a/b.txt' has a file as its parent"},
      // Declared sizes from the ZIP headers: a tar writer would pad the data out to them.
      {"entry too big",
       {},
       {zip_entry("big", "x", 0100644, false, 536870913)},
       "Archive entry 'big' exceeds the 536870912-byte limit"},
      {"total too big",
       {},
       {zip_entry("a", "x", 0100644, false, 536870912), zip_entry("b", "x", 0100644, false, 536870912),
        zip_entry("c", "x", 0100644, false, 536870912), zip_entry("d", "x", 0100644, false, 536870912),
        zip_entry("e", "x", 0100644, false, 1)},
       "Archive exceeds the 2147483648-byte expanded-size limit"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder left by one row would make the check at the end of the next row meaningless.
    fs::remove_all(at("out"));
    if (c.zip.empty()) {
      write_tar(at("case.tar"), c.tar);
      EXPECT_EQ(extract("case.tar"), error_outcome(c.message));
    } else {
      testing_zip::write_crafted_zip(at("case.zip"), c.zip);
      EXPECT_EQ(extract("case.zip"), error_outcome(c.message));
    }
    // Not even the destination exists, because it is created only after the whole plan has passed.
    EXPECT_FALSE(fs::exists(at("out")));
  }
}

TEST_F(ArchiveToolTest, EntryCountAndSizeBoundaries) {
  std::vector<TarEntry> many;
  // Exactly the entry limit, which must still pass; the one added below makes 10001.
  for (int i = 0; i < 10000; ++i) many.push_back(tar_file("f" + std::to_string(i), ""));
  write_tar(at("10000.tar"), many);
  EXPECT_EQ(extract("10000.tar").status, ToolOutcomeStatus::Ok);
  many.push_back(tar_file("one-more", ""));
  write_tar(at("10001.tar"), many);
  EXPECT_EQ(extract("10001.tar", "out2"), error_outcome("Archive exceeds the 10000-entry limit"));
  // The plan fails at the last entry, yet none of the 10000 before it may have been written.
  EXPECT_FALSE(fs::exists(at("out2")));
  // The declared sizes alone decide: four entries of 512 MiB make exactly the 2 GiB that pass,
  // and then the ZIP reader finds the data shorter than declared: its text is the answer.
  testing_zip::write_crafted_zip(
      at("exact.zip"),
      {zip_entry("a", "x", 0100644, false, 536870912), zip_entry("b", "x", 0100644, false, 536870912),
       zip_entry("c", "x", 0100644, false, 536870912), zip_entry("d", "x", 0100644, false, 536870912)});
  auto const exact = extract("exact.zip", "out3");
  EXPECT_EQ(exact.status, ToolOutcomeStatus::Error);
  // Only the start is compared, so any text the library adds after it does not matter.
  EXPECT_TRUE(exact.summary.starts_with("ZIP uncompressed data is wrong size (read 1, expected 536870912)"))
      << exact.summary;
}

TEST_F(ArchiveToolTest, OutputsThatAreNotWhatThePlanWants) {
  testing_zip::write_crafted_zip(at("a.zip"), {zip_entry("sub/a.txt", "a")});
  fs::create_directories(at("out"));
  // The target does not exist. The link must be refused for what it is, without looking at where
  // it points.
  fs::create_directory_symlink(at("elsewhere"), at("out/sub"));
  EXPECT_EQ(extract("a.zip"), error_outcome("Archive output parent '" + at("out/sub").string() + "' is a symlink"));
  fs::create_directory_symlink(at("out"), at("link-out"));
  EXPECT_EQ(extract("a.zip", "link-out"),
            error_outcome("Archive destination '" + at("link-out").string() + "' is a symlink"));
  std::ofstream(at("file-out")) << "x";
  EXPECT_EQ(extract("a.zip", "file-out"),
            error_outcome("Archive destination '" + at("file-out").string() + "' is not a directory"));
  fs::remove(at("out/sub"));
  // A folder now stands where the file should go. The call below sets overwrite, so the refusal
  // comes from the type and not from the output already existing.
  fs::create_directories(at("out/sub/a.txt"));
  EXPECT_EQ(extract("a.zip", "out", true),
            error_outcome("Archive output '" + at("out/sub/a.txt").string() + "' has an incompatible existing type"));
  // A declared size that lies: the copy stops one byte past it.
  testing_zip::write_crafted_zip(at("lies.zip"),
                                 {zip_entry("ok.txt", "fine"), zip_entry("long.txt", "0123456789", 0100644, false, 4)});
  auto const lied = extract("lies.zip", "out4");
  EXPECT_EQ(lied.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(lied.summary, "Archive entry size mismatch: expected 4 bytes, extracted 5");
  // A failure during the writing walk does not undo earlier files, unlike a failure in the plan.
  EXPECT_EQ(read_file(at("out4/ok.txt")), "fine") << "the entries before it stay";
}

}  // namespace
}  // namespace qc::agent::tools

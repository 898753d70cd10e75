/*
 * Gives tests small whole-file reads and writes, a permission lookup, and a writer that turns a
 * list of entry descriptions into an archive on disk. A test fills a vector of entries, picks a
 * format and hands both to the writer, which maps each description to one libarchive entry in list
 * order. Names and link targets go in unchanged, so a test can store paths that a normal packer
 * would not.
 */
#pragma once

// Test helpers of the file-system module (and of the modules that unpack archives): a temporary
// folder, small file helpers, and archives written with libarchive so that each test makes the
// exact entries it needs (traversal names, links, mode bits).

#include "utils/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qc::filesystem::testing {

using TempDir = ::qc::utils::TempDir;

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// checks existence separately.
inline std::string slurp(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Members are in the order tests fill them by brace: {"a/b", "text"} alone is a regular file with
// mode 0644.
struct FixtureEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string data;
  unsigned mode = 0644;
  Type type = Type::File;
  std::string link = {};  // Symlink target, or the archive path a Hardlink names
};

enum class FixtureFormat { TarGz, Tar, Zip };

inline void write_archive(std::filesystem::path const& file, FixtureFormat format,
                          std::vector<FixtureEntry> const& entries) {
  archive* a = archive_write_new();
  if (format == FixtureFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == FixtureFormat::TarGz) archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (FixtureEntry const& f : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_mtime(e, 1'600'000'000, 0);
    switch (f.type) {
      case FixtureEntry::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, f.mode);
        // The tar header carries the size, so it must be set before the header is written; data
        // beyond it would not be stored.
        archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
        break;
      case FixtureEntry::Type::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case FixtureEntry::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, f.link.c_str());
        break;
      case FixtureEntry::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, f.link.c_str());
        // A hard link has no bytes of its own here: its content is that of the entry it names,
        // hence size zero.
        archive_entry_set_size(e, 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (f.type == FixtureEntry::Type::File && !f.data.empty()) archive_write_data(a, f.data.data(), f.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file
// type: 0100755 gives 0755. A failed lookup gives 0.
inline unsigned mode_of(std::filesystem::path const& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qc::filesystem::testing

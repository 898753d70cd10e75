#pragma once

// The code index's file: one compact JSON object per workspace root,
// `<code-index folder>/<lowercase hex SHA-256 of the root's text>.json`, holding the symbols of
// every indexed source file with the modification time and size they were read at. Also the
// per-file step of a refresh and the caps applied after it.

#include "code-index/src/parser.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::code_index {

inline constexpr std::uint32_t kIndexVersion = 1;

struct IndexLimits {
  std::uint64_t max_file_bytes = 1048576;  // larger files are neither read nor indexed
  std::uint64_t max_files = 20000;         // files past the first paths are dropped
  std::uint64_t max_symbols = 300000;      // files from the one that passes it are dropped
};

struct FileEntry {
  std::uint64_t mtime_secs = 0;  // whole seconds since 1970, 0 before it
  std::uint64_t size = 0;
  Language language = Language::Rust;
  std::vector<Symbol> symbols;  // sorted and free of duplicates
  friend bool operator==(FileEntry const&, FileEntry const&) = default;
};

// Relative path ("/" between components, never a leading one; "" for a root that is a file) to
// its entry, in ascending byte order.
using FileMap = std::map<std::string, FileEntry>;

struct IndexFile {
  std::uint32_t version = kIndexVersion;
  std::string root;  // the root folder's path as text, invalid UTF-8 replaced by U+FFFD
  FileMap files;
};

// The root's path as the index names it.
[[nodiscard]] std::string root_text(std::filesystem::path const& root);
// "<64 lowercase hex digits>.json" for the root's text.
[[nodiscard]] std::string index_file_name(std::string_view root_text);

// Compact JSON: no white space, members in field order, keys in byte order.
[[nodiscard]] std::string serialize_index(IndexFile const& index);
// The strict reader: white space may surround the value, nothing else may follow it, every field
// must be there with its type. A damaged file is no file: none.
[[nodiscard]] std::optional<IndexFile> parse_index(std::string_view text);

// The files of a previous index that a refresh of `root_text` may reuse: those of a readable
// version-1 index of the same root text; otherwise none at all.
[[nodiscard]] FileMap reusable_files(std::optional<IndexFile> previous, std::string_view root_text);

// What the per-file step found for one walked entry.
struct IndexedFile {
  std::string key;
  FileEntry entry;
};
struct FileStep {
  std::optional<std::string> seen;     // the key, when the file counts as present
  std::optional<IndexedFile> indexed;  // new symbols to store under it
};

// The per-file step of a refresh for an entry that the walk reported as a regular file: its
// language, its key below `root`, its metadata and size limit, then either the previous entry
// (same mtime_secs and size: `seen` only) or a fresh read and parse. A read, UTF-8 or parse
// failure leaves only `seen`, so the previous entry survives the merge.
[[nodiscard]] FileStep index_file_step(std::filesystem::path const& root, std::filesystem::path const& file,
                                       FileMap const& previous, IndexLimits const& limits);

// Removes the previous entries that were not seen, then stores every new entry.
void merge_refresh(FileMap& files, std::vector<std::string> const& seen, std::vector<IndexedFile> indexed);

// The file cap, then the symbol cap; true when either dropped something.
[[nodiscard]] bool apply_index_caps(FileMap& files, IndexLimits const& limits);

}  // namespace qc::code_index

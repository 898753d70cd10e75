#pragma once

// ZIP archives written header by header, with the faults a test asks for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qc::testing_zip {

struct CraftedEntry {
  std::string name;  // stored as given, byte for byte
  std::string data;
  bool deflate = true;
  // The uncompressed size written in both headers, when it is to differ from the data's.
  std::optional<std::uint32_t> declared_size;
  // The Unix mode kept in the high half of the external attributes (the archive is "made by"
  // Unix): 0100644 a file, 040755 a folder, 0120777 a symbolic link whose data is its target.
  std::uint32_t unix_mode = 0100644;
  bool utf8_flag = false;
};

[[nodiscard]] std::string craft_zip(std::vector<CraftedEntry> const& entries);

// Writes craft_zip's bytes to `file`.
void write_crafted_zip(std::filesystem::path const& file, std::vector<CraftedEntry> const& entries);

}  // namespace qc::testing_zip

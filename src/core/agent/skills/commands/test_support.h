/*
 * Gives each test a temporary data folder and the helpers to fill it and read it back. DataFolder
 * owns the temporary directory and hands out paths inside it; it creates none of them, and
 * write_text makes the parent folders when a file is first written. skill_md builds the manifest
 * text that tests pass to write_text.
 */
#pragma once

// What the skills commands' tests share: a data folder of their own and small file helpers.

#include "utils/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace qc::agent::skills::testing {

namespace fs = std::filesystem;

inline void write_text(fs::path const& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
  // that the file exists.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `extra` goes inside the front matter, so it must be whole lines, each with its line break.
inline std::string skill_md(std::string_view name, std::string_view extra = "", std::string_view body = "Do it.\n") {
  return "---\nname: " + std::string(name) + "\ndescription: About " + std::string(name) + "\n" + std::string(extra) +
         "---\n" + std::string(body);
}

// Every path below `root` (relative, folders with a trailing "/"), for "nothing else was written".
inline std::set<std::string> tree(fs::path const& root) {
  std::set<std::string> out;
  std::error_code ec;
  // The walk does not descend into linked folders. An error ends it quietly with the paths found
  // so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory follows links, so the second test keeps a link to a folder from getting the
    // slash.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

class DataFolder {
 public:
  [[nodiscard]] fs::path const& data() const { return m_data; }
  [[nodiscard]] fs::path root() const { return m_data / "agent-skills"; }
  [[nodiscard]] fs::path outside() const { return m_tmp.path() / "outside"; }

 private:
  utils::TempDir m_tmp{"qc-skills"};
  // Built from m_tmp, which therefore has to stay declared before it.
  fs::path m_data = m_tmp.path() / "data";
};

}  // namespace qc::agent::skills::testing

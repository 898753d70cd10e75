#pragma once

// A fresh folder under the system's temporary folder for a test (or a tool), removed with all it
// holds when the object goes, folders a test made read-only included. Header only, so that test
// support of any layer can use it without linking a library.
//
//   utils::TempDir dir;                  // /tmp/qc-test-XXXXXX
//   utils::TempDir data("qc-downloads");  // /tmp/qc-downloads-XXXXXX

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qc::utils {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qc-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder " + pattern);
    // The real path, so that paths the code under test resolves compare equal to ours.
    std::error_code ec;
    m_path = std::filesystem::canonical(pattern, ec);
    if (ec) m_path = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A folder without write or search permission would keep its entries.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    std::error_code walk;
    for (fs::recursive_directory_iterator it(m_path, fs::directory_options::skip_permission_denied, walk), end;
         !walk && it != end; it.increment(walk)) {
      std::error_code entry;
      if (it->is_directory(entry) && !it->is_symlink(entry))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry);
    }
    fs::remove_all(m_path, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace qc::utils

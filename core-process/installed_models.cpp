/*
 * Finds models and backends in the data folder by the names and types of its entries. Both lookups
 * go through sorted_entries, so their outcome does not depend on the order in which the file
 * system lists a folder, and a missing folder counts as an empty one. Models are gathered engine
 * by engine, with the first holder of an id kept; a backend is chosen by walking the versions from
 * highest to lowest.
 */
#include "core-process/installed_models.h"

#include "core-process/sessions.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace qc::core_process {
namespace {

namespace fs = std::filesystem;

bool ends_with_gguf(std::string const& name) {
  // Without this check, size() - 5 would wrap around for a short name and substr would throw.
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  // tolower is undefined for negative values, which the bytes of a non-ASCII name can be, hence
  // the cast to unsigned char.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gguf";
}

bool is_projector(std::string const& name) {
  if (name.size() < 6) return false;
  std::string head = name.substr(0, 6);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "mmproj";
}

// The entries of a folder, sorted by name; none when it cannot be read.
std::vector<fs::directory_entry> sorted_entries(fs::path const& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing. An error midway ends the loop, and
  // the entries read so far are kept.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](auto const& a, auto const& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

}  // namespace

std::vector<InstalledModel> installed_models(fs::path const& data_folder) {
  std::vector<InstalledModel> out;
  // Shared by all engines, and it also settles clashes inside one folder: a folder "tiny" sorts
  // before "tiny.gguf", so the folder wins.
  std::set<std::string> seen;
  for (char const* provider : kLlamaProviders) {
    for (auto const& entry : sorted_entries(data_folder / provider / "models")) {
      std::string const name = entry.path().filename().string();
      if (name.starts_with('.')) continue;
      std::error_code ec;
      InstalledModel m;
      m.provider = provider;
      if (entry.is_directory(ec)) {
        for (auto const& file : sorted_entries(entry.path())) {
          std::string const f = file.path().filename().string();
          if (!ends_with_gguf(f) || !file.is_regular_file(ec)) continue;
          if (is_projector(f)) {
            if (!m.mmproj_path) m.mmproj_path = file.path();
          } else if (m.path.empty()) {
            m.path = file.path();
          }
        }
        // A folder with no weights, or with only a projector, is no model. It is skipped before
        // its id is recorded, so it cannot hide a usable model of the same name.
        if (m.path.empty()) continue;
        m.id = name;
      } else if (entry.is_regular_file(ec) && ends_with_gguf(name) && !is_projector(name)) {
        // Hidden names were skipped above, so at least one character is left once the five of
        // ".gguf" are cut.
        m.id = name.substr(0, name.size() - 5);
        m.path = entry.path();
      } else {
        continue;
      }
      if (!seen.insert(m.id).second) continue;
      out.push_back(std::move(m));
    }
  }
  return out;
}

bool version_less(std::string const& a, std::string const& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    bool const da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    bool const db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Leading zeros do not make a number larger.
      std::string_view na = std::string_view(a).substr(i, ei - i);
      std::string_view nb = std::string_view(b).substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted, so long runs cannot overflow: "b0100" against "b99"
      // compares "100" with "99", three digits with two.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name is used up, so the one with text left comes later: "1.2" has 0 characters left and
  // "1.2.1" has 2. Names such as "b01" and "b1" both end here with 0, and neither is less.
  return a.size() - i < b.size() - j;
}

std::optional<fs::path> newest_backend(fs::path const& data_folder, std::string const& provider) {
  std::vector<fs::directory_entry> versions = sorted_entries(data_folder / provider / "backends");
  // The arguments are swapped to sort the highest version first.
  std::sort(versions.begin(), versions.end(), [](auto const& a, auto const& b) {
    return version_less(b.path().filename().string(), a.path().filename().string());
  });
  for (auto const& version : versions) {
    std::error_code ec;
    if (!version.is_directory(ec) || version.path().filename().string().starts_with('.')) continue;
    // A version whose backends hold no server is passed over, and the search goes on with the next
    // lower one.
    for (auto const& backend : sorted_entries(version.path()))
      if (backend.is_directory(ec) && find_llama_server(backend.path())) return backend.path();
  }
  return std::nullopt;
}

}  // namespace qc::core_process

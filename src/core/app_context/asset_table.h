#pragma once

// The embedded front end: a constant file table under a perfect-hash index, the list of script
// hashes that feed the content security policy, and a second perfect-hash map from each HTML
// document to the hashes of its inline scripts. tools/embed generates both tables from
// web-app/dist at build time; the bytes live in the executable's read-only data.
//
// Lookup of a path (the map's rule): SipHash-1-3 with 128-bit output over the path's bytes, key
// (0, map key), gives h1 and h2; g = h1 >> 32, f1 = low 32 bits of h1, f2 = low 32 bits of h2;
// (d1, d2) = displacement pair g mod the pair count; the slot is
// ((d2 + f1 * d1 + f2) mod 2^32) mod the entry count, and it holds the answer only when its key
// equals the path byte for byte. A lookup allocates nothing.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qc::app_context {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// One file: key pointer, key length, data pointer, data length (four 64-bit words).
struct FileEntry {
  char const* key_data;
  std::uint64_t key_size;
  unsigned char const* bytes;
  std::uint64_t size;

  [[nodiscard]] std::string_view key() const noexcept { return {key_data, static_cast<std::size_t>(key_size)}; }
  [[nodiscard]] std::span<unsigned char const> data() const noexcept { return {bytes, static_cast<std::size_t>(size)}; }
};

// One HTML document and the hashes of its inline scripts.
struct DocumentEntry {
  char const* key_data;
  std::uint64_t key_size;
  std::string_view const* hashes;
  std::uint64_t hash_count;

  [[nodiscard]] std::string_view key() const noexcept { return {key_data, static_cast<std::size_t>(key_size)}; }
  [[nodiscard]] std::span<std::string_view const> inline_hashes() const noexcept {
    return {hashes, static_cast<std::size_t>(hash_count)};
  }
};

// A source expression of the script-src directive: "'sha256-<Base64 of the file's digest>'".
struct ScriptHash {
  std::string_view kind;  // "script"
  std::string_view text;
};

// The slot computation of the lookup rule (exposed for the generator and the tests).
[[nodiscard]] std::size_t phf_slot(std::uint64_t map_key, std::span<Displacement const> displacements,
                                   std::size_t entry_count, std::string_view path) noexcept;

template <class Entry>
struct PhfMap {
  std::uint64_t key = 0;
  std::span<Displacement const> displacements;
  std::span<Entry const> entries;

  // The entry whose key is `path`, or null. No allocation.
  [[nodiscard]] Entry const* find(std::string_view path) const noexcept {
    if (entries.empty() || displacements.empty()) return nullptr;
    Entry const& e = entries[phf_slot(key, displacements, entries.size(), path)];
    return e.key() == path ? &e : nullptr;
  }
};

struct AssetSet {
  PhfMap<FileEntry> files;
  std::span<ScriptHash const> script_hashes;
  PhfMap<DocumentEntry> documents;
};

// A served file: the key it was found under (the fallback may change it) and its bytes.
struct Asset {
  std::string_view key;
  std::span<unsigned char const> bytes;
};

// The lookup of the web-view shell: the path itself, then "<path>.html", then "<path>/index.html",
// then the entry document "/index.html". nullopt only when all fail (a set without an entry
// document); the caller refuses the request then with asset_not_found_text(). No allocation.
[[nodiscard]] std::optional<Asset> lookup_asset(AssetSet const& set, std::string_view path) noexcept;

// "asset not found: <path>".
[[nodiscard]] std::string asset_not_found_text(std::string_view path);

inline constexpr std::string_view kEntryDocument = "/index.html";

// The Content-Type of a served file, by its extension ("application/octet-stream" for others).
[[nodiscard]] std::string_view content_type_for(std::string_view path) noexcept;

// Whether the file is an HTML document (served with the content security policy).
[[nodiscard]] bool is_html_path(std::string_view path) noexcept;

}  // namespace qc::app_context

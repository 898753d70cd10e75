/*
 * Resolves a request path to one file of a constant table and names the media type of what is
 * served. A path goes through lookup_asset, which probes the map under up to four keys; each probe
 * picks one slot by hash and then compares the stored key. The key in the result, not the
 * requested path, tells which file was chosen. Nothing here keeps state between calls, and the
 * views in an Asset point at the bytes the table entries refer to.
 */
#include "core/app_context/asset_table.h"

#include "core/app_context/siphash.h"

#include <array>
#include <cstring>

namespace qc::app_context {

// Both divisors must be non-zero; PhfMap::find ensures this by returning early for an empty map. A
// path outside the table still gets a slot below entry_count, so the caller has to compare the key
// stored there.
std::size_t phf_slot(std::uint64_t map_key, std::span<Displacement const> displacements, std::size_t entry_count,
                     std::string_view path) noexcept {
  Hash128 const h = siphash13_128(0, map_key, path);
  auto const g = static_cast<std::uint32_t>(h.h1 >> 32);
  auto const f1 = static_cast<std::uint32_t>(h.h1);
  auto const f2 = static_cast<std::uint32_t>(h.h2);
  Displacement const d = displacements[g % displacements.size()];
  std::uint32_t const mixed = d.d2 + f1 * d.d1 + f2;  // modulo 2^32 by unsigned wrap-around
  return mixed % entry_count;
}

namespace {

// Paths longer than this skip the two suffixed retries and go straight to the entry document;
// a file name that long is never part of the table.
constexpr std::size_t kRetryBuffer = 1024;

std::optional<Asset> find_with_suffix(AssetSet const& set, std::string_view path, std::string_view suffix) noexcept {
  std::array<char, kRetryBuffer> buf;
  // The limit applies to path and suffix together: with ".html" a path of 1019 bytes is still
  // tried, one of 1020 is not.
  if (path.size() + suffix.size() > buf.size()) return std::nullopt;
  std::memcpy(buf.data(), path.data(), path.size());
  std::memcpy(buf.data() + path.size(), suffix.data(), suffix.size());
  std::string_view const candidate(buf.data(), path.size() + suffix.size());
  // The candidate views this stack buffer, so the result must carry the entry's own key.
  if (FileEntry const* e = set.files.find(candidate)) return Asset{e->key(), e->data()};
  return std::nullopt;
}

}  // namespace

// For "/about" the second probe may find "/about.html". Its key gives text/html, while the
// requested path would give application/octet-stream, so take the type from the returned key.
std::optional<Asset> lookup_asset(AssetSet const& set, std::string_view path) noexcept {
  if (FileEntry const* e = set.files.find(path)) return Asset{e->key(), e->data()};
  if (auto a = find_with_suffix(set, path, ".html")) return a;
  if (auto a = find_with_suffix(set, path, "/index.html")) return a;
  if (FileEntry const* e = set.files.find(kEntryDocument)) return Asset{e->key(), e->data()};
  return std::nullopt;
}

std::string asset_not_found_text(std::string_view path) { return "asset not found: " + std::string(path); }

namespace {

// Extensions must be lower case, since ends_with_ci folds only the path. Keep the array size equal
// to the row count: a spare row would have an empty extension, which matches every path.
struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Module scripts need a JavaScript type; everything else follows the common registrations.
constexpr std::array<TypeRow, 24> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".wasm", "application/wasm"},
    {".gz", "application/gzip"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
}};

bool ends_with_ci(std::string_view s, std::string_view suffix) noexcept {
  if (s.size() < suffix.size()) return false;
  std::string_view const tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(std::string_view path) noexcept {
  // Row order does not matter: each extension has its only dot in front, so two different ones
  // cannot both end the same path.
  for (TypeRow const& row : kTypes)
    if (ends_with_ci(path, row.extension)) return row.type;
  return "application/octet-stream";
}

bool is_html_path(std::string_view path) noexcept { return ends_with_ci(path, ".html") || ends_with_ci(path, ".htm"); }

}  // namespace qc::app_context

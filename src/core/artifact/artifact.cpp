/*
 * Keeps HTML pages by identifier in a mutex-guarded map and answers scheme requests from it. A
 * request's URI is cut down to its path, the path to an identifier, and a copy of the stored page
 * becomes the response body.
 */
#include "core/artifact/artifact.h"

namespace qc::artifact {

void ArtifactStore::set(std::string id, std::string html) {
  std::lock_guard const lock(m_mutex);
  m_pages.insert_or_assign(std::move(id), std::move(html));
}

void ArtifactStore::clear(std::string_view id) {
  std::lock_guard const lock(m_mutex);
  // The transparent comparator finds the entry without building a string; erasing through the
  // iterator keeps it to one search.
  if (auto it = m_pages.find(id); it != m_pages.end()) m_pages.erase(it);
}

std::optional<std::string> ArtifactStore::get(std::string_view id) const {
  std::lock_guard const lock(m_mutex);
  auto const it = m_pages.find(id);
  if (it == m_pages.end()) return std::nullopt;
  // The returned copy is made before the lock guard is destroyed.
  return it->second;
}

ArtifactStore& artifact_store() {
  // The language makes this initialisation safe when several threads call first at once.
  static ArtifactStore store;
  return store;
}

void set_artifact_html(ArtifactStore& store, std::string id, std::string html) {
  store.set(std::move(id), std::move(html));
}

void clear_artifact_html(ArtifactStore& store, std::string_view id) { store.clear(id); }

// The result is a view into uri or the literal "/", so it must not outlive the caller's URI.
std::string_view uri_path(std::string_view uri) noexcept {
  std::string_view rest = uri;
  if (auto const scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto const slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto const end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? std::string_view("/") : rest;
}

SchemeResponse serve_artifact(ArtifactStore const& store, std::string_view uri) {
  std::string_view id = uri_path(uri);
  while (id.starts_with('/')) id.remove_prefix(1);
  // The copy is taken under the store's lock; the response is built from it after the lock.
  std::optional<std::string> html = store.get(id);
  SchemeResponse r;
  if (!html) {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "artifact not found";
    return r;
  }
  r.status = 200;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", std::string(kArtifactPolicy)},
               {"Cache-Control", "no-store"}};
  r.body = std::move(*html);
  return r;
}

}  // namespace qc::artifact

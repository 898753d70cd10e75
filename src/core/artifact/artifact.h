#pragma once

// HTML artifacts kept in memory for the `artifact` URL scheme. The front end stores a page under
// an identifier of its choosing and points a frame at artifact://localhost/<id>?v=<n>; the scheme
// serves it with a policy of its own, apart from the application's pages. Model-generated HTML
// runs there: the back-end gives such frames no bridge.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::artifact {

inline constexpr std::string_view kArtifactScheme = "artifact";

// The policy every artifact page is served with.
inline constexpr std::string_view kArtifactPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob: https: http:; img-src * data: blob:; "
    "media-src * data: blob:; font-src * data: blob:; style-src * 'unsafe-inline'; "
    "script-src 'unsafe-inline' 'unsafe-eval' blob: data: https: http:; connect-src *;";

// The identifier -> HTML map of the process. Each operation takes the lock for one map step.
class ArtifactStore {
 public:
  void set(std::string id, std::string html);
  // Removes the entry; an identifier that is not stored is no error.
  void clear(std::string_view id);
  // A copy of the entry, taken under the lock.
  [[nodiscard]] std::optional<std::string> get(std::string_view id) const;

 private:
  mutable std::mutex m_mutex;  // guards m_pages
  std::map<std::string, std::string, std::less<>> m_pages;
};

// The store of the process, created empty on first use.
[[nodiscard]] ArtifactStore& artifact_store();

// set_artifact_html and clear_artifact_html (synchronous commands; answer null).
void set_artifact_html(ArtifactStore& store, std::string id, std::string html);
void clear_artifact_html(ArtifactStore& store, std::string_view id);

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The path of a request URI, percent escapes as they are, without query and fragment; "/" when
// the URI has none.
[[nodiscard]] std::string_view uri_path(std::string_view uri) noexcept;

// serve_artifact for any request of the scheme, whatever its method: the identifier is the URI's
// path without its leading slashes.
[[nodiscard]] SchemeResponse serve_artifact(ArtifactStore const& store, std::string_view uri);

}  // namespace qc::artifact

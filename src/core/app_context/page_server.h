#pragma once

// Answering a request of the application scheme from the asset set, as both back-ends serve it:
// the lookup with its fallback chain to the entry document, the file's content type, and for an
// HTML document the content security policy header (with its nonces and the script hashes).

#include "core/app_context/asset_table.h"
#include "core/app_context/csp.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::app_context {

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  // A page whose placeholders were replaced (or the refusal text); otherwise the file's bytes
  // straight from the table (`static_body`, which lives as long as the program).
  std::string body;
  std::optional<std::span<unsigned char const>> static_body;
};

// The answer to a GET of `path` (decoded, no query). An HTML document carries
// "Content-Security-Policy"; a set without an entry document answers 404 "asset not found: <path>".
[[nodiscard]] PageResponse serve_app_page(AssetSet const& assets, CspMap const& configured, std::string_view path,
                                          NonceSource const& nonces = {});

}  // namespace qc::app_context

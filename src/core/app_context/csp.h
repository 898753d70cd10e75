#pragma once

// The content security policy of the application's pages: nine directives and their sources,
// extended for each served HTML page with its nonces and the embedded script hashes, and sent
// as the Content-Security-Policy header.

#include "core/app_context/asset_table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::app_context {

// The shell's application scheme: pages live at quorix://localhost/… (custom-scheme form) and
// its http form is http://quorix.localhost.
inline constexpr std::string_view kAppScheme = "quorix";
inline constexpr std::string_view kAppOrigin = "quorix://localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://quorix.localhost";

// Deployment settings of the outside services the policy names.
inline constexpr std::string_view kWebFontFileOrigin = "https://fonts.gstatic.com";
inline constexpr std::string_view kWebFontStylesheetOrigin = "https://fonts.googleapis.com";
inline constexpr std::string_view kAnalyticsAssetsOrigin = "https://assets.analytics.quorix.app";
inline constexpr std::string_view kAnalyticsOrigin = "https://analytics.quorix.app";

// Placeholders a page may carry inside its script or style elements; each occurrence becomes a
// fresh nonce when the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORIX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORIX_STYLE_NONCE__";

struct CspDirective {
  std::string name;
  // One text of sources separated by single blanks (font-src is kept as a list of one such text,
  // which means the same).
  std::vector<std::string> sources;
};

// The configured map: child-src, connect-src, default-src, font-src, frame-src, img-src,
// media-src, script-src, style-src.
using CspMap = std::vector<CspDirective>;
[[nodiscard]] CspMap configured_csp();

// "name sources; name sources" with every directive once.
[[nodiscard]] std::string render_csp(CspMap const& map);

// Draws one nonce: a 64-bit number from the system's generator.
using NonceSource = std::function<std::uint64_t()>;

struct ServedPage {
  // The page with its placeholders replaced; nullopt when it carried none (serve the bytes as
  // they are).
  std::optional<std::string> body;
  // The Content-Security-Policy header.
  std::string policy;
};

// Serving an HTML page of the asset set: every script-nonce placeholder becomes its own fresh
// nonce, listed in script-src with all script hashes of the set and the page's inline hashes;
// the same for the style placeholder and style-src (which has no hashes).
[[nodiscard]] ServedPage serve_html(CspMap const& configured, AssetSet const& assets, std::string_view path,
                                    std::string_view html, NonceSource const& nonces);

}  // namespace qc::app_context

#include "core/app_context/page_server.h"

namespace qc::app_context {

PageResponse serve_app_page(AssetSet const& assets, CspMap const& configured, std::string_view path,
                            NonceSource const& nonces) {
  PageResponse r;
  auto const asset = lookup_asset(assets, path);
  if (!asset) {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = asset_not_found_text(path);
    return r;
  }
  // The type follows the file that answered: a client-side route gets the entry document.
  r.headers.emplace_back("Content-Type", std::string(content_type_for(asset->key)));
  if (is_html_path(asset->key)) {
    std::string_view const html(reinterpret_cast<char const*>(asset->bytes.data()), asset->bytes.size());
    ServedPage page = serve_html(configured, assets, asset->key, html, nonces);
    r.headers.emplace_back("Content-Security-Policy", std::move(page.policy));
    // A page with nonces is unique to this answer.
    r.headers.emplace_back("Cache-Control", "no-store");
    if (page.body) {
      r.body = std::move(*page.body);
      return r;
    }
  }
  r.static_body = asset->bytes;
  return r;
}

}  // namespace qc::app_context

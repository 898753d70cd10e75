/*
 * Holds the base content security policy and turns it into the header for one served page.
 * serve_html works on a copy of the configured map: it swaps nonce placeholders in the page for
 * fresh numbers, collects those nonces and the known script hashes, appends them to script-src and
 * style-src, and renders the result. Body and header have to be sent together, because the browser
 * compares the nonces in one with those in the other.
 */
#include "core/app_context/csp.h"

#include "utils/random.h"

#include <algorithm>

namespace qc::app_context {

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The pointer leads into the vector, so adding a directive to the map may invalidate it.
CspDirective* find(CspMap& map, std::string_view name) {
  auto it = std::find_if(map.begin(), map.end(), [&](CspDirective const& d) { return d.name == name; });
  return it == map.end() ? nullptr : &*it;
}

// Replaces every occurrence of `placeholder` with its own nonce; answers the nonces in order.
std::vector<std::string> replace_nonces(std::string& body, std::string_view placeholder, NonceSource const& nonces) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    // An empty source falls back to the random generator; a caller that needs fixed values can
    // pass a counter.
    std::string value = std::to_string(nonces ? nonces() : utils::random_u64());
    body.replace(pos, placeholder.size(), value);
    // Continues behind the inserted digits. With a placeholder at 15 and the nonce "1000", the
    // next search starts at 19.
    pos += value.size();
    out.push_back(std::move(value));
  }
  return out;
}

void append_sources(CspMap& map, std::string_view directive, std::vector<std::string> const& sources) {
  // Without new sources the directive stays exactly as configured. This matters for style-src:
  // browsers ignore 'unsafe-inline' once a nonce or hash is listed, so an unneeded entry would
  // switch inline styles off.
  if (sources.empty()) return;
  CspDirective* d = find(map, directive);
  if (!d) {
    map.push_back(CspDirective{std::string(directive), {}});
    // Taken after push_back, which may have moved the elements.
    d = &map.back();
  }
  std::string extra;
  for (std::string const& s : sources) {
    if (!extra.empty()) extra += ' ';
    extra += s;
  }
  // Extends the last text and adds no second one: "'self'" and "'nonce-7'" become "'self'
  // 'nonce-7'".
  if (d->sources.empty())
    d->sources.push_back(std::move(extra));
  else
    d->sources.back() += " " + extra;
}

}  // namespace

CspMap configured_csp() {
  // Shared by child-src and frame-src, which therefore stay equal.
  std::string const frames = join({"'self'", "blob:", "data:", "artifact:", "http://artifact.localhost"});
  return {
      {"child-src", {frames}},
      {"connect-src",
       {join({"'self'", "asset:", "ipc:", "data:", "http://asset.localhost", "http://ipc.localhost",
              "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*", "https:", "http:"})}},
      {"default-src",
       {join({"'self'", "customprotocol:", "asset:", "http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*",
              "ws://127.0.0.1:*"})}},
      {"font-src", {join({kWebFontFileOrigin, "blob:", "data:", kAppOrigin, kAppHttpOrigin})}},
      {"frame-src", {frames}},
      {"img-src", {join({"'self'", "asset:", "http://asset.localhost", "blob:", "data:", "https:"})}},
      {"media-src", {join({"'self'", "asset:", "http://asset.localhost", "blob:", "data:", "mediastream:"})}},
      // The configuration's "$APPDATA/**.*" token is no source a browser knows (it admits
      // nothing and each page load reported it as invalid); the data folder's files reach the
      // page through the asset protocol, which "asset:" and "http://asset.localhost" admit.
      {"script-src",
       {join(
           {"'self'", "'unsafe-eval'", "asset:", "http://asset.localhost", kAnalyticsAssetsOrigin, kAnalyticsOrigin})}},
      {"style-src", {join({"'unsafe-inline'", "'self'", kWebFontStylesheetOrigin})}},
  };
}

// A directive a with "x y" and a directive b with "z" give "a x y; b z". One without sources is
// written as its bare name.
std::string render_csp(CspMap const& map) {
  std::string out;
  for (CspDirective const& d : map) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (std::string const& s : d.sources) {
      // An empty text would leave a stray blank in the header.
      if (s.empty()) continue;
      out += ' ';
      out += s;
    }
  }
  return out;
}

ServedPage serve_html(CspMap const& configured, AssetSet const& assets, std::string_view path, std::string_view html,
                      NonceSource const& nonces) {
  // The copy keeps one page's nonces out of the policy of the next.
  CspMap map = configured;
  ServedPage page;
  std::vector<std::string> script_sources;
  std::vector<std::string> style_sources;
  bool const has_script_placeholder = html.find(kScriptNoncePlaceholder) != std::string_view::npos;
  bool const has_style_placeholder = html.find(kStyleNoncePlaceholder) != std::string_view::npos;
  if (has_script_placeholder || has_style_placeholder) {
    std::string body(html);
    // Scripts are handled before styles, so a counting source numbers all script nonces first.
    for (std::string const& n : replace_nonces(body, kScriptNoncePlaceholder, nonces))
      script_sources.push_back("'nonce-" + n + "'");
    for (std::string const& n : replace_nonces(body, kStyleNoncePlaceholder, nonces))
      style_sources.push_back("'nonce-" + n + "'");
    page.body = std::move(body);
  }
  // Null for a path without a document entry; such a page still gets the hashes of the whole set.
  DocumentEntry const* own = assets.documents.find(path);
  if (!script_sources.empty() || !assets.script_hashes.empty() || (own && own->hash_count > 0)) {
    // The additions to script-src come in a fixed order: nonces, set-wide hashes, then the page's
    // own inline hashes.
    for (ScriptHash const& h : assets.script_hashes) script_sources.emplace_back(h.text);
    if (own)
      for (std::string_view h : own->inline_hashes()) script_sources.emplace_back(h);
  }
  append_sources(map, "script-src", script_sources);
  append_sources(map, "style-src", style_sources);
  page.policy = render_csp(map);
  return page;
}

}  // namespace qc::app_context

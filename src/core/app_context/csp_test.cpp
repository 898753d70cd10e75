/*
 * Checks the rendered policy and the per-page additions of serve_html by parsing the header text
 * back into directives and comparing lists of sources. The order of sources within a directive
 * therefore counts, while the order of directives does not. The page tests take their hashes from
 * the fixture asset set, and predictable nonce sources allow expected bodies and sources to be
 * written out. One call lets the real generator run and checks only that two draws differ.
 */
#include "core/app_context/csp.h"

#include "embedded/fixture_assets.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace qc::app_context {
namespace {

// The rendered policy as directive -> sources, checking that no directive comes twice.
std::map<std::string, std::vector<std::string>> parse(std::string const& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream ss(policy);
  std::string part;
  while (std::getline(ss, part, ';')) {
    std::stringstream words(part);
    std::string name;
    // Extraction skips whitespace, so the blank after each ';' does not end up in the name.
    words >> name;
    if (name.empty()) continue;
    // EXPECT and not ASSERT, since the fatal form needs a function that returns void. After a
    // duplicate, the later directive replaces the earlier one.
    EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
    std::vector<std::string> sources;
    for (std::string w; words >> w;) sources.push_back(w);
    out[name] = sources;
  }
  return out;
}

// Lets an expected list be written as one line of policy text, cut at whitespace.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::stringstream ss{std::string(s)};
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

TEST(CspTest, TheConfiguredPolicyRendersEveryDirectiveOnceWithItsSources) {
  auto const map = parse(render_csp(configured_csp()));
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(map.at("child-src"), split("'self' blob: data: artifact: http://artifact.localhost"));
  EXPECT_EQ(map.at("frame-src"), map.at("child-src"));
  EXPECT_EQ(map.at("connect-src"),
            split("'self' asset: ipc: data: http://asset.localhost http://ipc.localhost http://127.0.0.1:* "
                  "ws://localhost:* ws://127.0.0.1:* https: http:"));
  EXPECT_EQ(map.at("default-src"), split("'self' customprotocol: asset: http://localhost:* http://127.0.0.1:* "
                                         "ws://localhost:* ws://127.0.0.1:*"));
  EXPECT_EQ(map.at("img-src"), split("'self' asset: http://asset.localhost blob: data: https:"));
  EXPECT_EQ(map.at("media-src"), split("'self' asset: http://asset.localhost blob: data: mediastream:"));
  // The first font source is a deployment setting, so only its scheme is checked, while the others
  // are compared exactly. The last two script sources are treated the same way below.
  auto const font = map.at("font-src");
  ASSERT_EQ(font.size(), 5u);
  EXPECT_TRUE(font[0].starts_with("https://"));
  EXPECT_EQ(std::vector<std::string>(font.begin() + 1, font.end()),
            split("blob: data: quorix://localhost http://quorix.localhost"));
  auto const script = map.at("script-src");
  ASSERT_EQ(script.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(script.begin(), script.begin() + 4),
            split("'self' 'unsafe-eval' asset: http://asset.localhost"));
  EXPECT_TRUE(script[4].starts_with("https://") && script[5].starts_with("https://"));
  // Every source is one a browser parses: no unresolved "$" placeholder reaches a page.
  for (auto const& [name, sources] : map)
    for (auto const& s : sources) EXPECT_EQ(s.find('$'), std::string::npos) << name << ": " << s;
  auto const style = map.at("style-src");
  // The outside stylesheet origin is covered by this count alone.
  ASSERT_EQ(style.size(), 3u);
  EXPECT_EQ(style[0], "'unsafe-inline'");
  EXPECT_EQ(style[1], "'self'");
}

TEST(CspTest, ServingAPageWithoutPlaceholdersAddsTheScriptHashesOnly) {
  AssetSet const& set = embedded::fixture_assets();
  std::string const html = "<html><head><script type=\"module\" src=\"/assets/a.js\"></script></head></html>";
  // The source would give 7, but without a placeholder it is not called; a stray 'nonce-7' would
  // break the size check below.
  ServedPage const page = serve_html(configured_csp(), set, "/index.html", html, [] { return 7u; });
  EXPECT_FALSE(page.body.has_value()) << "served unchanged";
  auto const map = parse(page.policy);
  auto const base = parse(render_csp(configured_csp()));
  auto script = map.at("script-src");
  // Equality also means that this path adds no inline hashes of its own.
  ASSERT_EQ(script.size(), base.at("script-src").size() + set.script_hashes.size());
  // The hashes follow the configured sources in the order the set holds them.
  for (std::size_t i = 0; i < set.script_hashes.size(); ++i)
    EXPECT_EQ(script[base.at("script-src").size() + i], set.script_hashes[i].text);
  EXPECT_EQ(map.at("style-src"), base.at("style-src")) << "'unsafe-inline' keeps its effect for styles";
  // script-src is the one directive that may grow for this page.
  for (auto const& [name, sources] : base) {
    if (name != "script-src") {
      EXPECT_EQ(map.at(name), sources) << name;
    }
  }
}

TEST(CspTest, EachPlaceholderGetsItsOwnNonceListedInItsDirective) {
  AssetSet const& set = embedded::fixture_assets();
  // A counter in place of the generator makes the nonces 1000, 1001 and 1002. Both script
  // placeholders are replaced first, so the style gets the third number.
  std::uint64_t next = 1000;
  std::string const html =
      "<script nonce=\"__QUORIX_SCRIPT_NONCE__\">a()</script>"
      "<script nonce=\"__QUORIX_SCRIPT_NONCE__\">b()</script>"
      "<style nonce=\"__QUORIX_STYLE_NONCE__\">p{}</style>";
  ServedPage const page = serve_html(configured_csp(), set, "/index.html", html, [&] { return next++; });
  ASSERT_TRUE(page.body.has_value());
  EXPECT_EQ(*page.body,
            "<script nonce=\"1000\">a()</script><script nonce=\"1001\">b()</script>"
            "<style nonce=\"1002\">p{}</style>");
  auto const map = parse(page.policy);
  auto const& script = map.at("script-src");
  EXPECT_NE(std::find(script.begin(), script.end(), "'nonce-1000'"), script.end());
  EXPECT_NE(std::find(script.begin(), script.end(), "'nonce-1001'"), script.end());
  // A style nonce listed in script-src would also admit scripts that carry it, so the two lists
  // have to stay apart.
  EXPECT_EQ(std::find(script.begin(), script.end(), "'nonce-1002'"), script.end());
  auto const& style = map.at("style-src");
  EXPECT_EQ(style.back(), "'nonce-1002'");
  // The real generator draws distinct values.
  ServedPage const random = serve_html(configured_csp(), set, "/index.html", html, {});
  // The empty source selects the real generator. at() returns a reference into a map that dies
  // with this statement, so r has to be a copy.
  auto const r = parse(random.policy).at("script-src");
  std::vector<std::string> nonces;
  for (auto const& s : r)
    if (s.starts_with("'nonce-")) nonces.push_back(s);
  // Two and not three, because the style nonce is listed in style-src.
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(CspTest, ADocumentsInlineHashesJoinTheGlobalOnes) {
  AssetSet const& set = embedded::fixture_assets();
  // The page text has neither a script nor a placeholder: its inline hash is found through the
  // path alone, not computed from the text.
  ServedPage const page = serve_html(configured_csp(), set, "/docs/index.html", "<p></p>", {});
  auto const script = parse(page.policy).at("script-src");
  // The lookup result is used directly, so the fixture set must contain this path.
  auto const own = set.documents.find("/docs/index.html")->inline_hashes();
  ASSERT_EQ(own.size(), 1u);
  // serve_html appends the page's own hashes after the set-wide ones, so the single one comes
  // last.
  EXPECT_EQ(script.back(), own[0]);
}

}  // namespace
}  // namespace qc::app_context

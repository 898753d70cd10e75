/*
 * Runs serve_app_page on the embedded fixture assets and on an empty set. A table of paths goes
 * through the lookup one by one, and the answer is compared with the bytes, type and policy
 * expected of the file that should have served it. The two helpers hide how a response stores its
 * headers and which of its two body members holds the content.
 */
#include "core/app_context/page_server.h"

#include "embedded/fixture_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::app_context {
namespace {

// Scans in sending order and returns the first match. An absent header reads as an empty string,
// which is how the test sees that no policy was sent.
std::string header(PageResponse const& r, std::string_view name) {
  for (auto const& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

std::string body_of(PageResponse const& r) {
  // static_body wins when it is set, because the server then leaves body empty and points at the
  // table's bytes.
  if (r.static_body) return std::string(reinterpret_cast<char const*>(r.static_body->data()), r.static_body->size());
  return r.body;
}

TEST(PageServerTest, AnswersFilesWithTheirTypeAndHtmlWithThePolicy) {
  AssetSet const& set = embedded::fixture_assets();
  struct Case {
    std::string_view name;
    std::string_view path;
    // Differs from path when the fallback chain answers: "/about" is served from "/about.html".
    std::string_view served_key;
    std::string_view type;
    bool policy;
  };
  Case const cases[] = {
      {"module script", "/assets/a.js", "/assets/a.js", "text/javascript; charset=utf-8", false},
      {"style sheet", "/assets/style.css", "/assets/style.css", "text/css; charset=utf-8", false},
      {"image", "/logo.png", "/logo.png", "image/png", false},
      {"entry document", "/index.html", "/index.html", "text/html; charset=utf-8", true},
      {"client route gets the entry document", "/settings/general", "/index.html", "text/html; charset=utf-8", true},
      {"name without .html", "/about", "/about.html", "text/html; charset=utf-8", true},
      {"folder index", "/docs", "/docs/index.html", "text/html; charset=utf-8", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    PageResponse const r = serve_app_page(set, configured_csp(), c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    auto const* file = set.files.find(c.served_key);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(body_of(r), std::string(reinterpret_cast<char const*>(file->bytes), file->size));
    std::string const policy = header(r, "Content-Security-Policy");
    if (!c.policy) {
      EXPECT_TRUE(policy.empty());
      continue;
    }
    // Every embedded script's hash is admitted by the policy of a page.
    ASSERT_FALSE(set.script_hashes.empty());
    // An empty hash list would let this loop pass without checking anything, hence the assertion
    // before it.
    for (ScriptHash const& h : set.script_hashes) EXPECT_NE(policy.find(h.text), std::string::npos) << h.text;
    EXPECT_NE(policy.find("frame-src 'self' blob: data: artifact: http://artifact.localhost"), std::string::npos);
  }
}

TEST(PageServerTest, ASetWithoutEntryDocumentRefusesUnknownPaths) {
  // With no files at all, even the fallback to the entry document finds nothing.
  AssetSet const empty{};
  PageResponse const r = serve_app_page(empty, configured_csp(), "/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "asset not found: /nowhere");
  EXPECT_FALSE(r.static_body);
}

}  // namespace
}  // namespace qc::app_context

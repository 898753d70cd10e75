/*
 * Exercises the artifact store and its scheme handler together, with a local store per test so
 * that no state passes between them. Pages are stored through the command functions and read back
 * through serve_artifact, which covers the whole way from URI to response. A last test checks
 * uri_path alone.
 */
#include "core/artifact/artifact.h"

#include <gtest/gtest.h>

namespace qc::artifact {
namespace {

TEST(ArtifactSchemeTest, ServesStoredPagesByThePathOfTheRequest) {
  ArtifactStore store;
  set_artifact_html(store, "abc", "<p>abc</p>");
  // Stored beside "abc" to show that a trailing slash belongs to the identifier, while leading
  // slashes do not.
  set_artifact_html(store, "abc/", "<p>slash</p>");
  set_artifact_html(store, "a%20b", "<p>escaped</p>");
  // The unescaped twin of the entry above: if the handler decoded "%20", the request would return
  // this page instead.
  set_artifact_html(store, "a b", "<p>space</p>");
  // A stored empty page must answer 200 with an empty body, unlike an identifier that is missing.
  set_artifact_html(store, "empty", "");
  struct Case {
    std::string_view uri;
    int status;
    std::string_view body;
  };
  Case const cases[] = {
      {"artifact://localhost/abc?v=3", 200, "<p>abc</p>"},  // the query does not matter
      {"artifact://localhost/abc#frag", 200, "<p>abc</p>"},
      {"artifact://localhost//abc", 200, "<p>abc</p>"},    // every leading slash goes
      {"artifact://localhost/abc/", 200, "<p>slash</p>"},  // the exact identifier "abc/"
      {"artifact://localhost/abcd", 404, "artifact not found"},
      {"artifact://localhost/a%20b", 200, "<p>escaped</p>"},  // escapes are kept as they are
      {"artifact://otherhost/abc", 200, "<p>abc</p>"},        // the host is not looked at
      {"http://artifact.localhost/abc?v=1", 200, "<p>abc</p>"},
      {"artifact://localhost/empty", 200, ""},
      {"artifact://localhost", 404, "artifact not found"},
      {"artifact://localhost/", 404, "artifact not found"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.uri);
    SchemeResponse const r = serve_artifact(store, c.uri);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ArtifactSchemeTest, FoundPagesCarryTheirOwnPolicyAndNotFoundIsPlainText) {
  ArtifactStore store;
  set_artifact_html(store, "x", "<p>x</p>");
  SchemeResponse const found = serve_artifact(store, "artifact://localhost/x");
  // Stops the test here on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(found.headers.size(), 3u);
  EXPECT_EQ(found.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(found.headers[1].first, "Content-Security-Policy");
  // The policy is spelled out rather than taken from kArtifactPolicy, so a change to that constant
  // makes this test fail.
  EXPECT_EQ(found.headers[1].second,
            "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob: https: http:; img-src * data: blob:; "
            "media-src * data: blob:; font-src * data: blob:; style-src * 'unsafe-inline'; script-src 'unsafe-inline' "
            "'unsafe-eval' blob: data: https: http:; connect-src *;");
  EXPECT_EQ(found.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  SchemeResponse const missing = serve_artifact(store, "artifact://localhost/y");
  // Comparing the whole list also shows that a 404 carries neither a policy nor a cache header.
  EXPECT_EQ(missing.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"}}));
}

TEST(ArtifactSchemeTest, ReplacingAndClearingChangeWhatIsServed) {
  ArtifactStore store;
  set_artifact_html(store, "id", "one");
  // Storing under an existing identifier overwrites the page and reports nothing.
  set_artifact_html(store, "id", "two");
  EXPECT_EQ(serve_artifact(store, "artifact://localhost/id").body, "two");
  clear_artifact_html(store, "id");
  SchemeResponse const gone = serve_artifact(store, "artifact://localhost/id");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "artifact not found");
  clear_artifact_html(store, "never-stored");  // no error
  EXPECT_FALSE(store.get("never-stored").has_value());
}

TEST(ArtifactSchemeTest, UriPathKeepsEscapesAndDropsQueryAndFragment) {
  EXPECT_EQ(uri_path("artifact://localhost/a%2Fb?x=1#y"), "/a%2Fb");
  // The host ends at "?" when no slash follows it, and the empty path that remains becomes "/".
  EXPECT_EQ(uri_path("artifact://localhost?x"), "/");
  // Input without "://" is taken as a path from its first character.
  EXPECT_EQ(uri_path("/plain/path?q"), "/plain/path");
}

}  // namespace
}  // namespace qc::artifact

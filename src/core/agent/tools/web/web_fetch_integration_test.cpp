#include "core/agent/tools/web/web_fetch.h"

#include "core/agent/tools/web/web_stubs_test_support.h"
#include "plugins/rag/rag.h"
#include "testing/doc-fixtures/doc_fixtures.h"
#include "utils/temp_dir.h"
#include "utils/text.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::agent::tools::web {
namespace {

// Gives each test its own download folder and installs the parser that the program would otherwise
// set at start.
class WebFetchTest : public test::WebServicesTest {
 protected:
  void SetUp() override {
    WebServicesTest::SetUp();
    // Turns the parser's error into its display text, the form the fetch code puts in its summary.
    set_document_parser(
        [](std::filesystem::path const& file, std::string const& type) -> tl::expected<std::string, std::string> {
          auto text = rag::parse_document_file(file, type);
          if (!text) return tl::make_unexpected(rag::display_text(text.error()));
          return *text;
        });
  }
  void TearDown() override {
    // The parser is global to the process, so it is cleared here and does not carry over into a
    // later test.
    set_document_parser(nullptr);
    WebServicesTest::TearDown();
  }
  WebFetchRequest request(std::string url, std::size_t max_chars = 50000) const {
    return {std::move(url), folder.path(), max_chars, false};
  }
  utils::TempDir folder{"qc-web-fetch"};
};

// Forty paragraphs of 34 or 35 characters, about 1390 in all, well over the limit of 100 used with
// it.
std::string long_article() {
  std::string html = "<html><head><title>Long</title></head><body><article>";
  for (int i = 0; i < 40; ++i) html += fmt::format("<p>Paragraph number {} of the article.</p>", i);
  return html + "</article></body></html>";
}

// The upper-case ending shows that the PDF check ignores case.
TEST_F(WebFetchTest, APdfUrlSkipsExaAndIsStoredAndRead) {
  std::string const pdf =
      testing_fixtures::make_pdf({"Quarterly report page one: revenue grew in every region this year"});
  pages->Get("/files/REPORT.PDF", [&](auto const&, auto& res) { res.set_content(pdf, "application/pdf"); });
  WebToolResult const result = fetch_page_via_exa(request(page("/files/REPORT.PDF")));
  ASSERT_FALSE(result.failed) << result.outcome.summary;
  EXPECT_TRUE(exa.seen().empty());
  EXPECT_NE(result.outcome.summary.find("Quarterly report page one"), std::string::npos);
  Json const& details = *result.outcome.details;
  EXPECT_EQ(details["extractor"], "pdf");
  // Exa was skipped and did not fail, so the direct fetch is not reported as a fallback.
  EXPECT_FALSE(details.contains("fallbackReason"));
  std::filesystem::path const saved = details["savedPath"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), folder.path() / ".agent" / "downloads");
  // Sixteen hex digits of the hash plus the four characters of ".pdf".
  EXPECT_EQ(saved.filename().string().size(), 16u + 4u);
  EXPECT_TRUE(result.outcome.summary.ends_with(
      fmt::format("\n\n[PDF saved to {}; re-read it with os.fs.read_document]", saved.string())));
  std::ifstream in(saved, std::ios::binary);
  // Read back in binary mode to show that the stored bytes equal those served.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pdf);
}

// Neither the URL nor the content type says PDF here, so the "%PDF-" at the start of the body has
// to decide.
TEST_F(WebFetchTest, AnOctetStreamStartingLikeAPdfIsAPdf) {
  exa_answers(500, "down", "text/plain");
  std::string const pdf =
      testing_fixtures::make_pdf({"Binary served as an octet stream still reads as a portable document"});
  pages->Get("/download", [&](auto const&, auto& res) { res.set_content(pdf, "application/octet-stream"); });
  WebToolResult const result = fetch_page_via_exa(request(page("/download")));
  ASSERT_FALSE(result.failed) << result.outcome.summary;
  Json const& details = *result.outcome.details;
  EXPECT_EQ(details["extractor"], "pdf");
  EXPECT_EQ(details["provider"], "direct_http");
  // Exa's status 500 becomes the kind "http_error", which is carried through as the reason.
  EXPECT_EQ(details["fallbackReason"], "http_error");
  EXPECT_EQ(details["fallbackFrom"], "exa");
}

// Uses one URL twice: first Exa answers with too much text, then with none, so the direct fetch
// takes over.
TEST_F(WebFetchTest, MaxCharsCutsExaWithoutAMarkerAndTheDirectTextWithOne) {
  std::string const body(300, 'e');
  exa_answers(200, exa_reply({"Title: Via Exa\nURL: https://x.example/\nText: " + body}));
  WebToolResult const via_exa = fetch_page_via_exa(request(page("/article"), 100));
  ASSERT_FALSE(via_exa.failed);
  // 300 characters come back and exactly 100 are kept, with no marker; the loss shows only in
  // "truncated".
  EXPECT_EQ(via_exa.outcome.summary, std::string(100, 'e'));
  EXPECT_EQ((*via_exa.outcome.details)["title"], "Via Exa");
  EXPECT_EQ((*via_exa.outcome.details)["truncated"], true);
  // The limit is also sent to Exa, as a JSON number and not as text.
  Json const arguments = Json{{"urls", Json::array({page("/article")})}, {"maxCharacters", 100}};
  EXPECT_EQ(Json::parse(exa.seen().back().body)["params"]["arguments"], arguments);

  // A blank text is trimmed away, which counts as empty content and not as an answer.
  exa_answers(200, exa_reply({" "}));
  pages->Get("/article", [](auto const&, auto& res) { res.set_content(long_article(), "text/html; charset=utf-8"); });
  WebToolResult const direct = fetch_page_via_exa(request(page("/article"), 100));
  ASSERT_FALSE(direct.failed) << direct.outcome.summary;
  EXPECT_TRUE(direct.outcome.summary.ends_with("\n\xE2\x80\xA6 [truncated]"));
  // The marker adds 14 code points: a line feed, the ellipsis, a space and the 11 of
  // "[truncated]". The ellipsis is three bytes but counts once.
  EXPECT_EQ(utils::count_code_points(direct.outcome.summary), 100u + 14u);
  Json const& details = *direct.outcome.details;
  EXPECT_EQ(details["extractor"], "article");
  EXPECT_EQ(details["title"], "Long");
  EXPECT_EQ(details["truncated"], true);
  EXPECT_EQ(details["contentType"], "text/html; charset=utf-8");
  EXPECT_EQ(details["fallbackReason"], "empty_content");
}

// Runs the chain to its end twice, with the archive first offering a snapshot and then withdrawing
// it.
TEST_F(WebFetchTest, ANotFoundPageFallsBackToTheArchiveSnapshot) {
  exa_answers(500, "down", "text/plain");
  pages->Get("/gone", [](auto const&, auto& res) {
    res.status = 404;
    res.set_content("<html><body><p>Gone away</p></body></html>", "text/html");
  });
  pages->Get("/snapshot/gone", [](auto const&, auto& res) {
    res.set_content("<html><body><main>Archived copy</main></body></html>", "text/html");
  });
  // Captured by reference in the handler, so changing it below changes the archive's next answer.
  bool available = true;
  archive->Get("/wayback/available", [&](auto const&, auto& res) {
    res.set_content(
        Json{{"archived_snapshots", {{"closest", {{"available", available}, {"url", page("/snapshot/gone")}}}}}}.dump(),
        "application/json");
  });
  WebToolResult const archived = fetch_page_via_exa(request(page("/gone")));
  ASSERT_FALSE(archived.failed) << archived.outcome.summary;
  EXPECT_EQ(archived.outcome.summary, "Archived copy");
  Json const& details = *archived.outcome.details;
  // The details describe the snapshot that was really read, not the page that was asked for.
  EXPECT_EQ(details["url"], page("/snapshot/gone"));
  EXPECT_EQ(details["provider"], "wayback");
  EXPECT_EQ(details["fallbackReason"], "direct_fetch_failed");
  EXPECT_EQ(details["fallbackFrom"], "direct_http");
  EXPECT_EQ(details["waybackSnapshotUrl"], page("/snapshot/gone"));
  ASSERT_EQ(archive.seen().size(), 1u);
  // The page address is form-encoded, so its own colon and slashes cannot be mistaken for parts of
  // the lookup URL.
  EXPECT_EQ(archive.seen()[0].target, "/wayback/available?url=" + form_urlencode(page("/gone")));

  available = false;
  // With no snapshot available the 404 comes back, with the text of the error page in its details.
  WebToolResult const first_failure = fetch_page_via_exa(request(page("/gone")));
  EXPECT_TRUE(first_failure.failed);
  EXPECT_EQ(first_failure.outcome.summary, "HTTP 404 Not Found for " + page("/gone"));
  EXPECT_EQ((*first_failure.outcome.details)["extractedText"], "Gone away");
  EXPECT_EQ((*first_failure.outcome.details)["provider"], "direct_http");
}

// The host is refused by the address check of the direct fetch, and the same kind of check then
// keeps the URL from reaching the archive.
TEST_F(WebFetchTest, ALocalUrlFailsInTheGuardWithoutAnArchiveLookup) {
  exa_answers(500, "down", "text/plain");
  WebToolResult const result = fetch_page_via_exa(request("http://printer.local/status"));
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.outcome.summary, "Local network hosts are blocked");
  EXPECT_TRUE(archive.seen().empty());
}

TEST_F(WebFetchTest, MarkdownPlainTextAndTheToolsArguments) {
  exa_answers(500, "down", "text/plain");
  pages->Get("/notes.md", [](auto const&, auto& res) { res.set_content("\n  # Notes\n\n- a\n  ", "text/markdown"); });
  pages->Get("/plain", [](auto const&, auto& res) { res.set_content("  just text  ", "text/plain"); });

  // The number 3 as extractMode is ignored and the default, markdown, applies.
  ToolOutcome const markdown = run_web_fetch_tool(Json{{"url", page("/notes.md")}, {"extractMode", 3}}, folder.path());
  EXPECT_EQ(markdown.status, ToolOutcomeStatus::Ok) << markdown.summary;
  // The outer whitespace goes, while the blank line inside the text stays.
  EXPECT_EQ(markdown.summary, "# Notes\n\n- a");
  EXPECT_EQ((*markdown.details)["extractor"], "markdown");
  // Present with the value null, because markdown has no extracted title.
  EXPECT_EQ((*markdown.details)["title"], nullptr);
  EXPECT_EQ((*markdown.details)["extractMode"], "markdown");

  ToolOutcome const plain = run_web_fetch_tool(Json{{"url", page("/plain")}, {"extractMode", "text"}}, folder.path());
  EXPECT_EQ(plain.summary, "just text");
  EXPECT_EQ((*plain.details)["extractor"], "plain");
  EXPECT_EQ((*plain.details)["extractMode"], "text");

  // Modes are compared with case, so "TEXT" is refused before a request is made.
  EXPECT_EQ(run_web_fetch_tool(Json{{"url", page("/plain")}, {"extractMode", "TEXT"}}, folder.path()).summary,
            "Invalid extractMode `TEXT`; expected `markdown` or `text`");
  EXPECT_EQ(run_web_fetch_tool(Json::object(), folder.path()).summary, "Missing non-empty string argument `url`");
}

}  // namespace
}  // namespace qc::agent::tools::web

/*
 * Pins the HTML-to-text helpers to literal inputs and exact outputs. Tables drive the converter
 * and the entity decoder, and single checks cover searching, extracting and removing elements. The
 * last test sends whole pages through extract_html_page, where title lookup, choice of region,
 * removal and conversion meet. A failing table case prints its input and the remaining cases still
 * run.
 */
#include "core/agent/tools/web/html_text.h"

#include <gtest/gtest.h>

namespace qc::agent::tools::web {
namespace {

TEST(HtmlText, BlocksListsHeadingsAndWhiteSpace) {
  struct Case {
    char const* html;
    char const* markdown;
    char const* inline_text;
  };
  // Breaks merge instead of adding up: four br tags leave one blank line. A closed li before the
  // next one gives a blank line, an unclosed li a single break. A comment ends at its first ">",
  // so its tail stays as text, and "<" before a space is plain text.
  Case const cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb", "a\nb"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\n\n- two", "one\ntwo"},
      {"<ul><li>one<li>two</ul>", "- one\n- two", "one\ntwo"},
      {"<h2>Title</h2>text", "## Title\ntext", "Title\ntext"},
      {"a<br><br><br><br>b", "a\n\nb", "a\nb"},
      {"  lots \t of\r\n   space\xC2\xA0here  ", "lots of\nspace here", "lots of\nspace here"},
      {"<div>  x  </div>  <div> y </div>", "x\n\ny", "x\ny"},
      {"<p>a</p>\n    <p>b</p>\n  \n  <p>c</p>", "a\n\nb\n\nc", "a\nb\nc"},
      {"", "", ""},
      {" \n\t ", "", ""},
      {"<!-- a > b -->c", "b -->c", "b -->c"},
      {"x < y and more", "x < y and more", "x < y and more"},
      {"<!DOCTYPE html><?xml x?><SPAN>kept</SPAN>", "kept", "kept"},
      {"<P CLASS=x>a</P><TR>b", "a\n\nb", "a\nb"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(html_to_text(c.html, false), c.markdown) << c.html;
    EXPECT_EQ(html_to_text(c.html, true), c.inline_text) << c.html;
  }
}

TEST(HtmlText, EntitiesDecodeOnceAndUnknownOnesStay) {
  struct Case {
    char const* text;
    char const* decoded;
  };
  // Names match by exact case, though the x of a hexadecimal reference may be either case. A
  // surrogate (D800), a value above 10FFFF and one too large for 32 bits stay as written.
  // "&amp;lt;" yields "&lt;" because decoded output is not scanned again.
  Case const cases[] = {
      {"a &lt; b &amp;&amp; c &gt; d", "a < b && c > d"},
      {"&quot;x&quot; &apos;y&#39;", "\"x\" 'y'"},
      {"tom&nbsp;cat", "tom cat"},
      {"&#x41;&#X42;&#67;&#x1F600;", "ABC\xF0\x9F\x98\x80"},
      {"&copy; 2024", "&copy; 2024"},
      {"fish & chips", "fish & chips"},
      {"a & b; c", "a & b; c"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&amp;lt;", "&lt;"},
      {"&AMP;", "&AMP;"},
      {"&&amp;", "&&"},
  };
  for (Case const& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.decoded) << c.text;
}

TEST(HtmlText, CaseInsensitiveSearchAndFirstElement) {
  EXPECT_EQ(find_ignore_ascii_case("abcABC", "Bc", 0), 1u);
  EXPECT_EQ(find_ignore_ascii_case("abcABC", "Bc", 2), 4u);
  EXPECT_EQ(find_ignore_ascii_case("abc", "abcd", 0), std::nullopt);
  EXPECT_EQ(find_ignore_ascii_case("abc", "c", 4), std::nullopt);
  EXPECT_EQ(find_ignore_ascii_case("a\xC3\xA9", "\xC3\x89", 0), std::nullopt);  // only ASCII folds

  // Nesting is not counted: the first end tag closes the outer element, so the inner start tag
  // remains in the result.
  EXPECT_EQ(inner_html_of_first("<div><MAIN id=m>in<main>x</main>out</Main>", "main"), "in<main>x");
  // A longer name at the first match ends the search with no result; the real main element after
  // it is not tried.
  EXPECT_EQ(inner_html_of_first("<mainframe>x</mainframe><main>y</main>", "main"), std::nullopt);
  EXPECT_EQ(inner_html_of_first("<main>never closed", "main"), std::nullopt);
}

TEST(HtmlText, RemoveElementsByPrefix) {
  EXPECT_EQ(remove_elements("a<script>x()</script>b<SCRIPT src=y></script>c", "script"), "abc");
  // Without an end tag only the start tag goes, and the text after it is kept.
  EXPECT_EQ(remove_elements("a<script>left open", "script"), "aleft open");
  EXPECT_EQ(remove_elements("a<navbar>menu</nav>b", "nav"), "ab");
  EXPECT_EQ(remove_elements("a<nav", "nav"), "a");
}

TEST(HtmlText, PageRegionTitleAndExtractor) {
  EXPECT_TRUE(looks_like_html("  <!DOCTYPE HTML><p>"));
  EXPECT_TRUE(looks_like_html("text <Main>"));
  EXPECT_FALSE(looks_like_html("# heading\n<p>para</p>"));

  // The script holds "<p>" inside a string, so it has to be removed before conversion or the
  // literal would act as markup. The form sits inside main, which shows that removal also applies
  // within the chosen region.
  std::string const page =
      "<html><head><title> The &amp; Page </title><style>p{}</style></head><body>"
      "<nav>menu</nav><header>top</header><main><h1>Head</h1><p>Para one.</p>"
      "<script>var a = '<p>';</script><ul><li>x</li></ul><form>f</form></main>"
      "<footer>bottom</footer></body></html>";
  HtmlPage const markdown = extract_html_page(page, false);
  EXPECT_EQ(markdown.title, "The & Page");
  EXPECT_EQ(markdown.extractor, "main");
  EXPECT_EQ(markdown.text, "# Head\n\nPara one.\n\n- x");
  HtmlPage const text = extract_html_page(page, true);
  EXPECT_EQ(text.text, "Head\nPara one.\nx");

  EXPECT_EQ(extract_html_page("<article>A</article><main>M</main>", false).extractor, "article");
  EXPECT_EQ(extract_html_page("<body><p>B</p></body>", false).extractor, "body");
  HtmlPage const fragment = extract_html_page("<p>just a fragment</p>", false);
  EXPECT_EQ(fragment.extractor, "document");
  EXPECT_EQ(fragment.title, std::nullopt);
  // The first "<title" belongs to a longer name: no title, though a real one follows.
  EXPECT_EQ(extract_html_page("<titlebar>x</titlebar><title>Real</title>", false).title, std::nullopt);
  EXPECT_EQ(extract_html_page("<title>  </title>", false).title, std::nullopt);
}

}  // namespace
}  // namespace qc::agent::tools::web

// os.http.request to a loopback stub against a bare libcurl request of the same URL, and the
// HTML page extraction against gumbo parsing the same 2 MB page and walking its tree for text.
// After the runs the program prints the ratios ours / base (goals: request at most 1.3, extract
// at most 0.33).

#include "bench/common/ratio_reporter.h"

#include "core/agent/tools/web/html_text.h"
#include "core/agent/tools/web/http_tool.h"
#include "core/agent/tools/web/url_guard.h"
#include "testing/web-stubs/web_stub.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gumbo.h>

#include <string>

namespace {

namespace web = qc::agent::tools::web;

// A news-like page: navigation, scripts, an article of headings, paragraphs with links and
// entities, lists and a table, repeated to about 2 MB.
std::string const& page() {
  // The lambda runs once, at the first call, and both extract benchmarks then share the same
  // string. Each calls page() before its loop, so building the text is not timed.
  static std::string const html = [] {
    std::string out =
        "<!DOCTYPE html><html><head><title>Bench &amp; page</title><style>p{margin:0}</style>"
        "<script>var x = '<p>not text</p>';</script></head><body><nav><a href=/>Home</a></nav><article>";
    // The size is tested before a section is added, so the page ends slightly past 2,000,000
    // bytes.
    for (int i = 0; out.size() < 2'000'000; ++i) {
      out += fmt::format(
          "<section><h2 id=s{0}>Section {0}</h2><p class=\"lead\">Paragraph {0} with <a href=\"/x?a=1&amp;b={0}\">a "
          "link</a>, &quot;quotes&quot; &amp; an entity&nbsp;here.</p>\n  <p>Second   paragraph\twith "
          "<b>bold</b> and <i>italic</i> text &#x2014; and more words to fill the line.</p>\n"
          "<ul><li>first item</li><li>second item</li><li>third &lt;item&gt;</li></ul>"
          "<table><tr><td>cell</td><td>{0}</td></tr></table><div><span>inline</span> tail</div></section>\n",
          i);
    }
    out += "</article><footer>bottom</footer></body></html>";
    return out;
  }();
  return html;
}

// Appends the text below node to out by walking the tree depth first, so text comes out in
// document order. White space is copied as parsed, not collapsed.
void walk_text(GumboNode const* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
    out += node->v.text.text;
    return;
  }
  // v is a union whose valid member depends on the node type, so the type must be settled before
  // v.element is read.
  if (node->type != GUMBO_NODE_ELEMENT) return;
  GumboTag const tag = node->v.element.tag;
  // The content of these two elements hangs below them as child nodes; without this return the
  // page's "var x = ..." and "p{margin:0}" would count as text.
  if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return;
  GumboVector const& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) walk_text(static_cast<GumboNode const*>(children.data[i]), out);
}

void extract_ours(benchmark::State& state) {
  std::string const& html = page();
  for (auto _ : state) {
    auto extracted = web::extract_html_page(html, false);
    // Makes the result observable, so that the compiler cannot drop the extraction.
    benchmark::DoNotOptimize(extracted.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void extract_gumbo(benchmark::State& state) {
  std::string const& html = page();
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::string text;
    walk_text(output->root, text);
    benchmark::DoNotOptimize(text.data());
    // Freed inside the loop, so the base time covers parse, walk and release. The options carry
    // the allocator and must be the ones used for parsing.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// Starts the server at the first call and hands the same one to both request benchmarks. It is
// never deleted and so lives until the process ends.
qc::testing::WebStub& stub() {
  static qc::testing::WebStub* server = [] {
    auto* s = new qc::testing::WebStub();
    (*s)->Get("/r", [](auto const&, auto& res) { res.set_content(R"({"ok":true})", "application/json"); });
    if (!s->start()) std::abort();
    return s;
  }();
  return *server;
}

// Installs a seam that lets the request reach the loopback stub, runs the tool, then clears the
// seam again.
void request_ours(benchmark::State& state) {
  auto& server = stub();
  web::UrlGuardSeam seam;
  seam.allowed = {{qc::utils::UrlIpv4{(127u << 24) | 1}, server.port()}};
  // Answers every host name with the loopback address and passes the port through, so "bench.test"
  // needs no DNS lookup.
  seam.resolver = [](std::string const&,
                     std::uint16_t port) -> tl::expected<std::vector<web::SocketAddress>, std::string> {
    return std::vector<web::SocketAddress>{{qc::utils::UrlIpv4{(127u << 24) | 1}, port}};
  };
  web::set_url_guard_seam(std::move(seam));
  // Built once before the loop, so composing the arguments is not timed.
  qc::agent::tools::Json const args{{"url", server.url("/r", "bench.test")}};
  for (auto _ : state) {
    auto outcome = web::run_http_request_tool(args, {});
    if (outcome.status != qc::agent::tools::ToolOutcomeStatus::Ok) {
      state.SkipWithError(outcome.summary.c_str());
      break;
    }
  }
  // The error path leaves the loop with break instead of return, so this reset runs there too.
  web::set_url_guard_seam(std::nullopt);
}

// libcurl takes a return value other than the number of bytes offered as a write error and stops
// the transfer, so the full count is reported.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Each iteration makes and frees its own easy handle, so no connection is carried over from one
// request to the next.
void request_base(benchmark::State& state) {
  auto& server = stub();
  std::string const url = server.url("/r");
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    CURLcode const code = curl_easy_perform(easy);
    // Cleaned up before the code is checked, so that both outcomes free the handle; the error text
    // needs only the code.
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
      break;
    }
  }
}

}  // namespace

// The two halves of each name are the strings main passes to print_ratios, so a rename must be
// made in both places.
BENCHMARK(extract_ours)->Name("extract/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(extract_gumbo)->Name("extract/gumbo")->Unit(benchmark::kMillisecond);
BENCHMARK(request_ours)->Name("request/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(request_base)->Name("request/base")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Takes the benchmark library's own flags out of argv and must come before the run that obeys
  // them.
  benchmark::Initialize(&argc, argv);
  qc::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"request"}, "ours", "base");
  reporter.print_ratios({"extract"}, "ours", "gumbo");
  benchmark::Shutdown();
  return 0;
}

// The host's own web tools over scripted search and fetch outcomes: what reaches the agent's
// search and fetch for each form of the arguments, and what the tool answers.

#include "core/mcp/builtin_web.h"

#include <gtest/gtest.h>

#include <vector>

namespace qc::mcp {
namespace {

using Json = nlohmann::json;
namespace web = agent::tools::web;

// Records every search and fetch; fetches of the URLs in `failing` fail.
struct Scripted {
  struct Search {
    std::string query;
    std::size_t count;
  };
  struct Fetch {
    std::string url;
    std::filesystem::path folder;
    std::size_t max_chars;
  };
  std::vector<Search> searches;
  std::vector<Fetch> fetches;
  bool search_fails = false;
  std::vector<std::string> failing;
  std::string summary = "found";

  // The lambdas capture this, so the Scripted object must outlive the backend and stay where it
  // is. The settings are read at each call, so a change made after backend() still takes effect.
  // The stop token is ignored.
  BuiltinWebBackend backend() {
    BuiltinWebBackend b;
    b.search = [this](std::string const& q, std::size_t n, std::stop_token) {
      searches.push_back({q, n});
      web::WebToolResult r;
      // A failed search still carries a summary and details, so the failure tests also show that
      // such an outcome is dropped.
      r.failed = search_fails;
      r.outcome.summary = summary;
      r.outcome.details = agent::tools::Json{{"provider", "exa"}, {"query", q}};
      return r;
    };
    b.fetch = [this](std::string const& url, std::filesystem::path const& folder, std::size_t max, std::stop_token) {
      fetches.push_back({url, folder, max});
      web::WebToolResult r;
      r.failed = std::find(failing.begin(), failing.end(), url) != failing.end();
      // No details are set for a page, which leaves the "details" key out of its JSON text.
      r.outcome.summary = "text of " + url;
      return r;
    };
    return b;
  }
};

std::filesystem::path const kFolder = "/data/mcp/downloads";

TEST(RunBuiltinWebTool, SearchCountsReadOnlyWholeNonNegativeNumbers) {
  struct Case {
    std::string_view name;
    // Kept as text so that the JSON parser decides the number's kind, as in a real call: "5"
    // becomes an integer and "5.0" a floating-point number.
    char const* num_results;  // JSON text, or null for absent
    std::size_t sent;
  };
  // Out-of-range whole numbers are pulled to the nearest bound, 0 to 1 and 100 to 20, but -3 is
  // not raised to 1: it counts as absent and gives 8, as do fractions, exponents and other types.
  Case const cases[] = {
      {"absent", nullptr, 8}, {"zero", "0", 1},     {"five", "5", 5},    {"twenty", "20", 20},
      {"100", "100", 20},     {"-3", "-3", 8},      {"5.5", "5.5", 8},   {"5.0", "5.0", 8},
      {"1e2", "1e2", 8},      {"text", "\"5\"", 8}, {"bool", "true", 8}, {"null", "null", 8},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    Json args = {{"query", "  cats \n"}};
    if (c.num_results) args["numResults"] = Json::parse(c.num_results);
    auto r = run_builtin_web_tool("web_search_exa", args, kFolder, {}, s.backend());
    ASSERT_TRUE(r) << r.error();
    // Fatal, because searches[0] is read next; it also shows that one call runs one search.
    ASSERT_EQ(s.searches.size(), 1u);
    EXPECT_EQ(s.searches[0].query, "cats") << "the query is trimmed";
    EXPECT_EQ(s.searches[0].count, c.sent);
  }
}

TEST(RunBuiltinWebTool, SearchAnswersTheOutcomeAsOneCompactJsonText) {
  Scripted s;
  auto r = run_builtin_web_tool("web_search_exa", Json{{"query", "cats"}}, kFolder, {}, s.backend());
  ASSERT_TRUE(r) << r.error();
  // The outcome is a JSON text inside a JSON string, hence the escaped inner quotes; a reader has
  // to parse twice. Comparing the dump also fixes the key order on both levels.
  EXPECT_EQ(r->dump(), R"({"content":[{"type":"text","text":"{\"status\":\"ok\",\"summary\":\"found\",)"
                       R"(\"details\":{\"provider\":\"exa\",\"query\":\"cats\"}}"}],"isError":false})");
}

TEST(RunBuiltinWebTool, SearchFailuresGiveTheUnavailabilityText) {
  struct Case {
    std::string_view name;
    Json args;
    bool search_fails;
    std::string summary;
    // Tells where the call gave up: 0 means the arguments were refused before the backend, 1 that
    // the search ran and its outcome was unusable.
    std::size_t searches;
  };
  // In the last row the search itself succeeds; it is the stray byte in the summary that makes the
  // outcome impossible to write as JSON.
  Case const cases[] = {
      {"null arguments", Json(), false, "x", 0},
      {"empty object", Json::object(), false, "x", 0},
      {"blank query", Json{{"query", " \t "}}, false, "x", 0},
      {"query not a text", Json{{"query", 5}}, false, "x", 0},
      {"the search failed", Json{{"query", "q"}}, true, "x", 1},
      {"the outcome is not UTF-8", Json{{"query", "q"}}, false, "bad \xff byte", 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.search_fails = c.search_fails;
    s.summary = c.summary;
    auto r = run_builtin_web_tool("web_search_exa", c.args, kFolder, {}, s.backend());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWebSearchUnavailable);
    EXPECT_EQ(s.searches.size(), c.searches);
  }
}

TEST(RunBuiltinWebTool, FetchTakesUpToTenTrimmedTextUrlsAndBoundsTheCharacters) {
  struct Case {
    std::string_view name;
    Json args;
    std::vector<std::string> fetched;
    std::size_t max_chars;
  };
  // Two more than the limit, so the row built from it shows that p1 to p10 are fetched in order
  // and p11 and p12 dropped, instead of the whole call being refused.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("https://p" + std::to_string(i) + ".example/");
  std::vector<std::string> const first_ten(twelve.begin(), twelve.begin() + 10);
  // In the first row the number and the empty text are skipped and the rest keep their order. In
  // the last row 7.5 is not rounded to 7: it counts as absent and gives the full 50000.
  Case const cases[] = {
      {"mixed elements",
       Json{{"urls", {"  https://a.example/ ", 3, "", "https://b.example/"}}},
       {"https://a.example/", "https://b.example/"},
       50000},
      {"twelve urls", Json{{"urls", twelve}}, first_ten, 50000},
      {"zero characters", Json{{"urls", {"u"}}, {"maxCharacters", 0}}, {"u"}, 1},
      {"seven characters", Json{{"urls", {"u"}}, {"maxCharacters", 7}}, {"u"}, 7},
      {"too many characters", Json{{"urls", {"u"}}, {"maxCharacters", 120000}}, {"u"}, 50000},
      {"fractional characters", Json{{"urls", {"u"}}, {"maxCharacters", 7.5}}, {"u"}, 50000},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    auto r = run_builtin_web_tool("web_fetch_exa", c.args, kFolder, {}, s.backend());
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> urls;
    // Every page of a call gets the same character limit and the download folder unchanged. The
    // URLs are gathered in call order to be compared in one go.
    for (auto const& f : s.fetches) {
      urls.push_back(f.url);
      EXPECT_EQ(f.max_chars, c.max_chars);
      EXPECT_EQ(f.folder, kFolder);
    }
    EXPECT_EQ(urls, c.fetched);
    auto const& content = (*r)["content"];
    ASSERT_EQ(content.size(), c.fetched.size()) << "one text item per URL";
    // Item i has to come from URL i, so the answer keeps the order of the request.
    for (std::size_t i = 0; i < content.size(); ++i)
      EXPECT_EQ(Json::parse(content[i]["text"].get<std::string>())["summary"], "text of " + c.fetched[i]);
  }
}

TEST(RunBuiltinWebTool, FetchWithoutAUsableUrlOrWithAFailedPageGivesNoContent) {
  struct Case {
    std::string_view name;
    Json args;
    std::size_t fetches;
  };
  // A lone text under "urls" is not taken as a list of one. In the last row u1 and u2 succeed and
  // u3 fails, so three fetches are recorded, u4 and u5 are never asked for, and the two good pages
  // are lost.
  Case const cases[] = {
      {"null arguments", Json(), 0},
      {"a single text, not a list", Json{{"urls", "https://a.example/"}}, 0},
      {"an empty list", Json{{"urls", Json::array()}}, 0},
      {"only blanks and numbers", Json{{"urls", {" ", 1, ""}}}, 0},
      {"the third of five fails", Json{{"urls", {"u1", "u2", "u3", "u4", "u5"}}}, 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    // Set for every row but felt only in the last, as the others fetch nothing.
    s.failing = {"u3"};
    auto r = run_builtin_web_tool("web_fetch_exa", c.args, kFolder, {}, s.backend());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWebFetchUnavailable);
    EXPECT_EQ(s.fetches.size(), c.fetches) << "pages are fetched one after another and the first failure ends it";
  }
}

TEST(RunBuiltinWebTool, AnyOtherNameIsUnknown) {
  Scripted s;
  // The name is turned down before the arguments matter: an empty object would otherwise give an
  // unavailability text.
  auto r = run_builtin_web_tool("web_crawl_exa", Json::object(), kFolder, {}, s.backend());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown bundled web tool: web_crawl_exa");
  EXPECT_TRUE(is_builtin_web_tool("web_fetch_exa"));
  // One capital letter is enough to miss, since the names are compared exactly.
  EXPECT_FALSE(is_builtin_web_tool("Web_search_exa"));
}

}  // namespace
}  // namespace qc::mcp

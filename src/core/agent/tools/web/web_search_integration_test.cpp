/*
 * Drives the search tool and its parsing helpers end to end over HTTP stubs, checking both the
 * rendered text and the structured details. Most tests first arrange what the Serper, Exa or
 * DuckDuckGo stub answers, then run a search, then inspect the outcome and the requests the stubs
 * recorded. Tests that go through run_web_search_tool with a key start at Serper, while those that
 * call search_web start at Exa. The last test needs no server and feeds strings straight to the
 * HTML helpers.
 */
#include "core/agent/tools/web/web_search.h"

#include "core/agent/tools/web/web_stubs_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace qc::agent::tools::web {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The map is moved into the lambda, so the reader stays valid after the temporary it was built
// from is gone. An absent name gives nullopt, whereas a blank value is passed on as it is, which
// lets a test tell the two apart.
auto reader(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto const it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Keys come back in iteration order. The lists compared below are not alphabetical, so those
// checks hold only while Json keeps insertion order.
std::vector<std::string> keys_of(Json const& object) {
  std::vector<std::string> keys;
  for (auto const& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class WebSearchTest : public test::WebServicesTest {};

TEST_F(WebSearchTest, SerperWithTheFirstUsableKeyAndOnlyValidEntries) {
  // The blank title and the ftp link must be dropped before the maximum is applied: of five
  // entries three are valid, and maxResults 2 keeps One and Two. Cutting first would leave
  // nothing. A snippet that is not a string costs Two only its snippet line, not its place.
  serper->Post("/search", [](auto const&, auto& res) {
    Json organic = Json::array();
    organic.push_back({{"title", "  "}, {"link", "https://blank.example/"}});
    organic.push_back({{"title", "Bad link"}, {"link", "ftp://x.example/"}});
    organic.push_back({{"title", " One "}, {"link", " https://one.example/a "}, {"snippet", " first "}});
    organic.push_back({{"title", "Two"}, {"link", "http://two.example/"}, {"snippet", 7}});
    organic.push_back({{"title", "Three"}, {"link", "https://three.example/"}});
    res.set_content(Json{{"organic", organic}}.dump(), "application/json");
  });
  // A key of spaces counts as unset, so the next variable is used, and its value is trimmed from "
  // k2 " to "k2" before it is sent.
  ToolOutcome const outcome = run_web_search_tool(Json{{"query", "cats"}, {"maxResults", 2}},
                                                  reader({{"AGENT_SERPER_KEY", "   "}, {"VURA_SERPER_KEY", " k2 "}}));
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  EXPECT_EQ(outcome.summary, "1. One\nhttps://one.example/a\nfirst\n\n2. Two\nhttp://two.example/");
  EXPECT_EQ((*outcome.details)["provider"], "serper");
  ASSERT_EQ(serper.seen().size(), 1u);
  EXPECT_EQ(serper.seen()[0].header("x-api-key"), "k2");
  EXPECT_EQ(serper.seen()[0].body, R"({"q":"cats"})");  // the maximum is never sent
  EXPECT_TRUE(exa.seen().empty());
}

TEST_F(WebSearchTest, AFailedSerperLeavesNoTraceAndExaAnswersFromAnEventStream) {
  serper->Post("/search", [](auto const&, auto& res) { res.status = 500; });
  // Three records, of which the middle one has no URL and is dropped, so Second is numbered 2. The
  // Highlights value runs over two lines and its whitespace collapses to "one two three"; Second
  // has no Highlights and takes its snippet from Text.
  std::string const text =
      "Title: First\nURL: https://first.example/\nHighlights: one\n   two\tthree\n---\n"
      "Title: No address\nText: skipped\n\nTitle: Second\nURL: https://second.example/\nText: body text";
  // The first data line is broken JSON by itself, and joining it to the second would leave the
  // outer object unclosed. The search succeeds only if the reply line is parsed on its own and the
  // fragment is passed over.
  std::string const stream =
      "event: message\r\ndata: {\"partial\":\r\ndata: " + exa_reply({text}) + "\r\n\r\ndata: [DONE]\r\n\r\n";
  exa_answers(200, stream, "text/event-stream");
  ToolOutcome const outcome = run_web_search_tool(Json{{"query", "q"}}, reader({{"AGENT_SERPER_KEY", "key"}}));
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  EXPECT_EQ(outcome.summary,
            "1. First\nhttps://first.example/\none two three\n\n2. Second\nhttps://second.example/\nbody text");
  // The exact key list shows that Serper's failure is not reported: there is no fallbackFrom,
  // although the Serper stub did receive a request.
  EXPECT_EQ(keys_of(*outcome.details),
            (std::vector<std::string>{"provider", "query", "results", "fallbackReason", "responseTruncated"}));
  EXPECT_EQ((*outcome.details)["provider"], "exa");
  EXPECT_EQ(serper.seen().size(), 1u);
  ASSERT_EQ(exa.seen().size(), 1u);
  Json const call = Json::parse(exa.seen()[0].body);
  EXPECT_EQ(
      call.dump(),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa","arguments":{"query":"q","numResults":8}}})");
  EXPECT_FALSE(exa.seen()[0].has("Authorization"));
  EXPECT_TRUE(ddg.seen().empty());
}

TEST_F(WebSearchTest, ExaFailuresFallBackToDuckDuckGoLinks) {
  // Six links, three of which survive. The redirect link gives its decoded uddg target and the
  // relative one is resolved against the stub's address; the redirect without uddg, the mailto
  // link and the blank title are dropped without using up a number.
  ddg->Get("/html/", [](auto const&, auto& res) {
    res.set_content(
        "<div><a class=\"result__a big\" "
        "href=\"//duckduckgo.com/l/?kh=1&amp;uddg=https%3A%2F%2Ftarget.example%2Fp%3Fa%3D1\">"
        "Target &amp; <b>Co</b></a><div class=\"result__snippet\">About <b>target</b></div></div>"
        "<a class=\"result__a\" href=\"//duckduckgo.com/l/?kh=1\">No target</a>"
        "<a class='result__a' href='/relative/page'>Relative</a>"
        "<a class=result__a href=\"https://direct.example/x\">Direct</a>"
        "<a class=\"result__a\" href=\"mailto:a@b.example\">Mail</a>"
        "<a class=\"result__a\" href=\"https://empty.example/\"> </a>",
        "text/html");
  });
  struct Case {
    std::function<void()> arrange;
    char const* reason;
  };
  // Each case replaces the Exa stub's answer and names the fallbackReason it must lead to. Blank
  // text is empty_content, while text without a usable record is empty_results. The last body is
  // one byte over 2 MiB (2 * 1024 * 1024 + 1); being only spaces it would not parse either, so
  // size has to be judged before the JSON.
  Case const cases[] = {
      {[&] {
         exa_answers(200, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}}}}.dump());
       },
       "mcp_error"},
      {[&] {
         exa_answers(200, Json{{"result", {{"isError", true}, {"content", Json::array()}}}}.dump());
       },
       "mcp_error"},
      {[&] { exa_answers(502, "bad gateway", "text/plain"); }, "http_error"},
      {[&] { exa_answers(200, "not json", "text/plain"); }, "invalid_response"},
      {[&] { exa_answers(200, exa_reply({"  "})); }, "empty_content"},
      {[&] { exa_answers(200, exa_reply({"Title: No URL here"})); }, "empty_results"},
      {[&] { exa_answers(200, std::string(2'097'153, ' '), "text/plain"); }, "response_too_large"},
  };
  for (Case const& c : cases) {
    c.arrange();
    WebToolResult const result = search_web("a b&c", 8);
    EXPECT_FALSE(result.failed) << c.reason;
    ToolOutcome const& outcome = result.outcome;
    EXPECT_EQ(outcome.summary,
              "1. Target & Co\nhttps://target.example/p?a=1\nAbout target\n\n"
              "2. Relative\nhttp://ddg.test:" +
                  std::to_string(ddg.port()) + "/relative/page\n\n3. Direct\nhttps://direct.example/x")
        << c.reason;
    EXPECT_EQ((*outcome.details)["provider"], "duckduckgo");
    EXPECT_EQ((*outcome.details)["fallbackReason"], c.reason);
    EXPECT_EQ((*outcome.details)["fallbackFrom"], "exa");
  }
  // The space becomes "+" and the ampersand "%26"; left raw, "&c" would start a second parameter
  // and the query would be cut to "a b".
  EXPECT_EQ(ddg.seen().back().target, "/html/?q=a+b%26c");
  EXPECT_EQ(ddg.seen().back().header("Accept"), "text/html,application/xhtml+xml");
}

TEST_F(WebSearchTest, DuckDuckGoChallengeNoResultsAndHttpError) {
  exa_answers(500, "down", "text/plain");
  // The handler reads both variables by reference, so one handler serves all three pages. Set them
  // before the search_web call that should see them.
  std::string served;
  int status = 200;
  ddg->Get("/html/", [&](auto const&, auto& res) {
    res.status = status;
    res.set_content(served, "text/html");
  });
  served = "<form id=challenge-form>Please verify you are human (CAPTCHA)</form>";
  WebToolResult const blocked = search_web("q", 8);
  EXPECT_TRUE(blocked.failed);
  EXPECT_EQ(blocked.outcome.summary, "DuckDuckGo blocked the automated search with a bot challenge");
  EXPECT_EQ(keys_of(*blocked.outcome.details),
            (std::vector<std::string>{"provider", "query", "blocked", "fallbackReason", "fallbackFrom"}));

  // The word captcha alone must not count as a block. This page also mentions result__a, but only
  // inside an HTML comment, so no link is found and the outcome is an Ok with an empty results
  // array.
  served = "<p>captcha</p><!-- result__a -->";
  WebToolResult const empty = search_web("q", 8);
  EXPECT_FALSE(empty.failed);
  EXPECT_EQ(empty.outcome.status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(empty.outcome.summary.starts_with("No results. Rewrite the query"));
  EXPECT_EQ((*empty.outcome.details)["results"], Json::array());

  status = 503;
  // Longer than the preview on purpose: of 3000 characters the first 2000 are kept, followed by
  // the truncation marker.
  served = std::string(3000, 'x');
  WebToolResult const error = search_web("q", 8);
  EXPECT_TRUE(error.failed);
  EXPECT_EQ(error.outcome.summary, "DuckDuckGo search failed with HTTP 503 Service Unavailable");
  EXPECT_EQ((*error.outcome.details)["httpStatus"], 503);
  EXPECT_EQ((*error.outcome.details)["responsePreview"], std::string(2000, 'x') + "\n[truncated]");
  EXPECT_EQ((*error.outcome.details)["fallbackReason"], "http_error");
}

TEST_F(WebSearchTest, CountsAreBoundedAndALongListIsCutButKeptWhole) {
  // Thirty entries exceed the largest allowed count, and 1000-character snippets make twenty
  // results more than 20,000 characters, enough for the summary to be cut while details still
  // holds all twenty.
  serper->Post("/search", [](auto const&, auto& res) {
    Json organic = Json::array();
    for (int i = 0; i < 30; ++i)
      organic.push_back({{"title", fmt::format("T{}", i)},
                         {"link", fmt::format("https://r{}.example/", i)},
                         {"snippet", std::string(1000, 's')}});
    res.set_content(Json{{"organic", organic}}.dump(), "application/json");
  });
  auto const env = reader({{"AGENT_SERPER_KEY", "k"}});
  // Values that are not a positive whole number (0, -3, 2.5, "5", null) fall back to 8 rather than
  // being raised to 1, while 50 is lowered to 20 and 12 passes unchanged.
  for (auto const& [given, expected] : std::vector<std::pair<Json, std::size_t>>{
           {0, 8}, {50, 20}, {-3, 8}, {2.5, 8}, {"5", 8}, {Json(), 8}, {12, 12}}) {
    ToolOutcome const outcome = run_web_search_tool(Json{{"query", "q"}, {"maxResults", given}}, env);
    EXPECT_EQ((*outcome.details)["results"].size(), expected) << given.dump();
    if (expected == 20) {
      EXPECT_TRUE(outcome.summary.ends_with("\n[truncated]"));
    }
  }
  EXPECT_EQ(run_web_search_tool(Json{{"query", ""}}, env).summary, "Missing non-empty string argument `query`");
}

TEST(WebSearchParsing, AttributesAndElementsByClass) {
  // Attribute names match regardless of case, and a quoted value may contain spaces.
  EXPECT_EQ(html_attribute_value("a id=x HREF='/a b' class=\"k\"", "href"), "/a b");
  // An attribute without a value is stepped over, and the slash that closes the tag is not part of
  // an unquoted value.
  EXPECT_EQ(html_attribute_value("a disabled class=c/", "class"), "c");
  EXPECT_EQ(html_attribute_value("a data-x=\"unterminated", "data-x"), "unterminated");
  EXPECT_EQ(html_attribute_value("a classy=1", "class"), std::nullopt);
  // A class matches as a whole word in the attribute's list, so "x result" counts and "results"
  // does not. The outer div comes first because elements are listed by where they start.
  auto const found = find_elements_by_class(
      "<div class=\"x result\"><span class=result>in</span></div><p class=results>no</p><br class=result/>", "result");
  ASSERT_EQ(found.size(), 2u);  // the self-closed br has no end tag
  EXPECT_EQ(found[0].inner_html, "<span class=result>in</span>");
  EXPECT_EQ(found[1].inner_html, "in");  // nested elements are found as well
}

}  // namespace
}  // namespace qc::agent::tools::web

/*
 * Runs the guarded request path and the HTTP request tool built on it against real stub servers on
 * loopback. A seam replaces name lookup and lists the socket addresses the guard may let through,
 * so public-looking names lead to a local stub while private ones stay blocked. The tests judge by
 * two things: the outcome handed to the caller, and the requests the stubs recorded, which show
 * whether anything was sent. Redirect rules are also checked as a plain table without a network,
 * and the socket check directly on the HTTP client, below the executor.
 */
#include "core/agent/tools/web/guarded_http.h"

#include "core/agent/tools/web/http_tool.h"
#include "core/agent/tools/web/web_test_support.h"
#include "testing/web-stubs/web_stub.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qc::agent::tools::web {
namespace {

using testing::WebStub;

// A public-looking name for the stub (the seam allows its socket address), and a second stub on
// loopback that the seam does not allow: the guard must keep every request away from it.
class GuardedHttpTest : public ::testing::Test {
 protected:
  // The stubs must be started first, because the seam's allowed list is built from the port the
  // stub got. Names carry port 0, and the port comes from the requested URL: public.test is
  // allowed at the stub's port and blocked at off_list's.
  void SetUp() override {
    ASSERT_TRUE(stub.start());
    ASSERT_TRUE(off_list.start());
    seam = std::make_unique<test::SeamScope>(std::vector<SocketAddress>{test::loopback(stub.port())});
    seam->name("public.test", {{test::loopback(0)}});
    seam->name("other.test", {{test::loopback(0)}});
    seam->name("private.test", {{test::address("10.0.0.5", 0)}});
    // One lookup answer holding two addresses, one allowed and one private. Compare rebind.test
    // below, whose braces give two successive answers of one address each.
    seam->name("both.test", {{test::loopback(0), test::address("192.168.1.4", 0)}});
    off_list->Get("/", [](auto const&, auto& res) { res.set_content("reached", "text/plain"); });
  }
  std::string url(std::string_view path, std::string_view host = "public.test") const { return stub.url(path, host); }

  WebStub stub;
  WebStub off_list;
  // Held by pointer because it can only be built once the stub's port is known. Declared last, so
  // it is destroyed before the stubs.
  std::unique_ptr<test::SeamScope> seam;
};

// The base for every fixture request. Tests that need another method or a body change the returned
// spec.
HttpRequestSpec get(std::string url) {
  HttpRequestSpec spec;
  spec.url = std::move(url);
  spec.timeout = std::chrono::seconds(20);
  return spec;
}

// The first hop of each case is allowed and answers with a redirect to a target the guard must
// refuse. The failure has to be NotSent with the guard's own text, as if the target had been
// requested directly.
TEST_F(GuardedHttpTest, RedirectsAreGuardedBeforeAnythingIsSent) {
  // The target is captured by value because the handler runs long after this call has returned.
  auto redirect_to = [](std::string target) {
    return [target](httplib::Request const&, httplib::Response& res) { res.set_redirect(target, 302); };
  };
  stub->Get("/to-private", redirect_to("http://private.test/"));
  stub->Get("/to-ip", redirect_to("http://10.0.0.7:8080/"));
  stub->Get("/to-off-list", redirect_to(off_list.url("/")));
  // Uses the same name as the allowed first hop but the other stub's port. It fails, which shows
  // that permission belongs to an address and port together and does not carry over from a name
  // that passed before.
  stub->Get("/to-off-list-by-name", redirect_to(off_list.url("/", "public.test")));
  // One blocked address among the answers is enough to refuse the hop, even though the other one
  // is on the allowed list. The error names the blocked address.
  stub->Get("/to-mixed", redirect_to(stub.url("/", "both.test")));
  stub->Get("/to-ftp", redirect_to("ftp://public.test/"));
  struct Case {
    char const* path;
    std::string error;
  };
  Case const cases[] = {
      {"/to-private", "Host resolves to blocked address 10.0.0.5"},
      {"/to-ip", "Host resolves to blocked address 10.0.0.7"},
      {"/to-off-list", "Host resolves to blocked address 127.0.0.1"},
      {"/to-off-list-by-name", "Host resolves to blocked address 127.0.0.1"},
      {"/to-mixed", "Host resolves to blocked address 192.168.1.4"},
      {"/to-ftp", "Only http and https URLs are allowed"},
  };
  for (Case const& c : cases) {
    auto const answer = send_http_request(get(url(c.path)), {});
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().kind, HttpFailureKind::NotSent) << c.path;
    EXPECT_EQ(answer.error().message, c.error) << c.path;
  }
  EXPECT_EQ(stub.seen().size(), std::size(cases));  // each first hop, and nothing else
  // An error alone could also come after a connection was made. The empty record of a stub that
  // would have answered "reached" shows the guard ran first.
  EXPECT_TRUE(off_list.seen().empty());
}

TEST_F(GuardedHttpTest, ARebindingNameStillReachesThePinnedAddressWithoutAnotherLookup) {
  stub->Get("/", [](auto const&, auto& res) { res.set_content("pinned", "text/plain"); });
  // The first answer passes the guard; any later lookup would answer a private address.
  seam->name("rebind.test", {{test::loopback(0)}, {test::address("10.9.9.9", 0)}});
  auto const answer = send_http_request(get(stub.url("/", "rebind.test")), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "pinned");
  // One lookup, the guard's: libcurl resolved nothing (it could not: the name exists only here).
  auto const lookups = seam->lookups();
  EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "rebind.test"), 1);
  ASSERT_EQ(stub.seen().size(), 1u);
  // Pinning changes only where the connection goes: the Host header still carries the name and
  // port from the URL.
  EXPECT_EQ(stub.seen()[0].header("Host"), fmt::format("rebind.test:{}", stub.port()));
}

// Tests the last barrier on its own, using the client without the guard in front. The pin leads to
// the peer, but socket_allowed is asked about the address actually being connected to and must be
// able to refuse it.
TEST(GuardedHttpSockets, ASocketToAnUncheckedAddressIsNeverOpened) {
  WebStub peer;
  ASSERT_TRUE(peer.start());
  peer->Get("/", [](auto const&, auto& res) { res.set_content("reached", "text/plain"); });
  auto const checked = std::vector<SocketAddress>{test::loopback(peer.port(), 2)};  // not the peer's
  http::ClientOptions options;
  options.redirects = http::Redirects::Keep;
  options.proxy.mode = http::ProxyMode::Direct;
  options.pinned_host = http::PinnedHost{"pinned.test", peer.port(), "127.0.0.1"};
  options.socket_allowed = [checked](std::string_view ip, std::uint16_t port) {
    return socket_address_allowed(checked, ip, port);
  };
  auto client = http::Client::create(guarded_http_engine(), options);
  ASSERT_TRUE(client);
  auto const refused = client->perform({.url = peer.url("/", "pinned.test")});
  ASSERT_FALSE(refused);
  // A Connect error places the refusal at the connection stage, before any request bytes, which
  // the peer's empty record confirms.
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
  EXPECT_TRUE(peer.seen().empty());

  // The same pin with the peer's own address checked goes through, to the pinned address.
  options.socket_allowed = [](std::string_view ip, std::uint16_t) { return ip == "127.0.0.1"; };
  auto allowed = http::Client::create(guarded_http_engine(), options);
  ASSERT_TRUE(allowed);
  auto const reached = allowed->perform({.url = peer.url("/", "pinned.test")});
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->body, "reached");

  // A proxy would resolve the name itself: guarded mode refuses one.
  options.proxy.mode = http::ProxyMode::FromEnvironment;
  // The options are otherwise those that just succeeded, so the proxy mode alone makes creation
  // fail.
  EXPECT_FALSE(http::Client::create(guarded_http_engine(), options));
}

TEST_F(GuardedHttpTest, FiveRedirectsAreFollowedAndASixthFails) {
  // Counts down through redirects: /hop/5 leads to /hop/4 and so on to /hop/0, which answers. That
  // is five redirects and six requests, exactly the limit; /hop/6 needs one redirect more.
  stub->Get(R"(/hop/(\d+))", [this](httplib::Request const& req, httplib::Response& res) {
    int const n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    res.set_redirect(fmt::format("/hop/{}", n - 1), 302);
  });
  auto const five = send_http_request(get(url("/hop/5")), {});
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "arrived");
  // The Location headers hold only a path, so this also checks that each is resolved against the
  // previous hop and that final_url is the absolute URL of the last one.
  EXPECT_EQ(five->final_url, url("/hop/0"));
  auto const six = send_http_request(get(url("/hop/6")), {});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message, "Too many HTTP redirects");
}

// Runs the rewriting rules end to end: a 302 turns the POST into a GET without body, while a 307
// repeats the POST unchanged.
TEST_F(GuardedHttpTest, MethodAndBodyFollowTheRedirectStatus) {
  stub->Post("/302", [](auto const&, auto& res) { res.set_redirect("/landing", 302); });
  stub->Post("/307", [](auto const&, auto& res) { res.set_redirect("/landing", 307); });
  // Echoes the method and body as received, so "GET:" proves in one comparison that the method
  // changed and the body is gone.
  auto landing = [](httplib::Request const& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  };
  stub->Get("/landing", landing);
  stub->Post("/landing", landing);

  HttpRequestSpec post = get(url("/302"));
  post.method = "POST";
  post.body = R"({"a":1})";
  set_header(post.headers, "Content-Type", "application/json");
  auto const after_302 = send_http_request(post, {});
  ASSERT_TRUE(after_302) << after_302.error().message;
  EXPECT_EQ(after_302->body, "GET:");
  ASSERT_EQ(stub.seen().size(), 2u);
  // Entry 0 is the POST to /302 and entry 1 the GET to /landing. The headers that describe a body
  // must go together with the body.
  EXPECT_FALSE(stub.seen()[1].has("Content-Type"));
  EXPECT_FALSE(stub.seen()[1].has("Content-Length"));

  // The spec is passed by value, so the rewrite during the first call did not touch `post`: it
  // still has its method, body and Content-Type.
  post.url = url("/307");
  auto const after_307 = send_http_request(post, {});
  ASSERT_TRUE(after_307) << after_307.error().message;
  EXPECT_EQ(after_307->body, R"(POST:{"a":1})");
  EXPECT_EQ(stub.seen().back().header("Content-Type"), "application/json");
}

// The two names lead to the same stub, so only the host in the URL differs. That is enough to make
// it another origin and drop the credentials.
TEST_F(GuardedHttpTest, CredentialsStayWithTheirOrigin) {
  stub->Get("/same", [](auto const&, auto& res) { res.set_redirect("/echo", 302); });
  stub->Get("/cross", [this](auto const&, auto& res) { res.set_redirect(url("/echo", "other.test"), 302); });
  stub->Get("/echo", [](auto const&, auto& res) { res.set_content("echo", "text/plain"); });
  HttpRequestSpec spec = get(url("/same"));
  for (auto const* name : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key"})
    set_header(spec.headers, name, "secret");
  // An ordinary header as the control: it must survive the change of origin, which shows that
  // headers are removed selectively.
  set_header(spec.headers, "X-Trace", "kept");
  ASSERT_TRUE(send_http_request(spec, {}));
  EXPECT_EQ(stub.seen().back().header("Authorization"), "secret");
  EXPECT_EQ(stub.seen().back().header("X-Api-Key"), "secret");

  spec.url = url("/cross");
  ASSERT_TRUE(send_http_request(spec, {}));
  auto const last = stub.seen().back();
  EXPECT_EQ(last.header("Host"), fmt::format("other.test:{}", stub.port()));
  for (auto const* name : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key"})
    EXPECT_FALSE(last.has(name)) << name;
  EXPECT_EQ(last.header("X-Trace"), "kept");
}

// Calls apply_redirect directly, so default ports and https can be covered without servers. Each
// row starts with the same body, Content-Type and Authorization.
TEST(GuardedHttpRedirectRules, MethodChangeAndOriginTable) {
  struct Case {
    char const* method;
    int status;
    char const* from;
    char const* to;
    char const* method_after;
    bool body_kept;
    bool auth_kept;
  };
  // The body goes only when the method is changed to GET: a request that was GET already keeps it,
  // and so does HEAD on 303. Authorization depends on the origin alone, whatever the status. Port
  // 80 written out for http, or 443 for https, is the same origin as no port, and host case is
  // ignored.
  Case const cases[] = {
      {"POST", 301, "http://a.test/", "http://a.test/x", "GET", false, true},
      {"POST", 302, "http://a.test/", "http://a.test/x", "GET", false, true},
      {"PUT", 302, "http://a.test/", "http://a.test/x", "PUT", true, true},
      {"PUT", 303, "http://a.test/", "http://a.test/x", "GET", false, true},
      {"HEAD", 303, "http://a.test/", "http://a.test/x", "HEAD", true, true},
      {"POST", 307, "http://a.test/", "http://a.test/x", "POST", true, true},
      {"POST", 308, "http://a.test/", "http://a.test/x", "POST", true, true},
      {"GET", 302, "http://a.test/", "https://a.test/", "GET", true, false},
      {"GET", 302, "http://a.test/", "http://a.test:8080/", "GET", true, false},
      {"GET", 302, "http://a.test/", "http://a.test:80/x", "GET", true, true},
      {"GET", 302, "https://a.test/", "https://A.TEST:443/x", "GET", true, true},
      {"GET", 302, "http://a.test/", "http://b.test/", "GET", true, false},
  };
  for (Case const& c : cases) {
    HttpRequestSpec spec;
    spec.method = c.method;
    spec.body = "payload";
    set_header(spec.headers, "Authorization", "Bearer t");
    set_header(spec.headers, "Content-Type", "text/plain");
    apply_redirect(spec, c.status, *utils::parse_url(c.from), *utils::parse_url(c.to));
    std::string const label = fmt::format("{} {} {} -> {}", c.method, c.status, c.from, c.to);
    EXPECT_EQ(spec.method, c.method_after) << label;
    EXPECT_EQ(spec.body.has_value(), c.body_kept) << label;
    // set_header stores names in lower case, so an exact comparison with the lower-case name is
    // enough.
    bool const has_type =
        std::any_of(spec.headers.begin(), spec.headers.end(), [](auto const& h) { return h.name == "content-type"; });
    EXPECT_EQ(has_type, c.body_kept) << label;
    bool const has_auth =
        std::any_of(spec.headers.begin(), spec.headers.end(), [](auto const& h) { return h.name == "authorization"; });
    EXPECT_EQ(has_auth, c.auth_kept) << label;
  }
}

// Covers the tool's view of a response: an HTTP error status still yields details, and the limit
// on bytes read is separate from the limit on the summary.
TEST_F(GuardedHttpTest, HttpRequestToolAnswersStatusHeadersAndBoundedBody) {
  stub->Get("/missing", [](auto const&, auto& res) {
    res.status = 404;
    res.set_header("X-Zeta", "last");
    res.set_header("X-Alpha", "first");
    // The last two bytes are a UTF-8 letter outside visible ASCII, so the tool reports the whole
    // value as "<binary>".
    res.set_header("X-Raw", "caf\xC3\xA9");
    res.set_content("no such page", "text/plain");
  });
  // Above the 2,000,000-byte read limit, so responseTruncated is true. The summary is then cut
  // much earlier, at 16,000 characters plus the marker.
  stub->Get("/big", [](auto const&, auto& res) { res.set_content(std::string(3'000'000, 'x'), "text/plain"); });
  stub->Get("/not-modified", [](auto const&, auto& res) { res.status = 304; });

  ToolOutcome const missing = run_http_request_tool(Json{{"url", url("/missing")}}, {});
  EXPECT_EQ(missing.status, ToolOutcomeStatus::Error);
  EXPECT_EQ(missing.summary, "no such page");
  ASSERT_TRUE(missing.details);
  EXPECT_EQ((*missing.details)["status"], 404);
  EXPECT_EQ((*missing.details)["headers"]["x-raw"], "<binary>");
  // The stub sets X-Zeta before X-Alpha, yet the details list the names in sorted order.
  std::vector<std::string> names;
  for (auto const& [name, value] : (*missing.details)["headers"].items()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ((*missing.details)["responseTruncated"], false);
  EXPECT_EQ((*missing.details)["responseByteLimit"], 2000000);

  ToolOutcome const big = run_http_request_tool(Json{{"url", url("/big")}}, {});
  EXPECT_EQ(big.status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(big.summary, std::string(16000, 'x') + "\n[truncated]");
  EXPECT_EQ((*big.details)["responseTruncated"], true);

  // A 304 is handled as a redirect status. Without a Location header it ends as a failure, so
  // there are no details, unlike the 404 above.
  ToolOutcome const not_modified = run_http_request_tool(Json{{"url", url("/not-modified")}}, {});
  EXPECT_EQ(not_modified.summary, "Redirect response has no valid Location header");
  EXPECT_FALSE(not_modified.details);
}

// Most rows carry the allowed stub's URL, so the bad argument is the only reason nothing arrives
// there. The value with a line break would otherwise put a second header, X-B, into the request.
// The last row shows that the local host check ignores case.
TEST_F(GuardedHttpTest, HttpRequestToolRefusesBadArgumentsBeforeSending) {
  struct Case {
    Json args;
    char const* summary;
  };
  Case const cases[] = {
      {Json::object(), "Missing non-empty string argument `url`"},
      {Json{{"url", ""}}, "Missing non-empty string argument `url`"},
      {Json{{"url", url("/")}, {"method", "GE T"}}, "Invalid HTTP method: invalid HTTP method"},
      {Json{{"url", url("/")}, {"headers", {{"X-A", 1}}}}, "HTTP header values must be strings"},
      {Json{{"url", url("/")}, {"headers", {{"Bad Name", "v"}}}}, "Invalid header name: invalid HTTP header name"},
      {Json{{"url", url("/")}, {"headers", {{"X-A", "a\r\nX-B: b"}}}},
       "Invalid header value: failed to parse header value"},
      {Json{{"url", "not a url"}}, "Invalid URL: relative URL without a base"},
      {Json{{"url", "http://LOCALHOST/"}}, "Local network hosts are blocked"},
  };
  for (Case const& c : cases) {
    ToolOutcome const outcome = run_http_request_tool(c.args, {});
    EXPECT_EQ(outcome.status, ToolOutcomeStatus::Error) << c.args.dump();
    EXPECT_EQ(outcome.summary, c.summary) << c.args.dump();
    EXPECT_FALSE(outcome.details) << c.args.dump();
  }
  EXPECT_TRUE(stub.seen().empty());
}

// Needs a server that keeps the request head as raw text, since the point is the exact spelling on
// the wire: lower-case "patch" must not be turned into "PATCH".
TEST(HttpRequestToolMethod, AnyTokenIsSentAsWritten) {
  testing::RawCaptureServer raw;
  ASSERT_TRUE(raw.start());
  test::SeamScope seam({test::loopback(raw.port())});
  seam.name("raw.test", {{test::loopback(0)}});
  ToolOutcome const outcome = run_http_request_tool(
      Json{{"url", fmt::format("http://raw.test:{}/x", raw.port())}, {"method", "patch"}, {"body", "b"}}, {});
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  ASSERT_EQ(raw.heads().size(), 1u);
  EXPECT_TRUE(raw.heads()[0].starts_with("patch /x HTTP/1.1\r\n")) << raw.heads()[0];
}

}  // namespace
}  // namespace qc::agent::tools::web

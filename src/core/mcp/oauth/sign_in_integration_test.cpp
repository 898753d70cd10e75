// The browser sign-in against our loopback authorization server (testing/mcp-peers/auth-server.mjs)
// guarding a real server-everything: the opener is either a fake xdg-open on PATH that fetches
// the authorization URL and follows its redirect to our callback, or an in-process one.

#include "core/mcp/client/test_peers.h"
#include "core/mcp/oauth/callback.h"
#include "core/mcp/oauth/flow.h"
#include "core/mcp/oauth/sign_in.h"
#include "core/mcp/registry.h"
#include "utils/log_test_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace qc::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::testing::TempDir;
using mcp::testing::HttpPeer;

// Whole Unix seconds given to the FakeClock, so expiry can be checked exactly: a token with
// expiresIn 3600 must be stored with expires_at 1767229200.
constexpr std::int64_t kSignInStart = 1767225600;

// Runs real logins against two peer processes shared by the suite, while each test gets its own
// temp folder, clock and OAuth state. The opener decides how a login goes: a visiting one delivers
// the callback before the wait begins, an idle one leaves the login blocked. Tests of the second
// kind run the login through std::async and wait on opened_once before they act.
struct SignInFixture : ::testing::Test {
  // Started once for the suite, so the records read by fetch may hold entries of earlier tests.
  // Tests therefore look at the last entry or compare counts taken before and after.
  static inline std::unique_ptr<HttpPeer> everything;
  static inline std::unique_ptr<HttpPeer> auth;
  static void SetUpTestSuite() {
    everything = std::make_unique<HttpPeer>("streamableHttp");
    // Takes the address of `everything`, which must be running first; teardown goes in the reverse
    // order.
    auth = std::make_unique<HttpPeer>(everything->url("/mcp"), std::vector<std::string>{},
                                      mcp::testing::peers_dir() / "auth-server.mjs");
  }
  static void TearDownTestSuite() {
    auth.reset();
    everything.reset();
  }

  TempDir tmp;
  http::Engine engine;
  // Time moves only when a test advances it, so the 300 s browser wait never runs out by itself.
  // The same clock stamps the session's expiry.
  utils::FakeClock clock{utils::Clock::SystemTimePoint(std::chrono::seconds(kSignInStart))};
  std::shared_ptr<McpOAuthState> state = std::make_shared<McpOAuthState>(clock);
  std::mutex lock;
  std::vector<std::string> opened;  // guarded by lock
  // Tells the test thread that the login has reached the opener. By then the login is already
  // registered as the pending one.
  std::promise<void> opened_once;
  // A promise throws if it is set twice, and a fixture may see several openings, as in the failure
  // cases.
  bool opened_signalled = false;  // guarded by lock

  // The modes live in the shared server process, so each test puts them all back before it changes
  // one.
  void SetUp() override {
    control(R"({"mode":"ok","expiresIn":3600,"registration":"on","s256":true,"resource":null,)"
            R"("authorize":"approve"})");
  }
  // A failed ASSERT returns from this helper only, not from the test, and needs a void function to
  // do so.
  static void control(std::string const& body) {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Post("/control", body, "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // A request that gets no reply gives a null json value, which counts as empty with size 0. A
  // body that is not JSON throws.
  static nlohmann::json fetch(std::string const& path) {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Get(path.c_str());
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // The guarded URL, not the one behind it. It serves as login target, stored URL and expected
  // `resource`, so the three can be compared as text.
  static std::string guarded() { return auth->url("/mcp"); }

  // The URL is stored before the signal, under the same lock, so a test woken by opened_once can
  // read opened.front().
  void record(std::string const& url) {
    std::lock_guard const g(lock);
    opened.push_back(url);
    if (!opened_signalled) {
      opened_signalled = true;
      opened_once.set_value();
    }
  }
  // Visits the URL as a browser would: follows the authorization server's 302 to the callback.
  BrowserOpener visiting_opener() {
    // Runs inside the login call, so the callback has its outcome before the wait starts. The wait
    // then finds the channel already changed and returns without the clock moving.
    return [this](std::string const& url) -> tl::expected<void, std::string> {
      record(url);
      http::ClientOptions o;
      // The sign-in's own client keeps redirects unfollowed; here following them is what carries
      // the code to the listener.
      o.redirects = http::Redirects::Follow;
      auto c = http::Client::create(engine, o);
      if (!c) return tl::make_unexpected(c.error().message);
      auto r = c->perform({.url = url});
      if (!r) return tl::make_unexpected(r.error().message);
      return {};
    };
  }
  // Opens nothing: the sign-in is left waiting.
  BrowserOpener idle_opener() {
    // Reports success without a visit, so only the clock, a cancel or a newer login can end the
    // wait.
    return [this](std::string const& url) -> tl::expected<void, std::string> {
      record(url);
      return {};
    };
  }
  SignInEnvironment env(BrowserOpener opener) { return SignInEnvironment{&engine, &clock, std::move(opener)}; }
  // Stores straight into the temp folder, which is where the failure tests look for the session
  // file.
  tl::expected<void, std::string> login(BrowserOpener opener, std::string const& name = "s") {
    return mcp_oauth_login(*state, tmp.path(), env(std::move(opener)), name, guarded());
  }
  std::size_t opened_count() {
    std::lock_guard const g(lock);
    return opened.size();
  }
};

// A fake xdg-open that fetches its one argument and follows redirects, as a browser would.
void install_fake_xdg_open(fs::path const& dir) {
  fs::create_directories(dir);
  fs::path const script = dir / "xdg-open";
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before anything runs it. It exits 0 once the final page is read and 1 if the fetch fails.
  std::ofstream(script) << "#!/usr/bin/env node\n"
                           "fetch(process.argv[2], { redirect: 'follow' }).then((r) => r.text())"
                           ".then(() => process.exit(0), () => process.exit(1));\n";
  fs::permissions(script, fs::perms::owner_all);
}

TEST_F(SignInFixture, SignsInThroughXdgOpenStoresTheSessionAndTheNextConnectUsesIt) {
  fs::path const bin = tmp.path() / "bin";
  install_fake_xdg_open(bin);
  // Copied because setenv may invalidate the pointer getenv returned. The fake's folder goes in
  // front so it is found first, and the rest stays so that `env` can still find node.
  std::string const old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // No opener is given, so the default open_in_browser runs. It starts the script detached, and
  // the callback arrives from another process while the login waits.
  auto done = mcp_oauth_login(*state, tmp.path() / "data", SignInEnvironment{&engine, &clock}, "s", guarded());
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked after PATH is restored, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(done) << done.error();

  // The session file: 0600, the URL unchanged, the registered client, the issued tokens.
  fs::path const file = tmp.path() / "data" / "quorix-mcp-oauth.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto entry = state->get_oauth_session(tmp.path() / "data", "s");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, guarded());
  // The prefix also rules out the placeholder id, "mcp-client".
  EXPECT_TRUE(entry->client_id.starts_with("client-")) << entry->client_id;
  EXPECT_TRUE(entry->tokens.access_token.starts_with("at-"));
  EXPECT_EQ(entry->tokens.token_type, "bearer");
  EXPECT_EQ(entry->expires_at, kSignInStart + 3600);

  // What the authorization server saw: the registration body in its order, an S256 request with
  // the resource and no scope, and a code grant with the verifier and the resource.
  auto regs = fetch("/registrations");
  ASSERT_FALSE(regs.empty());
  auto const& reg = regs.back();
  std::vector<std::string> keys;
  for (auto it = reg.begin(); it != reg.end(); ++it) keys.push_back(it.key());
  auto authz = fetch("/authorizations").back();
  // The port is chosen at run time, so the expected registration body is built from the redirect
  // the server saw.
  std::string const redirect = authz["redirect_uri"];
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  // Going through text turns the ordered_json into the plain json type that fetch returns, so the
  // two can be compared.
  auto expected = nlohmann::json::parse(client_registration_request("Quorix Chat", redirect).dump());
  EXPECT_EQ(reg, expected);
  EXPECT_EQ(authz["code_challenge_method"], "S256");
  EXPECT_EQ(authz["resource"], guarded());
  // run_oauth_sign_in passes an empty scope list.
  EXPECT_FALSE(authz.contains("scope"));
  auto grant = fetch("/grants").back();
  EXPECT_EQ(grant["grant_type"], "authorization_code");
  EXPECT_EQ(grant["resource"], guarded());
  EXPECT_EQ(grant["client_id"], entry->client_id);

  // The next connect restores the stored session and reaches the guarded server's tools.
  McpContext ctx;
  ctx.data_folder = tmp.path() / "data";
  ctx.engine = &engine;
  ctx.oauth = state;
  McpRegistry registry;
  // The configuration holds no token, so reaching the tools depends on the session stored under
  // the same name and folder.
  auto started = start_mcp_server(ctx, registry, "s", Json{{"type", "http"}, {"url", guarded()}, {"timeout", 20}});
  ASSERT_TRUE(started) << started.error();
  auto service = registry.find("s");
  ASSERT_TRUE(service);
  auto tools = service->list_all_tools(client::deadline_after(30s), {});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_FALSE(tools->empty());
  stop_all_mcp_servers(ctx, registry, 0);
}

// Every failure answers one text and leaves the store untouched; these end before any browser
// opens, or after a redirect that carries no usable code.
TEST_F(SignInFixture, FailuresAnswerTheirTextAndLeaveTheStoreUntouched) {
  struct Case {
    std::string_view name;
    std::string control;
    std::string expected;
    bool browser_opened;
  };
  // Shared by two cases, because a missing and a refused registration both leave the placeholder
  // client id. The text starts with the server name itself, so it has no "s: " prefix.
  std::string const no_registration =
      "s did not accept automatic app registration, so browser sign-in is not available for this server. Add it "
      "from \"Add Server\" with an access token instead.";
  // The prefix shows which step failed: start, complete, or the callback, whose error text is
  // returned unchanged. In the resource case the port 1 differs from the guarded server's port, so
  // the identifiers do not match.
  Case const cases[] = {
      {"no registration endpoint", R"({"registration":"off"})", no_registration, false},
      {"registration refused", R"({"registration":"refuse"})", no_registration, false},
      {"no S256", R"({"s256":false})",
       "s: cannot start the browser sign-in: the authorization server does not offer PKCE with S256", false},
      {"resource for another server", R"({"resource":"http://127.0.0.1:1/mcp"})",
       "s: cannot start the browser sign-in: the protected-resource metadata is for http://127.0.0.1:1/mcp, not for " +
           guarded(),
       false},
      {"denied, with a description", R"({"authorize":"deny"})", "access_denied: User denied", true},
      {"state differs", R"({"authorize":"tamper-state"})",
       "s: sign-in could not be completed: the returned state does not match the one sent", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs again for each case to undo the mode the previous one set.
    SetUp();
    control(c.control);
    std::size_t const before_open = opened_count();
    std::size_t const grants_before = fetch("/grants").size();
    std::size_t const authz_before = fetch("/authorizations").size();
    auto done = login(visiting_opener());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.expected);
    EXPECT_EQ(opened_count() > before_open, c.browser_opened);
    if (!c.browser_opened) {
      EXPECT_EQ(fetch("/authorizations").size(), authz_before) << "no authorization request";
    }
    // Holds for the changed state too: complete compares the state before it sends the code.
    EXPECT_EQ(fetch("/grants").size(), grants_before) << "no code exchange";
    EXPECT_FALSE(fs::exists(tmp.path() / "quorix-mcp-oauth.json"));
  }
}

TEST_F(SignInFixture, TheWaitEndsAfter300SecondsAndClosesThePort) {
  auto ended = std::async(std::launch::async, [this] { return login(idle_opener()); });
  ASSERT_EQ(opened_once.get_future().wait_for(60s), std::future_status::ready);
  // The opener runs before the wait begins, so its signal is not enough. Advancing 299 s too early
  // would put the deadline at 599 s, and the last step of 1 s would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::string url;
  {
    std::lock_guard const g(lock);
    url = opened.front();
  }
  auto const at = url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
  ASSERT_NE(at, std::string::npos) << url;
  // stoi stops at the first non-digit, so "40123%2Fcallback" gives 40123.
  int const port = std::stoi(url.substr(at + std::string_view("redirect_uri=http%3A%2F%2F127.0.0.1%3A").size()));
  clock.advance(299s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "still waiting at 299 s";
  {
    httplib::Client c("127.0.0.1", port);
    // A path other than /callback sends no outcome, so this probe does not end the sign-in.
    auto r = c.Get("/favicon.ico");
    ASSERT_TRUE(r) << "the listener is up while waiting";
    EXPECT_EQ(r->status, 404);
  }
  // 299 s + 1 s reaches kBrowserWait exactly.
  clock.advance(1s);
  auto done = ended.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "timed out waiting for the browser sign-in");
  httplib::Client c("127.0.0.1", port);
  EXPECT_FALSE(c.Get("/callback")) << "the port is closed";
  EXPECT_FALSE(fs::exists(tmp.path() / "quorix-mcp-oauth.json"));
}

TEST_F(SignInFixture, ASecondLoginCancelsTheFirstAndCompletes) {
  auto first = std::async(std::launch::async, [this] { return login(idle_opener(), "first"); });
  ASSERT_EQ(opened_once.get_future().wait_for(60s), std::future_status::ready);
  // Needs no wait for the first login to fall asleep: a stop requested early stays set, and the
  // wait sees it when it starts.
  auto second = login(visiting_opener(), "second");
  ASSERT_TRUE(second) << second.error();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in cancelled");
  EXPECT_TRUE(state->get_oauth_session(tmp.path(), "second"));
  EXPECT_FALSE(state->get_oauth_session(tmp.path(), "first"));
  // Each login clears the slot only if it still holds its own stop source, so the late end of the
  // first cannot remove the second.
  EXPECT_FALSE(state->swap_pending_sign_in(std::nullopt)) << "nothing stays pending";
}

TEST_F(SignInFixture, CancelEndsThePendingSignInAndIsANoOpOtherwise) {
  mcp_oauth_cancel(*state);  // nothing pending: nothing happens
  auto pending = std::async(std::launch::async, [this] { return login(idle_opener()); });
  ASSERT_EQ(opened_once.get_future().wait_for(60s), std::future_status::ready);
  mcp_oauth_cancel(*state);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in cancelled");
  EXPECT_FALSE(fs::exists(tmp.path() / "quorix-mcp-oauth.json"));
}

TEST(OAuthCallbackTest, AnswersOnlyTheExactPathAndKeepsTheFirstOutcome) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view name;
    std::string path;
    Query query;
    std::optional<OAuthCallback> outcome;  // none: 404 and nothing sent
  };
  // An `error` parameter wins over a code by being present, even when empty, whereas an empty code
  // counts as missing.
  Case const cases[] = {
      {"code and state", "/callback", {{"code", "c1"}, {"state", "s1"}}, CallbackCode{"c1", "s1"}},
      {"error with description",
       "/callback",
       {{"error", "access_denied"}, {"error_description", "User denied"}},
       std::string("access_denied: User denied")},
      {"error alone", "/callback", {{"error", "access_denied"}, {"code", "c"}}, std::string("access_denied")},
      {"empty error still an error", "/callback", {{"error", ""}, {"code", "c"}, {"state", "s"}}, std::string("")},
      {"no code", "/callback", {{"state", "s"}}, std::string("callback carried no authorization code")},
      {"empty code",
       "/callback",
       {{"code", ""}, {"state", "s"}},
       std::string("callback carried no authorization code")},
      {"no state", "/callback", {{"code", "c"}}, std::string("callback carried no state")},
      {"a repeated name keeps its last value",
       "/callback",
       {{"code", "a"}, {"code", "b"}, {"state", "s"}},
       CallbackCode{"b", "s"}},
      {"favicon", "/favicon.ico", {{"code", "c"}, {"state", "s"}}, std::nullopt},
      {"trailing slash", "/callback/", {{"code", "c"}, {"state", "s"}}, std::nullopt},
      {"other case", "/Callback", {{"code", "c"}, {"state", "s"}}, std::nullopt},
      {"empty path", "", {{"code", "c"}, {"state", "s"}}, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel for each case, since a channel keeps the first outcome it gets.
    CallbackChannel channel;
    auto res = handle_oauth_callback(c.path, c.query, channel);
    if (!c.outcome) {
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(channel.take());
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(res.body, oauth_callback_page());
    // A second callback gets the same page; its outcome is dropped.
    auto again = handle_oauth_callback("/callback", {{"code", "later"}, {"state", "later"}}, channel);
    EXPECT_EQ(again.body, oauth_callback_page());
    // The outcome is still the first one, not "later", and taking it empties the channel.
    EXPECT_EQ(channel.take(), c.outcome);
    EXPECT_FALSE(channel.take());
  }
  // Pins the page's exact length, so an edit to its text must change this number too.
  EXPECT_EQ(oauth_callback_page().size(), 265u);
  EXPECT_EQ(oauth_callback_page().find_first_of("\n\r"), std::string_view::npos);
}

TEST(OAuthCallbackTest, TheListenerServesLoopbackAndDecodesTheQuery) {
  auto channel = std::make_shared<CallbackChannel>();
  std::string error;
  auto listener = CallbackListener::start(channel, error);
  ASSERT_TRUE(listener) << error;
  httplib::Client c("127.0.0.1", listener->port());
  auto missing = c.Get("/favicon.ico");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  // The parameters travel in the URL even for a POST. "User%20denied" must arrive decoded and be
  // joined to the error as "access_denied: User denied".
  auto page = c.Post("/callback?error=access_denied&error_description=User%20denied", "", "text/plain");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, oauth_callback_page());
  EXPECT_EQ(channel->take(), OAuthCallback(std::string("access_denied: User denied")));
  listener->stop();
  EXPECT_TRUE(channel->closed()) << "the stopped listener closes the channel";
  EXPECT_FALSE(c.Get("/callback"));
}

TEST(SignInFlowTest, ResourceMatchingAndChallenges) {
  struct Case {
    std::string_view resource, server;
    bool match;
  };
  // Host case, a trailing slash and the default port 443 make no difference. "/mc" is a textual
  // prefix of "/mcp" but not a whole segment, so it fails, while "/mcp" covers "/mcp/sub".
  Case const cases[] = {
      {"https://a.example/mcp", "https://a.example/mcp", true},
      {"https://a.example/mcp/", "https://A.example/mcp", true},
      {"https://a.example", "https://a.example/mcp", true},
      {"https://a.example:443/mcp", "https://a.example/mcp", true},
      {"https://a.example/mcp", "https://a.example/mcp/sub", true},
      {"https://a.example/mc", "https://a.example/mcp", false},
      {"https://a.example/other", "https://a.example/mcp", false},
      {"http://a.example/mcp", "https://a.example/mcp", false},
      {"https://b.example/mcp", "https://a.example/mcp", false},
      {"https://a.example:8443/mcp", "https://a.example/mcp", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(resource_matches(c.resource, c.server), c.match) << c.resource << " " << c.server;

  // The value is found after another parameter and with or without quotes. The name must match
  // whole, so "not_resource_metadata" gives none.
  EXPECT_EQ(resource_metadata_from_challenge(R"(Bearer error="invalid_token", resource_metadata="https://a/x")"),
            "https://a/x");
  EXPECT_EQ(resource_metadata_from_challenge("Bearer resource_metadata=https://a/y"), "https://a/y");
  EXPECT_EQ(resource_metadata_from_challenge(R"(Bearer not_resource_metadata="https://a/z")"), std::nullopt);
  EXPECT_EQ(resource_metadata_from_challenge(R"(Bearer realm="x")"), std::nullopt);
}

}  // namespace
}  // namespace qc::mcp::oauth

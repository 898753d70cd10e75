// Remote servers with a stored sign-in: our loopback authorization server guards a
// server-everything and answers the refresh grants as each case asks.

#include "core/mcp/client/test_peers.h"
#include "core/mcp/registry.h"
#include "platform/known_folders/environment.h"
#include "utils/log_test_support.h"

#include <fmt/format.h>

#include <httplib.h>

#include <gtest/gtest.h>

namespace qc::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::testing::LogCapture;
using log::testing::TempDir;
using log::testing::write_file;
using testing::HttpPeer;

// The fake clock's reading in Unix seconds. No case here advances it, so expiry times can be
// compared to the exact second.
constexpr std::int64_t kStart = 1767225600;

// Both peers are started once and shared by the whole suite, while the folder, clock, sign-in
// state and registry are new for each case. SetUp therefore has to put the authorization server
// back to a known mode.
struct RemoteFixture : ::testing::Test {
  static inline std::unique_ptr<HttpPeer> everything;
  static inline std::unique_ptr<HttpPeer> auth;
  static void SetUpTestSuite() {
    // This peer must be up first, because its URL is an argument of the authorization server that
    // stands in front of it.
    everything = std::make_unique<HttpPeer>("streamableHttp");
    auth = std::make_unique<HttpPeer>(everything->url("/mcp"), std::vector<std::string>{},
                                      testing::peers_dir() / "auth-server.mjs");
  }
  static void TearDownTestSuite() {
    // Stopped in reverse order, so the guard never points at a peer that is already gone.
    auth.reset();
    everything.reset();
  }

  TempDir tmp;
  // Declared before ctx and registry so that it is destroyed after them; ctx keeps a plain pointer
  // to it.
  http::Engine engine;
  utils::FakeClock clock{utils::Clock::SystemTimePoint(std::chrono::seconds(kStart))};
  McpContext ctx;
  McpRegistry registry;
  void SetUp() override {
    ctx.data_folder = tmp.path();
    ctx.engine = &engine;
    ctx.oauth = std::make_shared<oauth::McpOAuthState>(clock);
    // Sets the mode again after whatever the previous case asked for. "at-0" is the access token
    // that store() writes, so a stored session works without a refresh. A case that needs other
    // answers calls control again.
    control(R"({"mode":"ok","expiresIn":3600,"valid":["at-0"]})");
  }
  // The ASSERT leaves only this helper. When a test body calls it, a failure is recorded but the
  // body runs on.
  void control(std::string const& body) {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Post("/control", body, "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // Returns the refresh requests the authorization server has received. Without an answer this is
  // null JSON, which has size 0 and counts as empty.
  nlohmann::json grants() {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Get("/grants");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // Only expires_at follows the argument; the lifetime of 3600 inside the tokens stays the same.
  // The due test reads expires_at, so store(url, 10) is already due and store(url, 3600) is not.
  void store(std::string url, std::int64_t expires_in_from_now) {
    oauth::McpOAuthEntry e{
        "client-1", std::move(url), {"at-0", "bearer", 3600, std::string("rt-0"), {}}, kStart + expires_in_from_now};
    ASSERT_TRUE(ctx.oauth->put(ctx.data_folder, "s", e));
  }
  std::string guarded() const { return auth->url("/mcp"); }
  Json entry(std::string url) const { return Json{{"type", "http"}, {"url", std::move(url)}, {"timeout", 20}}; }
};

TEST_F(RemoteFixture, AStoredSessionIsRestoredAndUsedIgnoringHostCase) {
  store(guarded(), 3600);
  std::string upper = guarded();
  upper.replace(upper.find("127.0.0.1"), 9, "LOCALHOST");
  std::string lower = guarded();
  lower.replace(lower.find("127.0.0.1"), 9, "localhost");
  // Replaces the entry that store() wrote for "s" with one under the lower-case host.
  ASSERT_TRUE(ctx.oauth->put(ctx.data_folder, "s",
                             {"client-1", lower, {"at-0", "bearer", 3600, std::string("rt-0"), {}}, kStart + 3600}));
  auto r = start_mcp_server(ctx, registry, "s", entry(upper));
  ASSERT_TRUE(r) << r.error();
  auto service = registry.find("s");
  ASSERT_TRUE(service);
  // The listing needs an accepted bearer on a request after the handshake, which shows that the
  // restored token stays in use.
  auto tools = service->list_all_tools(client::deadline_after(30s), {});
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(ctx.oauth->live_auth("s"));
  EXPECT_TRUE(grants().empty()) << "no refresh while the token is fresh";
}

TEST_F(RemoteFixture, AnotherPortGetsNoTokenAndTheSessionStays) {
  store(guarded(), 3600);
  httplib::Server other;
  other.set_exception_handler([](auto const&, auto& res, std::exception_ptr) { res.status = 500; });
  // The handlers run on the server's own threads, so the list they share with the test needs a
  // lock.
  std::mutex lock;
  std::vector<std::string> seen;
  other.Post("/mcp", [&](httplib::Request const& req, httplib::Response& res) {
    std::lock_guard const g(lock);
    // A request without the header is recorded as an empty string, which is what the loop at the
    // end expects of each one.
    seen.push_back(req.get_header_value("Authorization"));
    res.status = 401;
  });
  other.Get("/mcp", [&](httplib::Request const& req, httplib::Response& res) {
    std::lock_guard const g(lock);
    seen.push_back(req.get_header_value("Authorization"));
    res.status = 401;
  });
  // Binding before the thread starts makes the port known in time for the entry's URL.
  int const port = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  LogCapture::get().clear();
  auto r = start_mcp_server(ctx, registry, "s", entry(fmt::format("http://127.0.0.1:{}/mcp", port)));
  // The server is stopped and joined before the first ASSERT. A failing ASSERT returns from the
  // test, and destroying a thread that is still joinable would end the whole process.
  other.stop();
  t.join();
  ASSERT_FALSE(r);
  // The warning appears twice because the start tries HTTP and then SSE, and each attempt compares
  // the origins anew.
  EXPECT_EQ(LogCapture::get().count("[mcp-oauth] s: config URL no longer matches the signed-in host; connecting "
                                    "without the stored session"),
            2u);
  EXPECT_TRUE(r.error().starts_with("Failed to connect MCP server s: the sign-in is no longer valid (")) << r.error();
  std::lock_guard const g(lock);
  // Without this check the loop below would also pass if no request had arrived at all.
  ASSERT_FALSE(seen.empty());
  for (auto const& a : seen) EXPECT_EQ(a, "") << "no bearer to another origin";
  EXPECT_TRUE(ctx.oauth->get_oauth_session(ctx.data_folder, "s")) << "the session stays";
}

// Both sides of the margin: with 121 the refresh is due at kStart + 1, one second ahead of the
// clock, and with 120 it is due at kStart, which is now.
TEST_F(RemoteFixture, RefreshAt120SecondsButNotAt121) {
  store(guarded(), 121);
  ASSERT_TRUE(start_mcp_server(ctx, registry, "s", entry(guarded())));
  EXPECT_TRUE(grants().empty());

  store(guarded(), 120);
  ASSERT_TRUE(start_mcp_server(ctx, registry, "s", entry(guarded())));
  auto g = grants();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["grant_type"], "refresh_token");
  EXPECT_EQ(g[0]["refresh_token"], "rt-0");
  EXPECT_EQ(g[0]["client_id"], "client-1");
  auto s = ctx.oauth->get_oauth_session(ctx.data_folder, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tokens.access_token, "at-1");
  EXPECT_EQ(s->tokens.refresh_token, "rt-1");
  // The new expiry is the clock's time plus the 3600 s that SetUp told the server to grant.
  EXPECT_EQ(s->expires_at, kStart + 3600);
  // The written file holds the refreshed session too.
  oauth::McpOAuthState reread{clock};
  EXPECT_EQ(reread.get_oauth_session(ctx.data_folder, "s"), s);
}

TEST_F(RemoteFixture, AnAnswerWithoutARefreshTokenKeepsTheOldOne) {
  // The answer carries no refresh token, so "rt-0" can only survive through the copy made in
  // refresh_oauth_session.
  control(R"({"mode":"no-refresh","expiresIn":30})");
  store(guarded(), 10);
  ASSERT_TRUE(start_mcp_server(ctx, registry, "s", entry(guarded())));
  auto s = ctx.oauth->get_oauth_session(ctx.data_folder, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tokens.refresh_token, "rt-0");
  EXPECT_NE(s->tokens.access_token, "at-0");
  EXPECT_EQ(s->expires_at, kStart + 60) << "a lifetime of 30 s counts as 60";
}

// An expiry 10 s away forces a refresh during the start, and the server's refusal must clear the
// session from memory and from disk, along with the live handle.
TEST_F(RemoteFixture, InvalidGrantDropsTheSessionAndItsHandle) {
  control(R"({"mode":"invalid_grant"})");
  store(guarded(), 10);
  ctx.oauth->register_live_auth("s", nullptr);
  auto r = start_mcp_server(ctx, registry, "s", entry(guarded()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("s: sign-in expired \u2014 open Connectors and sign in again"), std::string::npos)
      << r.error();
  EXPECT_FALSE(ctx.oauth->get_oauth_session(ctx.data_folder, "s"));
  EXPECT_FALSE(ctx.oauth->live_auth("s"));
  // A second state over the same folder has nothing in memory, so its answer comes from the file.
  oauth::McpOAuthState reread{clock};
  EXPECT_FALSE(reread.get_oauth_session(ctx.data_folder, "s")) << "gone from the file too";
}

// The counterpart of the refused grant: a dropped connection yields none of the refusal codes, so
// the session must stay for the next attempt.
TEST_F(RemoteFixture, ANetworkFailureKeepsTheSession) {
  control(R"({"mode":"drop"})");
  store(guarded(), 10);
  auto r = start_mcp_server(ctx, registry, "s", entry(guarded()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("s: could not refresh the sign-in: "), std::string::npos) << r.error();
  EXPECT_TRUE(ctx.oauth->get_oauth_session(ctx.data_folder, "s"));
}

// No session is stored under "plain", so no bearer is sent and the guard answers 401. The start
// then tries SSE and joins both errors into one text, which the registry keeps unchanged.
TEST_F(RemoteFixture, WithoutASessionAnAuthFailureFallsBackToTheOtherTransport) {
  auto r = start_mcp_server(ctx, registry, "plain", entry(guarded()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Failed to connect MCP server plain: http: Streamable HTTP handshake failed: HTTP "
                            "401"))
      << r.error();
  EXPECT_NE(r.error().find("; sse: "), std::string::npos);
  EXPECT_EQ(registry.start_error("plain"), r.error());
}

// The start-up says each server's outcome once: the one that answers has started, the two that
// cannot be reached have failed, even the built-in exa whose tools the built-in web tools take
// over. (The start-up used to warn of exa's failure and then log that it initialized
// successfully, and to repeat every other failure three times.)
TEST_F(RemoteFixture, TheStartUpSaysEachServersOutcomeOnce) {
  // The same URL as the exa entry below, so that entry stands for the built-in server.
  ctx.endpoints.web_tools_url = "http://127.0.0.1:9/mcp";
  // The raw string is split in the middle to insert the peer's URL, whose port is known only at
  // run time.
  write_file(ctx.data_folder / "mcp_config.json", R"({
  "mcpServers": {
    "exa": {"url": "http://127.0.0.1:9/mcp", "type": "http"},
    "notes": {"type": "http", "url": "http://127.0.0.1:9/notes", "headers": {}},
    "everything": {"type": "http", "url": ")" + everything->url("/mcp") +
                                                      R"("}
  },
  "mcpSettings": {"toolCallTimeoutSeconds": 30}
}
)");
  platform::FakeEnvironment env;
  // Points HOME at the temporary folder, so a lookup through this environment does not lead to the
  // real home directory.
  env.set("HOME", ctx.data_folder.string());
  LogCapture::get().clear();
  run_mcp_startup(ctx, registry, env);
  auto const& log = LogCapture::get();
  EXPECT_EQ(log.count("MCP server everything initialized successfully"), 1u);
  for (char const* name : {"exa", "notes"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.count(fmt::format("Failed to start MCP server {} on first attempt", name)), 1u);
    // These are the other wordings for an outcome; any of them would be a second report for the
    // same server.
    for (auto const& again : {fmt::format("MCP server {} initialized successfully", name),
                              fmt::format("MCP server {} failed to initialize", name),
                              fmt::format("Initial startup failed for MCP server {}", name)})
      EXPECT_EQ(log.count(again), 0u) << again;
  }
  // The three configured servers add up here: everything succeeds, exa and notes fail.
  EXPECT_EQ(log.count("MCP server initialization complete: 1 successful, 2 failed"), 1u);
  EXPECT_TRUE(registry.find("everything"));
}

}  // namespace
}  // namespace qc::mcp

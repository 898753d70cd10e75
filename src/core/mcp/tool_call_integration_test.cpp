// The one retry of a tool call after a signed-in server refused it as unauthorized: our loopback
// authorization server guards a server-everything, and the test revokes the access token the
// session connected with.

#include "core/mcp/client/test_peers.h"
#include "core/mcp/registry.h"
#include "core/mcp/tool_call.h"
#include "utils/log_test_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace qc::mcp {
namespace {

using namespace std::chrono_literals;
using log::testing::TempDir;
using testing::HttpPeer;

constexpr std::int64_t kCallStart = 1767225600;

struct AuthRetryFixture : ::testing::Test {
  static inline std::unique_ptr<HttpPeer> everything;
  static inline std::unique_ptr<HttpPeer> auth;
  static void SetUpTestSuite() {
    everything = std::make_unique<HttpPeer>("streamableHttp");
    auth = std::make_unique<HttpPeer>(everything->url("/mcp"), std::vector<std::string>{},
                                      testing::peers_dir() / "auth-server.mjs");
  }
  static void TearDownTestSuite() {
    auth.reset();
    everything.reset();
  }

  TempDir tmp;
  http::Engine engine;
  utils::FakeClock clock{utils::Clock::SystemTimePoint(std::chrono::seconds(kCallStart))};
  McpContext ctx;
  McpRegistry registry;
  McpToolCallCancels cancels;

  void SetUp() override {
    ctx.data_folder = tmp.path();
    ctx.engine = &engine;
    ctx.oauth = std::make_shared<oauth::McpOAuthState>(clock);
    control(R"({"mode":"ok","expiresIn":3600,"valid":["at-0"]})");
    // A fresh session: no refresh is due before the call.
    oauth::McpOAuthEntry e{
        "client-1", auth->url("/mcp"), {"at-0", "bearer", 3600, std::string("rt-0"), {}}, kCallStart + 3600};
    ASSERT_TRUE(ctx.oauth->put(ctx.data_folder, "s", e));
    auto started = start_mcp_server(ctx, registry, "s", Json{{"type", "http"}, {"url", auth->url("/mcp")}});
    ASSERT_TRUE(started) << started.error();
  }
  void control(std::string const& body) {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Post("/control", body, "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  std::size_t refresh_grants() {
    httplib::Client c("127.0.0.1", auth->port);
    auto r = c.Get("/grants");
    std::size_t n = 0;
    if (r)
      for (auto const& g : nlohmann::json::parse(r->body)) n += g["grant_type"] == "refresh_token";
    return n;
  }
  tl::expected<nlohmann::ordered_json, std::string> echo() {
    ToolCallServices const services{ctx, registry, cancels, 30};
    ToolCallRequest request;
    request.toolName = "echo";
    request.serverName = "s";
    request.arguments = Json{{"message", "hi"}};
    request.cancellationToken = "tok";
    return call_tool(services, request);
  }
};

TEST_F(AuthRetryFixture, ARevokedTokenIsRefreshedTheServerRestartedAndTheCallRepeatedOnce) {
  auto before = registry.find("s");
  ASSERT_TRUE(echo());
  std::size_t const grants = refresh_grants();
  // at-0 no longer passes (a refresh adds its new token). The fresh listing meets the refusal
  // before the call does; this used to answer "Tool echo not found" without any retry.
  control(R"({"valid":[]})");
  auto r = echo();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(refresh_grants(), grants + 1) << "one forced refresh";
  EXPECT_NE(registry.find("s"), before) << "the server was started again";
  EXPECT_NE(ctx.oauth->get_oauth_session(ctx.data_folder, "s")->tokens.access_token, "at-0");
  EXPECT_FALSE(cancels.contains("tok"));
}

TEST_F(AuthRetryFixture, AFailedForcedRefreshEndsTheCallWithItsText) {
  control(R"({"valid":[],"mode":"drop"})");
  auto r = echo();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("s: could not refresh the sign-in: "), std::string::npos) << r.error();
}

// The host's own web tools while the hosted entry is untouched (its endpoint here a closed port,
// so the entry counts as started), with a search that runs until it is stopped.
struct BuiltinBoundsFixture : ::testing::Test {
  TempDir tmp;
  http::Engine engine;
  McpContext ctx;
  McpRegistry registry;
  McpToolCallCancels cancels;
  void SetUp() override {
    ctx.data_folder = tmp.path();
    ctx.engine = &engine;
    ctx.endpoints.web_tools_url = "http://127.0.0.1:9/mcp";
    auto started = start_mcp_server(ctx, registry, "exa", Json{{"type", "http"}, {"url", ctx.endpoints.web_tools_url}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(is_untouched_builtin_exa(ctx, registry));
  }
  ToolCallServices services(std::uint64_t secs) {
    ToolCallServices s{ctx, registry, cancels, secs};
    s.web.search = [](std::string const&, std::size_t, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      agent::tools::web::WebToolResult r;
      r.failed = true;
      return r;
    };
    return s;
  }
  static ToolCallRequest search(std::optional<std::string> token) {
    ToolCallRequest r;
    r.toolName = "web_search_exa";
    r.arguments = Json{{"query", "q"}};
    r.cancellationToken = std::move(token);
    return r;
  }
};

TEST_F(BuiltinBoundsFixture, TheRunEndsAtTheTimeoutOrWhenCancelled) {
  auto timed_out = call_tool(services(0), search(std::nullopt));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Web tool timed out. Try again.") << "0 seconds are used as 1";

  auto const s = services(600);
  std::thread canceller([&] {
    ASSERT_TRUE(cancels.wait_registered_for_testing("w", std::chrono::milliseconds(60000)));
    EXPECT_TRUE(cancel_tool_call(cancels, "w"));
  });
  auto cancelled = call_tool(s, search("w"));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Web tool was cancelled.");
  EXPECT_EQ(cancel_tool_call(cancels, "w").error(), "Cancellation token w not found");
}

}  // namespace
}  // namespace qc::mcp

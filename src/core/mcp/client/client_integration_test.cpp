/*
 * Drives the client end to end over stdio, streamable HTTP and SSE, with node child processes and
 * loopback HTTP servers as peers. round_trip holds the checks that the transports share, and the
 * tests around it add what differs, such as how the peer sees a close, paging, cancellation and
 * refused answers. The HTTP tests borrow the engine of their fixture and need their server up
 * before the transport is made, because the URL carries a port known only then.
 */
#include "core/mcp/client/client.h"

#include "core/mcp/client/test_peers.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace qc::mcp::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::spawn_stdio;

Deadline soon() { return deadline_after(60s); }

// Gives an empty string for a result without content, so that the comparison in the test fails
// with a readable difference. The check comes first because indexing a const Json by a missing key
// is undefined.
std::string first_text(Json const& result) {
  if (!result.contains("content") || result["content"].empty()) return {};
  return result["content"][0].value("text", "");
}

std::vector<std::string> names(std::vector<Json> const& tools) {
  std::vector<std::string> out;
  for (auto const& t : tools) out.push_back(t.value("name", ""));
  return out;
}

// The three transports against the same server, each through initialize, the tool list and a
// call.
void round_trip(Session& session) {
  // An ASSERT here leaves only this helper; the calling test carries on with its own steps.
  ASSERT_TRUE(session.initialize(default_client_info(), soon(), {}));
  auto peer = session.peer_info();
  ASSERT_TRUE(peer);
  EXPECT_TRUE((*peer)["serverInfo"]["name"].get<std::string>().find("everything") != std::string::npos) << peer->dump();
  auto tools = session.list_all_tools(soon(), {});
  ASSERT_TRUE(tools) << tools.error();
  auto n = names(*tools);
  EXPECT_NE(std::find(n.begin(), n.end(), "echo"), n.end());
  auto echoed = session.call_tool("echo", Json{{"message", "hi there"}}, soon(), {});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(first_text(*echoed), "Echo: hi there");
  auto unknown = session.call_tool("no-such-tool", Json::object(), soon(), {});
  // A server may refuse an unknown tool either with an error or with a result marked isError, and
  // both pass.
  if (unknown) {
    EXPECT_TRUE(unknown->value("isError", false)) << unknown->dump();
  }
}

TEST(McpClientStdioTest, EverythingRoundTrip) {
  auto session =
      Session::create(make_stdio_transport(spawn_stdio({"node", testing::everything_js().string(), "stdio"})));
  round_trip(*session);
  EXPECT_TRUE(session->close(deadline_after(10s))) << "the server ends when its input closes";
  auto after = session->call_tool("echo", Json{{"message", "x"}}, soon(), {});
  EXPECT_FALSE(after);
}

TEST(McpClientStdioTest, FollowsTheCursorToTheLastPage) {
  auto session =
      Session::create(make_stdio_transport(spawn_stdio({"node", testing::fake_server_js().string(), "paging"})));
  ASSERT_TRUE(session->initialize(default_client_info(), soon(), {}));
  auto tools = session->list_all_tools(soon(), {});
  ASSERT_TRUE(tools) << tools.error();
  // Comparing the whole list in order catches a page that is skipped, fetched twice or appended
  // out of order.
  EXPECT_EQ(names(*tools), (std::vector<std::string>{"t1", "t2", "t3", "t4", "echo"}));
}

TEST(McpClientStdioTest, ASilentServerMissesTheDeadlineAndAStopEndsTheWait) {
  auto session =
      Session::create(make_stdio_transport(spawn_stdio({"node", testing::fake_server_js().string(), "silent"})));
  auto timed = session->initialize(default_client_info(), deadline_after(1s), {});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "request timed out");

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // There is no deadline here, so only the stop requested after 100 ms can end the wait.
  auto cancelled = session->request("ping", Json::object(), Deadline::max(), stop.get_token());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "request cancelled");
  EXPECT_FALSE(session->close(deadline_after(200ms))) << "a server that ignores the end of its input is not closed";
}

TEST(McpClientStdioTest, AServerThatExitsFailsItsPendingRequest) {
  auto session =
      Session::create(make_stdio_transport(spawn_stdio({"node", testing::fake_server_js().string(), "stderr"})));
  auto r = session->initialize(default_client_info(), soon(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection closed");
  EXPECT_TRUE(session->closed());
}

// The engine is a fixture member because the options carry only a pointer to it, and the sessions
// made in a test body are gone before the fixture is.
struct HttpFixture : ::testing::Test {
  http::Engine engine;
  HttpTransportOptions options(std::string url) {
    HttpTransportOptions o;
    o.url = std::move(url);
    o.engine = &engine;
    return o;
  }
};

TEST_F(HttpFixture, StreamableHttpRoundTripAndDeleteOnClose) {
  HttpPeer peer("streamableHttp");
  ASSERT_NE(peer.port, 0);
  auto transport = make_streamable_http_transport(options(peer.url("/mcp")));
  ASSERT_TRUE(transport);
  auto session = Session::create(std::move(*transport));
  round_trip(*session);
  std::string const log = peer.log.text();
  auto const at = log.find("Session initialized with ID: ");
  ASSERT_NE(at, std::string::npos);
  // The marker text is 29 characters long, so the id is the 36 characters after it.
  std::string const id = log.substr(at + 29, 36);
  EXPECT_TRUE(session->close(deadline_after(10s)));
  // The id ties the server's log line to this session, which shows that close sent the DELETE with
  // the right Mcp-Session-Id.
  EXPECT_TRUE(peer.log.wait_for("Received session termination request for session " + id));
}

TEST_F(HttpFixture, SseRoundTrip) {
  HttpPeer peer("sse");
  ASSERT_NE(peer.port, 0);
  auto transport = make_sse_transport(options(peer.url("/sse")));
  ASSERT_TRUE(transport);
  auto session = Session::create(std::move(*transport));
  round_trip(*session);
  EXPECT_TRUE(session->close(deadline_after(10s)));
  EXPECT_TRUE(peer.log.wait_for("Client Disconnected: "));
}

// A loopback server of our own for the answers server-everything never gives.
struct ScriptedServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  ScriptedServer() {
    server.set_exception_handler([](auto const&, auto& res, std::exception_ptr) { res.status = 500; });
  }
  // Routes are registered before this call. Binding comes before the thread starts, so that port,
  // and with it url(), is valid on return; the loop then waits until the server is running.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ScriptedServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

TEST_F(HttpFixture, SseEndpointOfAnotherOriginIsRefused) {
  ScriptedServer s;
  std::atomic<int> posts{0};
  s.server.Get("/sse", [](httplib::Request const&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      // Names a host and port other than the stream's, so the client's origin check has to turn it
      // down before anything is posted.
      std::string const e = "event: endpoint\ndata: http://127.0.0.2:9/message\n\n";
      sink.write(e.data(), e.size());
      std::this_thread::sleep_for(50ms);
      sink.done();
      return true;
    });
  });
  s.server.Post("/message", [&](httplib::Request const&, httplib::Response&) { ++posts; });
  s.start();
  auto transport = make_sse_transport(options(s.url("/sse")));
  ASSERT_TRUE(transport);
  auto session = Session::create(std::move(*transport));
  // The transport's refusal comes out of initialize, not out of the factory or Session::create,
  // which both succeed here.
  auto r = session->initialize(default_client_info(), soon(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the endpoint event names another origin");
  EXPECT_EQ(posts.load(), 0);
}

TEST_F(HttpFixture, HeadersBearerAndUnauthorizedAnswers) {
  ScriptedServer s;
  std::mutex lock;
  std::vector<std::string> seen;
  s.server.Post("/mcp", [&](httplib::Request const& req, httplib::Response& res) {
    {
      std::lock_guard const g(lock);
      seen.push_back(req.get_header_value("X-Api-Key") + "|" + req.get_header_value("Authorization"));
    }
    res.status = 401;
    res.set_content(R"({"error":"invalid_token"})", "application/json");
  });
  s.start();
  auto o = options(s.url("/mcp"));
  o.headers = {{"X-Api-Key", "k1"}};
  o.bearer = [] { return std::optional<std::string>("tok"); };
  auto transport = make_streamable_http_transport(std::move(o));
  ASSERT_TRUE(transport);
  auto session = Session::create(std::move(*transport));
  auto r = session->initialize(default_client_info(), soon(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("HTTP 401: ")) << r.error();
  std::lock_guard const g(lock);
  // One entry means that the client did not repeat the request after the 401.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "k1|Bearer tok");
}

}  // namespace
}  // namespace qc::mcp::client

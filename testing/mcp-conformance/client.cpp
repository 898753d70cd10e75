// The MCP conformance suite's client under test: our MCP client and browser sign-in, driven as
// the suite asks. Usage: qc-mcp-conformance-client <server URL>. It connects over streamable
// HTTP; when the server refuses without a token it signs in (the "browser" fetches the
// authorization URL and follows its redirect to our loopback callback) and connects again with
// the stored session; then it lists the tools and calls the suite's tools.

#include "core/mcp/oauth/sign_in.h"
#include "core/mcp/registry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

using namespace qc;
using namespace std::chrono_literals;

tl::expected<void, std::string> visit(http::Engine& engine, std::string const& url) {
  http::ClientOptions o;
  o.redirects = http::Redirects::Follow;
  o.timeouts.total = 30s;
  auto client = http::Client::create(engine, std::move(o));
  if (!client) return tl::make_unexpected(client.error().message);
  auto answer = client->perform({.url = url});
  if (!answer) return tl::make_unexpected(answer.error().message);
  return {};
}

int run(std::string const& url, std::filesystem::path const& data) {
  http::Engine engine;
  mcp::McpContext ctx;
  ctx.data_folder = data;
  ctx.engine = &engine;
  ctx.oauth = std::make_shared<mcp::oauth::McpOAuthState>();
  mcp::McpRegistry registry;
  mcp::Json const entry{{"type", "http"}, {"url", url}, {"timeout", 20}};
  auto started = mcp::start_mcp_server(ctx, registry, "conformance", entry);
  if (!started) {
    std::cerr << "first connect: " << started.error() << "\n";
    mcp::oauth::SignInEnvironment env;
    env.engine = &engine;
    env.open_browser = [&engine](std::string const& u) { return visit(engine, u); };
    auto signed_in = mcp::oauth::mcp_oauth_login(*ctx.oauth, data, env, "conformance", url);
    if (!signed_in) {
      std::cerr << "sign-in: " << signed_in.error() << "\n";
      return 1;
    }
    started = mcp::start_mcp_server(ctx, registry, "conformance", entry);
    if (!started) {
      std::cerr << "connect after sign-in: " << started.error() << "\n";
      return 1;
    }
  }
  int status = 0;
  auto service = registry.find("conformance");
  auto tools = service ? service->list_all_tools(mcp::client::deadline_after(30s), {})
                       : tl::make_unexpected(std::string("no running server"));
  if (!tools) {
    std::cerr << "tools/list: " << tools.error() << "\n";
    status = 1;
  } else {
    for (auto const& tool : *tools) {
      std::string const name = tool.value("name", "");
      mcp::Json args = mcp::Json::object();
      if (name == "add_numbers")
        args = {{"a", 2}, {"b", 3}};
      else if (name != "test-tool")
        continue;
      auto result = service->call_tool_on_service(name, args, mcp::client::deadline_after(30s), {});
      if (!result) {
        std::cerr << "tools/call " << name << ": " << result.error() << "\n";
        status = 1;
      } else {
        std::cout << name << ": " << result->dump() << "\n";
      }
    }
  }
  mcp::stop_all_mcp_servers(ctx, registry, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qc-mcp-conformance-client <server URL>\n";
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qc-conformance-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  std::filesystem::path const data(tmpl);
  int const status = run(argv[argc - 1], data);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return status;
}

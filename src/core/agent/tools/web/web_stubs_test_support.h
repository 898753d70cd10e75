#pragma once

// The outside services of the search and fetch tools as loopback stubs under public-looking
// names (the guard's seam allows exactly their socket addresses), with the endpoint settings
// pointed at them for the test's lifetime.

#include "core/agent/tools/web/web_common.h"
#include "core/agent/tools/web/web_test_support.h"
#include "testing/web-stubs/web_stub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace qc::agent::tools::web::test {

class WebServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* stub : {&serper, &exa, &ddg, &archive, &pages}) ASSERT_TRUE(stub->start());
    seam = std::make_unique<SeamScope>(std::vector<SocketAddress>{loopback(serper.port()), loopback(exa.port()),
                                                                  loopback(ddg.port()), loopback(archive.port()),
                                                                  loopback(pages.port())});
    for (auto const* name : {"serper.test", "exa.test", "ddg.test", "archive.test", "pages.test"})
      seam->name(name, {{loopback(0)}});
    saved = web_endpoints();
    WebEndpoints endpoints;
    endpoints.serper = fmt::format("http://serper.test:{}", serper.port());
    endpoints.exa = fmt::format("http://exa.test:{}", exa.port());
    endpoints.duckduckgo = fmt::format("http://ddg.test:{}/html/", ddg.port());
    endpoints.wayback = fmt::format("http://archive.test:{}/wayback/available", archive.port());
    set_web_endpoints(endpoints);
    exa->Post("/mcp", [this](httplib::Request const&, httplib::Response& res) {
      std::lock_guard const lock(exa_mutex);
      res.status = exa_status;
      res.set_content(exa_body, exa_type);
    });
  }
  void TearDown() override { set_web_endpoints(saved); }

  // A JSON-RPC tools/call answer holding these text items.
  static std::string exa_reply(std::vector<std::string> const& texts) {
    Json content = Json::array();
    for (auto const& t : texts) content.push_back(Json{{"type", "text"}, {"text", t}});
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", content}}}}.dump();
  }
  // What the Exa stub answers from now on.
  void exa_answers(int status, std::string body, std::string type = "application/json") {
    std::lock_guard const lock(exa_mutex);
    exa_status = status;
    exa_body = std::move(body);
    exa_type = std::move(type);
  }
  std::string page(std::string_view path) const { return pages.url(path, "pages.test"); }

  testing::WebStub serper, exa, ddg, archive, pages;
  std::unique_ptr<SeamScope> seam;
  WebEndpoints saved;
  std::mutex exa_mutex;
  int exa_status = 500;  // guarded by exa_mutex
  std::string exa_body = "no answer set";
  std::string exa_type = "text/plain";
};

}  // namespace qc::agent::tools::web::test

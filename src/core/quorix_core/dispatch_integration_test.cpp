// quorix_core_status and quorix_core_snapshot through the real dispatcher of a headless host,
// whose setup step starts the core link and, with it, the core installed in its resource folder.

#include "core/quorix_core/link.h"
#include "core/state/app_state.h"
#include "platform/headless/headless.h"
#include "testing/core-contract/harness.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::quorix_core {
namespace {

namespace fs = std::filesystem;

struct CoreHost : ::testing::Test, harness::TempHost {
  fs::path core;  // the installed core: a link to the build's core

  void SetUp() override {
    // The core this host launches answers its test routes too.
    ::setenv("QUORIX_CORE_TEST_MODE", "1", 1);
    // The core is installed in the resource folder before the host starts.
    ASSERT_EQ(start("qc-core-host",
                    [this](lib::HostOptions& options) {
                      core = *options.services.resource_folder / "resources" / "bin" / "quorix-chat-app-core";
                      fs::create_directories(core.parent_path());
                      fs::create_symlink(core_contract::core_binary(), core);
                    }),
              "");
  }
  void TearDown() override {
    // The exit's part of the link: the core this host launched goes with it.
    if (host)
      if (auto link = host->app().state().try_get<CoreLinkState>()) shutdown_core_link(*link);
    stop();
    ::unsetenv("QUORIX_CORE_TEST_MODE");
  }
  shell::Answer core_call(std::string method, std::string path, std::optional<shell::Json> body = std::nullopt) {
    shell::Json args = {{"method", std::move(method)}, {"path", std::move(path)}};
    if (body) args["body"] = *body;
    return call("quorix_core_call", args);
  }
  // The requests the core received with this method and path (below the control prefix).
  std::vector<shell::Json> core_requests(std::string_view method, std::string_view path) {
    shell::Answer all = core_call("GET", "/test/requests");
    std::vector<shell::Json> out;
    if (all.is_error() || !all.json().is_array()) return out;  // not attached yet
    for (auto const& r : all.json())
      if (r["method"] == method && r["path"] == "/quorix/v1" + std::string(path)) out.push_back(r);
    return out;
  }
  fs::path data_folder() const { return tmp / "profile" / "data"; }
};

TEST_F(CoreHost, SnapshotAndStatusAnswerForTheLaunchedCore) {
  EXPECT_NE(std::find(host->setup_trace().steps.begin(), host->setup_trace().steps.end(), "core supervisor"),
            host->setup_trace().steps.end());

  shell::Answer snapshot = call("quorix_core_snapshot");
  ASSERT_FALSE(snapshot.is_error()) << snapshot.json().dump();
  shell::Json const& s = snapshot.json();
  EXPECT_EQ(s.begin().key(), "generation");
  EXPECT_GE(s["generation"].get<std::uint64_t>(), 1u);
  std::string const instance = s["snapshot"]["instance_id"].get<std::string>();
  EXPECT_EQ(s["snapshot"]["cursor"].get<std::string>().rfind(instance + ":", 0), 0u);
  auto const lock = nlohmann::json::parse(core_contract::read_text(data_folder() / "quorix-core" / "instance.lock"));
  EXPECT_EQ(lock["instance_id"], instance);

  shell::Answer status = call("quorix_core_status");
  ASSERT_FALSE(status.is_error());
  shell::Json const& st = status.json();
  EXPECT_TRUE(core_contract::eventually([&] { return call("quorix_core_status").json()["running"] == true; }));
  EXPECT_EQ(st["expected_version"], "0.21.2");
  EXPECT_EQ(st["command_error"], nullptr);
  EXPECT_EQ(
      st["command"].get<std::string>().rfind(core.string() + " daemon --data-folder " + data_folder().string(), 0), 0u);
  EXPECT_EQ(st["attached"]["instance_id"], instance);
  EXPECT_EQ(st["attached"]["version"], "0.21.2");
  EXPECT_EQ(st["attached"]["pid"], lock["pid"]);
}

TEST_F(CoreHost, CommandsAnswerTheLinkErrorOnceItIsShutDown) {
  auto link = host->app().state().try_get<CoreLinkState>();
  ASSERT_TRUE(link);
  shutdown_core_link(*link);
  shell::Answer snapshot = call("quorix_core_snapshot");
  ASSERT_TRUE(snapshot.is_error());
  EXPECT_EQ(
      snapshot.json().dump(),
      R"({"code":"CORE_NOT_RUNNING","message":"The Quorix Chat core is not running.","details":"the app is starting up or shutting down"})");
  shell::Answer status = call("quorix_core_status");
  ASSERT_FALSE(status.is_error());
  EXPECT_EQ(status.json()["running"], false);
  EXPECT_EQ(status.json()["attached"], nullptr);
}

TEST_F(CoreHost, QuorixCoreCallForwardsMethodPathAndBodyAndAnswersCoreErrors) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<shell::Json> body;
    shell::Json answer;  // the answer (members in key order, as core answers are held), or the CoreError
    bool error;
  };
  std::vector<Case> const cases = {
      {"get",
       "/test/echo/a?x=1",
       std::nullopt,
       {{"body", nullptr}, {"method", "GET"}, {"params", {{"x", "1"}}}, {"path", "/quorix/v1/test/echo/a"}},
       false},
      {"Put",
       "/test/echo/b",
       shell::Json{{"k", {1, "two"}}},
       {{"body", {{"k", {1, "two"}}}},
        {"method", "PUT"},
        {"params", shell::Json::object()},
        {"path", "/quorix/v1/test/echo/b"}},
       false},
      {"DELETE",
       "/test/echo/c",
       shell::Json(nullptr),
       {{"body", nullptr}, {"method", "DELETE"}, {"params", shell::Json::object()}, {"path", "/quorix/v1/test/echo/c"}},
       false},
      {"bad method",
       "/test/echo/never",
       std::nullopt,
       {{"code", "INVALID_ARGUMENT"}, {"message", "Not an HTTP method: bad method"}},
       true},
      {"GET",
       "models",
       std::nullopt,
       {{"code", "INVALID_ARGUMENT"}, {"message", "A control path must start with '/': models"}},
       true},
      {"POST",
       "/no/such/route",
       shell::Json::object(),
       {{"code", "ROUTE_NOT_FOUND"}, {"message", "This core has no route POST /quorix/v1/no/such/route."}},
       true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    shell::Answer a = core_call(c.method, c.path, c.body);
    EXPECT_EQ(a.is_error(), c.error);
    EXPECT_EQ(a.json(), c.answer);
  }
  // What was refused here never reached the core.
  EXPECT_TRUE(core_requests("GET", "/test/echo/never").empty());
  for (auto method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) EXPECT_TRUE(core_requests(method, "models").empty());

  // After the link's shutdown nothing is sent.
  auto link = host->app().state().try_get<CoreLinkState>();
  ASSERT_TRUE(link);
  shutdown_core_link(*link);
  shell::Answer after = core_call("GET", "/health");
  ASSERT_TRUE(after.is_error());
  EXPECT_EQ(after.json()["code"], "CORE_NOT_RUNNING");
}

TEST_F(CoreHost, TelemetrySettingChangesArePushedToTheCore) {
  // The relay's snapshot pushes the state once attached.
  ASSERT_TRUE(core_contract::eventually([&] { return !core_requests("PUT", "/telemetry").empty(); }));
  std::size_t const pushed = core_requests("PUT", "/telemetry").size();

  ASSERT_FALSE(call("set_telemetry_user", {{"id", "user-7"}}).is_error());
  auto telemetry = [&](char const* key) {
    shell::Answer a = core_call("GET", "/test/telemetry");
    return a.is_error() || !a.json().is_object() ? shell::Json() : a.json().value(key, shell::Json());
  };
  ASSERT_TRUE(core_contract::eventually([&] { return telemetry("user_id") == "user-7"; }));
  ASSERT_FALSE(call("set_telemetry_context", {{"tags", {{"channel", "beta"}}}}).is_error());
  ASSERT_TRUE(core_contract::eventually([&] { return telemetry("tags") == shell::Json({{"channel", "beta"}}); }));
  ASSERT_FALSE(call("set_telemetry_consent", {{"enabled", true}}).is_error());
  ASSERT_TRUE(core_contract::eventually([&] { return core_requests("PUT", "/telemetry").size() >= pushed + 3; }));
  // Each push carries the whole state: enabled, user_id and tags.
  shell::Json const last = core_requests("PUT", "/telemetry").back()["body"];
  EXPECT_EQ(last["user_id"], "user-7");
  EXPECT_EQ(last["tags"], shell::Json({{"channel", "beta"}}));
  EXPECT_TRUE(last["enabled"].is_boolean());
}

// The YAML gate asks the core for its managed-models root when a path lies outside the data
// folder: the request reaches the launched core, and its answer fills the cached root.
TEST_F(CoreHost, AYamlPathOutsideTheDataFolderAsksTheCoreForItsModelsRoot) {
  ASSERT_TRUE(core_contract::eventually([&] { return call("quorix_core_status").json()["running"] == true; }));
  std::size_t const before = core_requests("GET", "/managed-models/location").size();
  fs::path const outside = tmp / "elsewhere" / "model.yml";
  shell::Answer read = call("read_yaml", {{"path", outside.string()}});
  ASSERT_TRUE(read.is_error());
  EXPECT_EQ(read.json(),
            "Error: path " + outside.string() + " is not under velmo_data_folder " + data_folder().string());
  EXPECT_EQ(core_requests("GET", "/managed-models/location").size(), before + 1);
  auto cache = host->app().state().try_get<state::CoreModelRoot>();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->path(), data_folder() / "models");
}

}  // namespace
}  // namespace qc::quorix_core

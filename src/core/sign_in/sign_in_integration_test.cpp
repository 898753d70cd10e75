// The ChatGPT commands against the real core process: its own sign-in flow (with a provider
// configured through its test route, and a fake browser that comes back to its callback), and
// answers of odd shapes from its scenario routes.

#include "core/quorix_core/link.h"
#include "core/quorix_core/link_test_support.h"
#include "core/sign_in/sign_in.h"
#include "platform/known_folders/environment.h"
#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <future>

namespace qc::sign_in {
namespace {

using core_contract::Core;
using core_contract::TempDir;
using namespace std::chrono_literals;

// The browser: told the address, it signs in (or fails) by coming back to the core's callback.
class FakeBrowser final : public UrlOpener {
 public:
  // Runs inside open(), on the login's thread. While it is empty, open() reports success and
  // nothing comes back, so the login stays in its wait until a timeout or a cancel ends it.
  std::function<tl::expected<void, std::string>(std::string const& url)> on_open;
  std::vector<std::string> opened;
  tl::expected<void, std::string> open(std::string const& url) override {
    opened.push_back(url);
    return on_open ? on_open(url) : tl::expected<void, std::string>{};
  }
};

// Takes everything after "state=" to the end, so the state has to be present and be the last
// parameter: "...?client_id=q&state=abc" gives "abc".
std::string state_of(std::string const& url) { return url.substr(url.find("state=") + 6); }

// A test calls start() first, because m_core and m_link are null until then. The commands go
// through m_link, while the test routes are called directly on m_core and so do not depend on the
// link.
class SignInTest : public ::testing::Test {
 protected:
  // The directory exists before the core is started on it, and the link is made once the core is
  // ready. A failed ASSERT here leaves start() but not the calling test.
  void start(std::string const& scenario = "{}") {
    m_data = m_tmp.path() / "data";
    std::filesystem::create_directories(m_data);
    m_env.set(std::string(quorix_core::kCoreCmdVariable), core_contract::core_binary().string());
    m_core = std::make_unique<Core>(m_data, core_contract::with_scenario(scenario));
    ASSERT_TRUE(m_core->wait_ready());
    m_link = quorix_core::testing::link_to_started_core(
        m_data, m_tmp.path() / "resources", m_env,
        [](std::string_view, quorix_core::OrderedJson const&) -> tl::expected<void, std::string> { return {}; });
  }
  void configure(Json provider) { ASSERT_EQ(m_core->call("POST", "/test/chatgpt", provider).status, 200); }
  // The status is ignored because the login's own result shows the outcome. Called from on_open,
  // this arrives before the login sends its wait, so the core has to keep the outcome until then.
  void come_back(Json const& callback) { m_core->call("POST", "/test/chatgpt/callback", callback); }
  // The control paths the core received below /quorix/v1/auth, in order.
  std::vector<std::string> auth_requests() {
    std::vector<std::string> out;
    for (auto const& r : m_core->call("GET", "/test/requests").json_body) {
      std::string const path = r["path"].get<std::string>();
      // "/quorix/v1" is 10 characters, so "/quorix/v1/auth/chatgpt" is listed as "/auth/chatgpt".
      // The prefix test also drops the fixture's /test calls, so back() is the last command
      // request.
      if (path.starts_with("/quorix/v1/auth")) out.push_back(r["method"].get<std::string>() + " " + path.substr(10));
    }
    return out;
  }

  // Members are destroyed in reverse order: the link goes before the core process, and the core
  // before the directory it was started on. Keep that order when adding fields.
  TempDir m_tmp;
  std::filesystem::path m_data;
  platform::FakeEnvironment m_env;
  std::unique_ptr<Core> m_core;
  std::shared_ptr<quorix_core::CoreLinkState> m_link;
  FakeBrowser m_browser;
};

// The first model lacks context_length and carries an unknown "extra" key; the second has an empty
// name, no efforts and is not listed. Tests that need another provider change a copy.
Json const kProvider{{"authorize_url", "https://auth.example.test/oauth/authorize?client_id=q"},
                     {"account", {{"email", "ada@example.test"}, {"plan_type", "plus"}, {"expires_at", 1900000000}}},
                     {"models", Json::array({{{"id", "gpt-x"},
                                              {"display_name", "GPT X"},
                                              {"vision", true},
                                              {"reasoning_efforts", {"low", "high"}},
                                              {"listed", true},
                                              {"extra", 1}},
                                             {{"id", "hidden"},
                                              {"display_name", ""},
                                              {"context_length", 128000},
                                              {"vision", false},
                                              {"reasoning_efforts", Json::array()},
                                              {"listed", false}}})}};

TEST_F(SignInTest, SignInThroughTheBrowserThenModelsThenSignOut) {
  start();
  EXPECT_EQ(chatgpt_status(m_link.get())->dump(),
            R"({"connected":false,"email":null,"plan_type":null,"expires_at":null})");
  EXPECT_EQ(chatgpt_models(m_link.get()).error(), "No ChatGPT subscription is connected.");
  // This core has no provider until one is configured.
  EXPECT_EQ(chatgpt_login(m_link.get(), m_browser).error(), "ChatGPT sign-in is not available on this system.");
  EXPECT_TRUE(m_browser.opened.empty());

  configure(kProvider);
  m_browser.on_open = [&](std::string const& url) -> tl::expected<void, std::string> {
    come_back({{"state", state_of(url)}, {"code", "c-1"}});
    return {};
  };
  auto const status = chatgpt_login(m_link.get(), m_browser);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(),
            R"({"connected":true,"email":"ada@example.test","plan_type":"plus","expires_at":1900000000})");
  ASSERT_EQ(m_browser.opened.size(), 1u);
  EXPECT_TRUE(m_browser.opened[0].starts_with("https://auth.example.test/oauth/authorize?client_id=q&state="));

  auto const models = chatgpt_models(m_link.get());
  ASSERT_TRUE(models) << models.error();
  // Comparing the dump checks key order as well as values. The missing context_length comes out as
  // null, "extra" is gone, and the unlisted model stays in the list.
  EXPECT_EQ(
      models->dump(),
      R"([{"id":"gpt-x","display_name":"GPT X","context_length":null,"vision":true,"reasoning_efforts":["low","high"],"listed":true},)"
      R"({"id":"hidden","display_name":"","context_length":128000,"vision":false,"reasoning_efforts":[],"listed":false}])");
  EXPECT_EQ(chatgpt_logout(m_link.get())->dump(),
            R"({"connected":false,"email":null,"plan_type":null,"expires_at":null})");
  // No status request follows the wait: the record the login returns comes from the wait's own
  // answer. The login refused for lack of a provider sends neither a wait nor a cancel.
  EXPECT_EQ(auth_requests(),
            (std::vector<std::string>{"GET /auth/chatgpt", "GET /auth/chatgpt/models", "POST /auth/chatgpt/login",
                                      "POST /auth/chatgpt/login", "POST /auth/chatgpt/login/wait",
                                      "GET /auth/chatgpt/models", "POST /auth/chatgpt/logout"}));
}

TEST_F(SignInTest, EveryWayASignInFailsReachesTheFrontEndAsTheCoreSaysIt) {
  start();
  struct Case {
    std::string_view name;
    std::function<tl::expected<void, std::string>(std::string const&)> browser;
    std::string error;
    std::string_view kind_words;  // what the front end sorts the failure by
  };
  // The cases share one core, so they also show that a failed sign-in does not block the next one.
  std::vector<Case> const cases{
      {"state mismatch",
       [&](std::string const&) {
         come_back({{"state", "forged"}, {"code", "c"}});
         return tl::expected<void, std::string>{};
       },
       "the sign-in state did not match", "state did not match"},
      {"provider refused",
       [&](std::string const& url) {
         come_back({{"state", state_of(url)}, {"error", "access_denied"}});
         return tl::expected<void, std::string>{};
       },
       "the provider refused the sign-in: access_denied", "access_denied"},
      {"no code",
       [&](std::string const& url) {
         come_back({{"state", state_of(url)}});
         return tl::expected<void, std::string>{};
       },
       "the sign-in callback carried no authorization code", "carried no authorization code"},
      {"browser never comes back", [](std::string const&) { return tl::expected<void, std::string>{}; },
       "timed out waiting for the browser", "timed out waiting for the browser"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Json provider = kProvider;
    // Shortens the core's wait to 300 ms so that the case without a callback times out soon. In
    // the other cases the callback is delivered before the wait is sent.
    provider["wait_ms"] = 300;
    configure(provider);
    m_browser.on_open = c.browser;
    auto const r = chatgpt_login(m_link.get(), m_browser);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_NE(r.error().find(c.kind_words), std::string::npos);
    EXPECT_FALSE(chatgpt_status(m_link.get())->at("connected").get<bool>());
  }
}

TEST_F(SignInTest, ABrowserThatCannotOpenCancelsTheSignInFirst) {
  start();
  configure(kProvider);
  // By the time the opener fails, the core has already begun a sign-in, which the login has to
  // cancel before it returns this text behind its own prefix.
  m_browser.on_open = [](std::string const&) {
    return tl::expected<void, std::string>(tl::unexpect, "no handler for https");
  };
  EXPECT_EQ(chatgpt_login(m_link.get(), m_browser).error(),
            "cannot open the browser for sign-in: no handler for https");
  // An address that is not a web address is not opened at all, and the sign-in is cancelled too.
  Json provider = kProvider;
  provider["authorize_url"] = "file:///etc/passwd";
  configure(provider);
  // Back to an opener that succeeds, so the error below can come from the address check but not
  // from a failing handler.
  m_browser.on_open = nullptr;
  EXPECT_EQ(chatgpt_login(m_link.get(), m_browser).error(),
            "cannot open the browser for sign-in: the sign-in address is not an https address");
  EXPECT_EQ(m_browser.opened.size(), 1u);
  EXPECT_EQ(auth_requests(), (std::vector<std::string>{"POST /auth/chatgpt/login", "POST /auth/chatgpt/login/cancel",
                                                       "POST /auth/chatgpt/login", "POST /auth/chatgpt/login/cancel"}));
}

TEST_F(SignInTest, CancelReachesTheCoreWhileTheSignInHoldsTheLock) {
  start();
  configure(kProvider);
  // With on_open empty the login blocks in its wait, so it needs its own thread. The future joins
  // in its destructor, so the thread ends before the fixture is destroyed even if an ASSERT leaves
  // the test early.
  auto login = std::async(std::launch::async, [&] { return chatgpt_login(m_link.get(), m_browser); });
  // A cancel sent before the login has reached its wait would exercise an earlier step, so the
  // test polls until the wait is the last request received.
  ASSERT_TRUE(core_contract::eventually([&] {
    auto const r = auth_requests();
    return !r.empty() && r.back() == "POST /auth/chatgpt/login/wait";
  }));
  ASSERT_TRUE(chatgpt_cancel_login(m_link.get()));
  auto const r = login.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in cancelled");
}

// The sign-in waits on the user for as long as the user takes; the server-control lock is not
// held meanwhile, so the commands that take it are answered at once.
TEST_F(SignInTest, APendingSignInHoldsNoLockWhileItWaitsForTheUser) {
  start();
  configure(kProvider);
  auto login = std::async(std::launch::async, [&] { return chatgpt_login(m_link.get(), m_browser); });
  ASSERT_TRUE(core_contract::eventually([&] {
    auto const r = auth_requests();
    return !r.empty() && r.back() == "POST /auth/chatgpt/login/wait";
  }));
  // Both commands get their own thread, so one stuck on the lock shows up as an expired wait_for
  // and not as a hung test.
  auto status = std::async(std::launch::async, [&] { return chatgpt_status(m_link.get()); });
  auto models = std::async(std::launch::async, [&] { return chatgpt_models(m_link.get()); });
  // Far longer than an answer takes, far shorter than a sign-in may wait; a status that waits for
  // the sign-in would only come after the cancel below.
  bool const answered = status.wait_for(60s) == std::future_status::ready;
  bool const listed = models.wait_for(60s) == std::future_status::ready;
  // Comes before the two flags are checked: if a command is stuck behind the login, ending the
  // login frees it and the get() calls below can return.
  ASSERT_TRUE(chatgpt_cancel_login(m_link.get()));
  EXPECT_TRUE(answered) << "chatgpt_status waited for the pending sign-in";
  EXPECT_TRUE(listed) << "chatgpt_models waited for the pending sign-in";
  auto const s = status.get();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["connected"], false) << "not signed in while the sign-in waits";
  (void)models.get();
  EXPECT_FALSE(login.get());
}

TEST_F(SignInTest, AnswersOfOtherShapes) {
  // The first status route has "times" 1, so it answers one request and the next falls to the
  // second route. The order of the two status calls below depends on this.
  Json routes = Json::array({
      {{"method", "GET"}, {"path", "/auth/chatgpt"}, {"body", R"([true,"ada@example.test",null,5])"}, {"times", 1}},
      {{"method", "GET"}, {"path", "/auth/chatgpt"}, {"body", R"({"connected":"yes"})"}},
      {{"method", "GET"}, {"path", "/auth/chatgpt/models"}, {"body", R"([{"id":"m"}])"}},
      {{"method", "POST"}, {"path", "/auth/chatgpt/login"}, {"body", R"({"authorize_url":5})"}},
      {{"method", "POST"},
       {"path", "/auth/chatgpt/logout"},
       {"status", 500},
       {"body", R"({"error":{"code":"AUTH_STORE","message":"cannot write the session"}})"}},
  });
  start(Json{{"routes", routes}}.dump());
  EXPECT_EQ(chatgpt_status(m_link.get())->dump(),
            R"({"connected":true,"email":"ada@example.test","plan_type":null,"expires_at":5})");
  EXPECT_EQ(chatgpt_status(m_link.get()).error(),
            "unexpected answer from the core: invalid type: string \"yes\", expected a boolean");
  // The body is a bare array without a "models" key; the missing list is read as null, hence the
  // wording of the error.
  EXPECT_EQ(chatgpt_models(m_link.get()).error(),
            "unexpected answer from the core: invalid type: null, expected a sequence");
  // authorize_url is the number 5, so there is no address to open. Unlike a failed open, this ends
  // without a cancel, as the count below confirms.
  EXPECT_EQ(chatgpt_login(m_link.get(), m_browser).error(), "the core did not say where to sign in");
  EXPECT_TRUE(m_browser.opened.empty());
  EXPECT_EQ(chatgpt_logout(m_link.get()).error(), "cannot write the session");
  auto const sent = auth_requests();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /auth/chatgpt/login/cancel"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /auth/chatgpt/logout"), 1);
}

TEST_F(SignInTest, AnswersThatGiveAKeyTwiceAreUnreadableAndKeepTheAttachment) {
  // The bodies are given as text because a parsed Json object holds one value per key and would
  // lose the duplicate before it was sent.
  Json routes = Json::array({
      {{"method", "GET"}, {"path", "/auth/chatgpt"}, {"body", R"({"connected":false,"connected":true})"}},
      {{"method", "GET"},
       {"path", "/auth/chatgpt/models"},
       {"body",
        R"({"models":[{"id":"a","display_name":"","vision":false,"reasoning_efforts":[],"listed":true,"id":"b"}]})"}},
      {{"method", "POST"}, {"path", "/auth/chatgpt/logout"}, {"body", R"([true,null,null,{"a":1,"a":2}])"}},
  });
  start(Json{{"routes", routes}}.dump());
  auto status = chatgpt_status(m_link.get());
  ASSERT_FALSE(status) << status->dump();
  // The column counts from 1 and points at the opening quote of the repeated key:
  // {"connected":false, takes 19 characters, so the second key starts at column 20.
  EXPECT_EQ(status.error(), "unexpected answer from the core: duplicate key \"connected\" at line 1 column 20");
  auto models = chatgpt_models(m_link.get());
  ASSERT_FALSE(models) << models->dump();
  EXPECT_EQ(models.error(), "unexpected answer from the core: duplicate key \"id\" at line 1 column 92");
  auto logout = chatgpt_logout(m_link.get());
  ASSERT_FALSE(logout) << logout->dump();
  // The duplicate sits inside the fourth value, where a number or null belongs, and is reported
  // ahead of the wrong type. Nested objects are therefore checked for duplicates too.
  EXPECT_EQ(logout.error(), "unexpected answer from the core: duplicate key \"a\" at line 1 column 24");
  // An unreadable answer says nothing about whether the core answers: the attachment stays and
  // no read is sent again.
  auto const sent = auth_requests();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /auth/chatgpt"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /auth/chatgpt/models"), 1);
  EXPECT_EQ(m_link->supervisor().last_generation.load(), 1u);
}

TEST_F(SignInTest, NothingIsSentWhileTheLinkIsOff) {
  start();
  // Switches off the link but not the core, so auth_requests() can still ask the core, and an
  // empty list proves that nothing was sent. A null link gives the same text as an inactive one.
  m_link->link_active = false;
  std::string const off = "The Quorix Chat core owns the ChatGPT session but is not running.";
  EXPECT_EQ(chatgpt_status(m_link.get()).error(), off);
  EXPECT_EQ(chatgpt_login(m_link.get(), m_browser).error(), off);
  EXPECT_EQ(chatgpt_cancel_login(m_link.get()).error(), off);
  EXPECT_EQ(chatgpt_logout(nullptr).error(), off);
  EXPECT_EQ(chatgpt_models(nullptr).error(), off);
  EXPECT_TRUE(auth_requests().empty());
}

}  // namespace
}  // namespace qc::sign_in

/*
 * Hands parsed JSON straight to the reading functions and plain strings to the address check, with
 * no core process, link or browser. The readers are driven by tables: an answer is parsed, read
 * and dumped again, and the text must match exactly, so key order and explicit nulls count as well
 * as values. A row with an empty expected text must be refused with the prefix for unreadable
 * answers. The tests share no state and can run in any order.
 */
#include "core/sign_in/sign_in.h"

#include <gtest/gtest.h>

namespace qc::sign_in {
namespace {

TEST(ChatGptStatusReadTest, ObjectAndArrayForms) {
  struct Case {
    std::string_view answer;
    std::string_view written;  // empty: unreadable
  };
  // An object needs just "connected"; its other keys may be absent or null. An array needs exactly
  // four values, so lengths 3 and 5 fail. expires_at must fit a signed 64-bit integer: -1 passes,
  // 9223372036854775808 is one above the maximum, and 1.5 is not an integer.
  Case const cases[] = {
      {R"({"connected":true})", R"({"connected":true,"email":null,"plan_type":null,"expires_at":null})"},
      {R"({"connected":true,"email":" a@b ","plan_type":"plus","expires_at":-1,"other":1})",
       R"({"connected":true,"email":" a@b ","plan_type":"plus","expires_at":-1})"},
      {R"([true,"a@b",null,1700000000])",
       R"({"connected":true,"email":"a@b","plan_type":null,"expires_at":1700000000})"},
      {R"({"connected":false,"email":null})", R"({"connected":false,"email":null,"plan_type":null,"expires_at":null})"},
      {R"({"connected":"yes"})", ""},
      {R"({"email":"a@b"})", ""},
      {R"([true,"a@b",null])", ""},
      {R"([true,"a@b",null,1,2])", ""},
      {R"({"connected":true,"expires_at":1.5})", ""},
      {R"({"connected":true,"expires_at":9223372036854775808})", ""},
      {R"({"connected":true,"email":5})", ""},
      {"null", ""},
      {R"("connected")", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto const r = read_chatgpt_status(Json::parse(c.answer));
    if (c.written.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("unexpected answer from the core: ")) << r.error();
      // The prefix alone is not enough; a description has to follow it.
      EXPECT_GT(r.error().size(), std::string_view("unexpected answer from the core: ").size());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.written);
    }
  }
  // An error text passes unchanged.
  auto const passed = read_chatgpt_status(tl::make_unexpected(std::string("The Quorix Chat core did not answer.")));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), "The Quorix Chat core did not answer.");
  EXPECT_EQ(read_chatgpt_status(Json::parse(R"({"connected":"yes"})")).error(),
            "unexpected answer from the core: invalid type: string \"yes\", expected a boolean");
}

TEST(SubscriptionModelsReadTest, TheWholeListOrNothing) {
  std::string const model =
      R"({"id":"m","display_name":"","vision":true,"reasoning_efforts":["low","none"],"listed":false,"x":1})";
  struct Case {
    std::string answer;
    std::string written;  // empty: unreadable
  };
  // Equal elements are both kept. context_length may be missing, but -1 and 1.0 are refused. A
  // missing "listed" or an effort that is not a string turns the answer into an error, not into a
  // shorter list.
  Case const cases[] = {
      {R"({"models":[]})", "[]"},
      {R"({"models":[)" + model + "," + model + "]}",
       R"([{"id":"m","display_name":"","context_length":null,"vision":true,"reasoning_efforts":["low","none"],"listed":false},)"
       R"({"id":"m","display_name":"","context_length":null,"vision":true,"reasoning_efforts":["low","none"],"listed":false}])"},
      {R"({"models":[["a","A",8192,false,[],true]]})",
       R"([{"id":"a","display_name":"A","context_length":8192,"vision":false,"reasoning_efforts":[],"listed":true}])"},
      {"[" + model + "]", ""},
      {R"({"models":null})", ""},
      {"{}", ""},
      {R"({"models":[{"id":"m","display_name":"M","vision":true,"reasoning_efforts":[]}]})", ""},
      {R"({"models":[{"id":"m","display_name":"M","context_length":-1,"vision":true,"reasoning_efforts":[],"listed":true}]})",
       ""},
      {R"({"models":[{"id":"m","display_name":"M","context_length":1.0,"vision":true,"reasoning_efforts":[],"listed":true}]})",
       ""},
      {R"({"models":[{"id":"m","display_name":"M","vision":true,"reasoning_efforts":[1],"listed":true}]})", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto const r = read_subscription_models(Json::parse(c.answer));
    if (c.written.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("unexpected answer from the core: ")) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.written);
    }
  }
}

TEST(SignInUrlTest, OnlyWebAddressesAreOpened) {
  // Scheme and host match in either case, and a port or path may be absent.
  for (std::string_view url :
       {"https://auth.example.com/oauth/authorize?state=x", "HTTPS://a.b", "http://localhost:1455/cb",
        "http://127.0.0.1/x", "http://[::1]:80/", "http://LOCALHOST"})
    EXPECT_TRUE(is_openable_sign_in_url(url)) << url;
  for (std::string_view url : {"", "https://", "http://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                               "http://localhost.evil.com/", "http://127.0.0.1@evil.com/", "x-handler://run",
                               "https://a.b/ c", "-https://a.b", "http://[::1]evil/"})
    EXPECT_FALSE(is_openable_sign_in_url(url)) << url;
}

}  // namespace
}  // namespace qc::sign_in

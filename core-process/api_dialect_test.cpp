/*
 * Checks the dialect rules from the client's side: which dialect and upstream path an endpoint
 * gets, and what exact JSON comes back. Errors are tried both built from a status and converted
 * from an upstream body, including bodies that are not JSON. The last test rewrites the model id
 * in whole answers and in single stream events.
 */
#include "core-process/api_dialect.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

using ojson = nlohmann::ordered_json;

TEST(ApiDialectTest, RoutesBelongToTheirDialect) {
  EXPECT_EQ(dialect_of("messages"), Dialect::Anthropic);
  EXPECT_EQ(dialect_of("messages/count_tokens"), Dialect::Anthropic);
  // A shared prefix without the slash does not count, and unknown or empty names fall to OpenAI.
  for (auto const* e : {"chat/completions", "responses", "models", "messagesx", "", "other"})
    EXPECT_EQ(dialect_of(e), Dialect::OpenAi) << e;
  auto const r = forwarded_route("responses");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->upstream_path, "/v1/responses");
  EXPECT_TRUE(r->streams);
  EXPECT_FALSE(forwarded_route("messages/count_tokens")->streams);
  // "models" has a dialect but no entry in the table. Endpoints are named without the version
  // prefix, so "v1/chat/completions" finds nothing.
  EXPECT_FALSE(forwarded_route("models"));
  EXPECT_FALSE(forwarded_route("v1/chat/completions"));
}

TEST(ApiDialectTest, ErrorsHaveTheShapeTheirClientsRead) {
  struct Case {
    Dialect dialect;
    int status;
    char const* expected;
  };
  // Bodies are compared as text, which fixes the key order too. 413 has a type of its own only in
  // Anthropic's dialect, and the code "c" appears only in OpenAI's.
  Case const cases[] = {
      {Dialect::Anthropic, 401, R"({"type":"error","error":{"type":"authentication_error","message":"m"}})"},
      {Dialect::Anthropic, 404, R"({"type":"error","error":{"type":"not_found_error","message":"m"}})"},
      {Dialect::Anthropic, 413, R"({"type":"error","error":{"type":"request_too_large","message":"m"}})"},
      {Dialect::Anthropic, 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"m"}})"},
      {Dialect::Anthropic, 502, R"({"type":"error","error":{"type":"api_error","message":"m"}})"},
      {Dialect::OpenAi, 401, R"({"error":{"message":"m","type":"authentication_error","param":null,"code":"c"}})"},
      {Dialect::OpenAi, 413, R"({"error":{"message":"m","type":"invalid_request_error","param":null,"code":"c"}})"},
      {Dialect::OpenAi, 504, R"({"error":{"message":"m","type":"server_error","param":null,"code":"c"}})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_body(c.dialect, c.status, "c", "m").dump(), c.expected);
  }
}

TEST(ApiDialectTest, UpstreamErrorsAreKeptOrPutIntoTheDialect) {
  // llama-server's own error shape is OpenAI's: kept as it stands on OpenAI routes.
  std::string const llama = R"({"error":{"code":400,"message":"too long","type":"invalid_request_error"}})";
  // The numeric code does not matter here: an object under "error" without a top-level "type" is
  // enough to keep the body byte for byte.
  EXPECT_EQ(upstream_error_in_dialect(Dialect::OpenAi, 400, llama), llama);
  auto const anthropic = ojson::parse(upstream_error_in_dialect(Dialect::Anthropic, 400, llama));
  EXPECT_EQ(anthropic,
            ojson::parse(R"({"type":"error","error":{"type":"invalid_request_error","message":"too long"}})"));
  std::string const shaped = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  EXPECT_EQ(upstream_error_in_dialect(Dialect::Anthropic, 529, shaped), shaped);
  // An engine without the route answers a bare 404: never passed on as it is.
  auto const bare = ojson::parse(upstream_error_in_dialect(Dialect::Anthropic, 404, "File Not Found"));
  EXPECT_EQ(bare["error"]["type"], "not_found_error");
  EXPECT_EQ(bare["error"]["message"], "The model server does not serve this route.");
  // Not JSON either, but 500 is not among the statuses that get the missing-route text (404, 405,
  // 501), so the message names the status.
  auto const text = ojson::parse(upstream_error_in_dialect(Dialect::OpenAi, 500, "<html>oops</html>"));
  EXPECT_EQ(text["error"]["message"], "The model server answered 500.");
  EXPECT_EQ(text["error"]["type"], "server_error");
}

TEST(ApiDialectTest, AnswersGetTheRequestedModel) {
  struct Case {
    char const* answer;
    bool changed;
    char const* expected;
  };
  // The first three replace the id at the top level, in "message" and in "response". The last
  // three stay as they are: the id already matches, "model" is a value and not a key, and an array
  // is no object.
  Case const cases[] = {
      {R"({"id":"x","model":"/home/u/models/m.gguf","object":"chat.completion"})", true,
       R"({"id":"x","model":"m","object":"chat.completion"})"},
      {R"({"type":"message_start","message":{"model":"/p/m.gguf","id":"a"}})", true,
       R"({"type":"message_start","message":{"model":"m","id":"a"}})"},
      {R"({"type":"response.completed","response":{"id":"r","model":"/p"}})", true,
       R"({"type":"response.completed","response":{"id":"r","model":"m"}})"},
      {R"({"model":"m","choices":[]})", false, R"({"model":"m","choices":[]})"},
      {R"({"type":"content_block_delta","delta":{"text":"model"}})", false,
       R"({"type":"content_block_delta","delta":{"text":"model"}})"},
      {R"([1,2])", false, R"([1,2])"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto j = ojson::parse(c.answer);
    EXPECT_EQ(put_requested_model(j, "m"), c.changed);
    EXPECT_EQ(j.dump(), c.expected);
  }
}

}  // namespace
}  // namespace qc::core_process

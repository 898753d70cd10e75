/*
 * Exercises the script parser, its helpers and the command line parser by calling them directly,
 * without starting a server or opening a socket. Results arrive as expected values, so a refusal
 * is tested as a false result, and the ASSERT_TRUE checks stop a test before it would read a
 * missing value.
 */
#include "testing/model-server/script.h"
#include "testing/model-server/server.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qc::model_server {
namespace {

TEST(ScriptTest, RepliesAreCutBeforeSpaces) {
  EXPECT_EQ(split_reply("Hello from here"), (std::vector<std::string>{"Hello", " from", " here"}));
  // A leading space belongs to the first piece and must not produce an empty piece before it.
  EXPECT_EQ(split_reply(" a"), (std::vector<std::string>{" a"}));
  EXPECT_TRUE(split_reply("").empty());
}

TEST(ScriptTest, HexChunksKeepSplitCharacters) {
  // Two of the euro sign's three bytes are not valid UTF-8 alone, yet have to come through
  // unchanged.
  EXPECT_EQ(hex_bytes("e282"), std::string("\xe2\x82"));
  EXPECT_EQ(hex_bytes("AC"), std::string("\xac"));
  // Refused for its odd length; the next one has an even length but no hex digits.
  EXPECT_FALSE(hex_bytes("abc"));
  EXPECT_FALSE(hex_bytes("zz"));
}

TEST(ScriptTest, ReadsRulesAndRefusesWrongTypes) {
  auto s = parse_script(R"({"reply": "x", "token_delay_ms": 5, "responses": [
      {"path": "/v1/chat/completions", "status": 500, "body": {"e": 1}, "times": 1},
      {"raw_chunks_hex": ["41", "42"], "reset_after_chunks": 1, "close_after_chunks": 2, "headers_delay_ms": 7}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->reply, "x");
  ASSERT_EQ(s->responses.size(), 2u);
  // The object is compared in its serialized form, without the space the script has after the
  // colon.
  EXPECT_EQ(s->responses[0].body, R"({"e":1})");
  EXPECT_EQ(s->responses[1].raw_chunks, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s->responses[1].reset_after_chunks, 1);
  EXPECT_EQ(s->responses[1].close_after_chunks, 2);
  EXPECT_EQ(s->responses[1].headers_delay_ms, 7);
  // A rule that leaves these members out keeps them switched off.
  EXPECT_EQ(s->responses[0].close_after_chunks, -1);
  EXPECT_EQ(s->responses[0].headers_delay_ms, 0);
  EXPECT_FALSE(parse_script(R"({"token_delay_ms": "5"})"));
  // One bad chunk inside a rule refuses the whole script.
  EXPECT_FALSE(parse_script(R"({"responses": [{"raw_chunks_hex": ["4"]}]})"));
  EXPECT_FALSE(parse_script("[]"));
}

TEST(ScriptTest, EmbeddingsAreStableUnitVectors) {
  auto const a = embedding_for("hello", 8);
  EXPECT_EQ(a, embedding_for("hello", 8));
  // The texts differ in their last letter alone.
  EXPECT_NE(a, embedding_for("hellp", 8));
  double norm = 0;
  for (double x : a) norm += x * x;
  // The tolerance allows for rounding in the square root and the divisions.
  EXPECT_NEAR(norm, 1.0, 1e-9);
}

TEST(OptionsTest, TakesLlamaServerFlagsAndIgnoresTheRest) {
  // "--n-gpu-layers" and its "99" match no branch of the parser and are passed over as two
  // separate words.
  std::vector<std::string> const args{"-m",          "/m.gguf",        "--host", "127.0.0.1",   "--port",
                                      "9000",        "--api-key",      "k",      "-c",          "2048",
                                      "--embedding", "--n-gpu-layers", "99",     "--flash-attn"};
  auto o = parse_options(args);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->model_path, "/m.gguf");
  EXPECT_EQ(o->port, 9000);
  EXPECT_EQ(o->api_key, "k");
  EXPECT_EQ(o->ctx_size, 2048u);
  EXPECT_TRUE(o->embedding);
  EXPECT_FALSE(parse_options(std::vector<std::string>{"--port", "1"}));
  EXPECT_FALSE(parse_options(std::vector<std::string>{"-m", "/m", "--port", "99999"}));
  // Accepted without -m, unlike the port-only arguments above.
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--version"})->version);
  EXPECT_FALSE(parse_options(std::vector<std::string>{"-m", "/m", "--api-key-file", "/no/such/file"}));
}

}  // namespace
}  // namespace qc::model_server

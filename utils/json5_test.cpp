#include "utils/json5.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qc::utils {
namespace {

TEST(Json5Test, ReadsTheRelaxations) {
  auto doc = parse_json5(R"(// a comment
{
  /* block */ unquoted: 'single',
  "b": [1, 2, 3,],
  hex: 0x1F, neg: -0x10, lead: .5, trail: 5., plus: +1,
  inf: Infinity,
  esc: 'a\'b\x41\u00e9\
c',
  $dollar_: null,
  dup: 1, dup: 2,
}
)");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["unquoted"], "single");
  EXPECT_EQ((*doc)["b"], nlohmann::json::array({1, 2, 3}));
  EXPECT_EQ((*doc)["hex"], 31);
  EXPECT_EQ((*doc)["neg"], -16);
  EXPECT_DOUBLE_EQ((*doc)["lead"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ((*doc)["trail"].get<double>(), 5.0);
  EXPECT_EQ((*doc)["plus"], 1);
  EXPECT_TRUE(std::isinf((*doc)["inf"].get<double>()));
  EXPECT_EQ((*doc)["esc"],
            "a'bA\xC3\xA9"
            "c");
  EXPECT_TRUE((*doc)["$dollar_"].is_null());
  EXPECT_EQ((*doc)["dup"], 2);
  // Members come out sorted.
  EXPECT_EQ(doc->begin().key(), "$dollar_");
}

TEST(Json5Test, ErrorsGivePlaceNotText) {
  struct Case {
    char const* text;
    char const* message;
  };
  Case const cases[] = {
      {"{\"secret-key-123\": }", "unexpected character at line 1 column 20"},
      {"{\n  a: 1\n  b: 2\n}", "expected ',' or '}' at line 3 column 3"},
      {"[1, 2", "unterminated array at line 1 column 6"},
      {"'abc", "unterminated string at line 1 column 5"},
      {"/* open", "unterminated comment at line 1 column 1"},
      {"{} x", "unexpected character after the value at line 1 column 4"},
      {"01", "invalid number at line 1 column 3"},
      {"", "unexpected end of input at line 1 column 1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_json5(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.message);
    EXPECT_EQ(doc.error().message.find("secret"), std::string::npos);
  }
}

TEST(Json5Test, NestingIsBounded) {
  std::string deep(100000, '[');
  auto doc = parse_json5(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().description, "nesting too deep");
  Json5Options options;
  options.max_depth = 2;
  EXPECT_TRUE(parse_json5("[[1]]", options));
  EXPECT_FALSE(parse_json5("[[[1]]]", options));
}

TEST(Json5Test, RefusesInvalidUtf8InStrings) {
  EXPECT_FALSE(parse_json5("\"\xff\""));
  EXPECT_TRUE(parse_json5("\"\xEF\xBF\xBD\""));  // an encoded U+FFFD is fine
}

}  // namespace
}  // namespace qc::utils

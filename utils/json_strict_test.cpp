/*
 * Feeds literal JSON texts to the strict reader and checks either the document it builds or the
 * error it returns. Accepted documents are compared through dump(), which shows member order and
 * number kinds in one string; refused ones through kind, byte offset and message. The integer
 * tests go one step further and pass parsed values to json_integer and the field helpers, so a
 * number must first get through the reader before its type is judged. Tables of cases run in
 * loops, with SCOPED_TRACE naming the failing row. ASSERT guards a result before it is
 * dereferenced, and the tests share no state.
 */
#include "utils/json_strict.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::utils {
namespace {

TEST(JsonStrictTest, ReadsValidDocumentsInDocumentOrder) {
  auto doc = parse_json_ordered(R"({"b": 1, "a": [true, null, "x", -2, 1.5], "c": {}})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"b":1,"a":[true,null,"x",-2,1.5],"c":{}})");
  auto sorted = parse_json_sorted(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(sorted) << sorted.error().message;
  EXPECT_EQ(sorted->dump(), R"({"a":2,"b":1})");
}

TEST(JsonStrictTest, ReadsScalarsAtTopLevel) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view dumped;
  };
  // With no container open, the value is written straight to the root. The two integers are the
  // limits of uint64 and int64, so both must survive without turning into doubles, while 1e2 is a
  // float and dumps as 100.0.
  Case const cases[] = {
      {"string", R"( "a\u00e9" )", "\"a\xC3\xA9\""},
      {"unsigned", "18446744073709551615", "18446744073709551615"},
      {"negative", "-9223372036854775808", "-9223372036854775808"},
      {"null", "null", "null"},
      {"float", "1e2", "100.0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_json_ordered(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->dump(), c.dumped);
  }
}

// Each refusal names what is wrong and where; columns count code points.
TEST(JsonStrictTest, RefusalsCarryKindOffsetAndReadableText) {
  struct Case {
    std::string_view name;
    std::string text;
    JsonErrorKind kind;
    std::size_t offset;
    std::string_view message;
  };
  Case const cases[] = {
      {"duplicate key", R"({"x":1,"x":2})", JsonErrorKind::DuplicateKey, 7, "duplicate key \"x\" at line 1 column 8"},
      {"duplicate key in nested object on a later line", "{\"a\": {\n  \"k\\\"\": 1,\n  \"k\\\"\": 2}}",
       JsonErrorKind::DuplicateKey, 22, "duplicate key \"k\\\"\" at line 3 column 3"},
      {"duplicate key after escaped backslash", R"({"a\\":1, "a\\":2})", JsonErrorKind::DuplicateKey, 10,
       R"(duplicate key "a\\" at line 1 column 11)"},
      {"columns count code points", "{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", JsonErrorKind::DuplicateKey, 8,
       "duplicate key \"\xC3\xA9\" at line 1 column 8"},
      {"trailing characters", "{} x", JsonErrorKind::TrailingCharacters, 3, "trailing characters at line 1 column 4"},
      {"second value", "[1] [2]", JsonErrorKind::TrailingCharacters, 4, "trailing characters at line 1 column 5"},
      {"byte order mark", "\xEF\xBB\xBF{}", JsonErrorKind::ByteOrderMark, 0,
       "unexpected byte order mark at line 1 column 1"},
      {"empty input", "", JsonErrorKind::Syntax, 0, ""},
      {"bad literal", "[tru]", JsonErrorKind::Syntax, 4, ""},
      {"unterminated object", "{\"a\":1", JsonErrorKind::Syntax, 6, ""},
      {"invalid UTF-8 in a string", "\"\xC0\xAF\"", JsonErrorKind::Syntax, 1, ""},
      {"comment", "{} // no", JsonErrorKind::TrailingCharacters, 3, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_json_ordered(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, c.kind) << doc.error().message;
    EXPECT_EQ(doc.error().offset, c.offset) << doc.error().message;
    // An empty message leaves only kind and offset pinned. The wording of Syntax errors comes from
    // nlohmann, so a test of it would depend on that library's text.
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().message, c.message);
    }
    // The text never carries nlohmann's internal exception prefix.
    EXPECT_EQ(doc.error().message.find("json.exception"), std::string::npos) << doc.error().message;
    EXPECT_FALSE(doc.error().description.empty());
  }
}

TEST(JsonStrictTest, SortedReaderRefusesDuplicatesToo) {
  auto doc = parse_json_sorted(R"({"b":1,"a":2,"b":3})");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, JsonErrorKind::DuplicateKey);
  // The second "b" opens at byte 13, after the 13 bytes {"b":1,"a":2, that precede it.
  EXPECT_EQ(doc.error().offset, 13u);
}

// A key is checked only against the innermost open object, so siblings and nested objects may
// reuse it.
TEST(JsonStrictTest, SameKeyInDifferentObjectsIsNoDuplicate) {
  auto doc = parse_json_ordered(R"([{"a":1},{"a":2},{"b":{"a":3}}])");
  ASSERT_TRUE(doc) << doc.error().message;
}

TEST(JsonStrictTest, OptionsRelaxEachRule) {
  JsonReadOptions keep_last;
  keep_last.duplicate_keys = JsonDuplicateKeys::KeepLast;
  auto dup = parse_json_ordered(R"({"x":1,"y":0,"x":2})", keep_last);
  ASSERT_TRUE(dup) << dup.error().message;
  // The repeated x finds its existing slot and overwrites the value there, which is why it stays
  // ahead of y.
  EXPECT_EQ(dup->dump(), R"({"x":2,"y":0})");

  JsonReadOptions skip_bom;
  skip_bom.byte_order_mark = JsonByteOrderMark::Skip;
  auto bom = parse_json_ordered("\xEF\xBB\xBF{\"a\":1}", skip_bom);
  ASSERT_TRUE(bom) << bom.error().message;
  EXPECT_EQ(bom->dump(), R"({"a":1})");
  // Offsets stay offsets into the text as given, mark included.
  auto bad = parse_json_ordered("\xEF\xBB\xBF{\"a\":1,\"a\":2}", skip_bom);
  ASSERT_FALSE(bad);
  // The three bytes of the mark plus offset 7 within the body give 10.
  EXPECT_EQ(bad.error().offset, 10u);
  // Skip covers a single mark; the reader looks for a second one itself, since nlohmann would pass
  // over it.
  auto twice = parse_json_ordered("\xEF\xBB\xBF\xEF\xBB\xBF{}", skip_bom);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, JsonErrorKind::ByteOrderMark);

  JsonReadOptions ignore_trailing;
  ignore_trailing.trailing = JsonTrailing::Ignore;
  // Parsing stops once the closing brace completes the value, so the text after it is never
  // checked as JSON.
  auto first = parse_json_ordered("{\"a\":1} garbage", ignore_trailing);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->dump(), R"({"a":1})");
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrictTest, DepthIsBounded) {
  JsonReadOptions two;
  two.max_depth = 2;
  // Only arrays and objects use up depth; the 1 inside adds none.
  EXPECT_TRUE(parse_json_ordered("[[1]]", two));
  EXPECT_TRUE(parse_json_ordered(R"({"a":[1]})", two));
  auto deep = parse_json_ordered(R"({"a":[{"b":1}]})", two);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonErrorKind::TooDeep);
  EXPECT_EQ(deep.error().offset, 6u);  // the third opening bracket

  // 512 is the default max_depth. One more level is refused at the 513th bracket, which is byte
  // 512.
  EXPECT_TRUE(parse_json_ordered(nested_arrays(512)));
  auto over = parse_json_ordered(nested_arrays(513));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, JsonErrorKind::TooDeep);
  EXPECT_EQ(over.error().offset, 512u);
}

TEST(JsonStrictTest, DepthBombIsAnErrorNotACrash) {
  // Ten million open brackets: far beyond any stack if anything recursed.
  std::string const bomb(10'000'000, '[');
  auto doc = parse_json_sorted(bomb);
  // The brackets are never closed, so a reader that went on to the end would report Syntax.
  // TooDeep shows that it stopped at the bound.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, JsonErrorKind::TooDeep);
  // Objects mix key events with opening events, and the refusal is located by counting both: the
  // 513th brace is event 1025, after 512 braces and 512 keys.
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  auto obj = parse_json_ordered(objects);
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().kind, JsonErrorKind::TooDeep);
}

TEST(JsonStrictIntegerTest, AcceptsIntegersThatFit) {
  auto doc =
      parse_json_ordered(R"({"u8":255,"i8":-128,"u64":18446744073709551615,"i64":-9223372036854775808,"zero":-0})");
  ASSERT_TRUE(doc);
  // Comparing an expected with a plain value is false when it holds an error, so these lines check
  // success and value together.
  EXPECT_EQ(json_integer_field<std::uint8_t>(*doc, "u8"), std::uint8_t{255});
  EXPECT_EQ(json_integer_field<std::int8_t>(*doc, "i8"), std::int8_t{-128});
  EXPECT_EQ(json_integer_field<std::uint64_t>(*doc, "u64"), UINT64_MAX);
  EXPECT_EQ(json_integer_field<std::int64_t>(*doc, "i64"), INT64_MIN);
  // The minus sign makes nlohmann store -0 as a signed integer, so this goes through the signed
  // branch, where 0 is not below zero and fits u32.
  EXPECT_EQ(json_integer_field<std::uint32_t>(*doc, "zero"), 0u);
}

TEST(JsonStrictIntegerTest, RefusesFloatsNegativesAndOutOfRange) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view error;  // for a u16 field
  };
  Case const cases[] = {
      {"whole float", "1.0", "invalid type: floating point `1.0`, expected u16"},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected u16"},
      {"exponent", "1e3", "invalid type: floating point `1000.0`, expected u16"},
      {"negative", "-1", "invalid value: integer `-1`, expected u16"},
      {"too large", "65536", "invalid value: integer `65536`, expected u16"},
      {"beyond 64 bits", "18446744073709551616", ""},
      {"string", "\"5\"", "invalid type: string \"5\", expected u16"},
      {"boolean", "true", "invalid type: boolean `true`, expected u16"},
      {"null", "null", "invalid type: null, expected u16"},
      {"array", "[1]", "invalid type: sequence, expected u16"},
      {"object", "{}", "invalid type: map, expected u16"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_ordered(c.value);
    ASSERT_TRUE(value) << value.error().message;
    auto got = json_integer<std::uint16_t>(*value);
    ASSERT_FALSE(got) << *got;
    // The case without a text is one above the uint64 maximum. The reader accepts it as a double,
    // and json_integer then refuses it as a float.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // This is 2^32, which a bare cast to 32 bits would turn into 0; the range check has to come
  // before the cast.
  auto big = parse_json_ordered("4294967296");
  EXPECT_FALSE(json_integer<std::int32_t>(*big));
  auto low = parse_json_ordered("-2147483649");
  EXPECT_FALSE(json_integer<std::int32_t>(*low));
  auto edge = parse_json_ordered("-2147483648");
  EXPECT_EQ(json_integer<std::int32_t>(*edge), INT32_MIN);
  auto huge = parse_json_ordered("9223372036854775808");  // above i64, read as unsigned
  EXPECT_FALSE(json_integer<std::int64_t>(*huge));
}

TEST(JsonStrictIntegerTest, FieldHelpersNameTheField) {
  auto doc = parse_json_sorted(R"({"port": 80.0, "n": null, "ok": 7})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_integer_field<std::uint16_t>(*doc, "port").error(),
            "invalid type: floating point `80.0`, expected u16 for field `port`");
  EXPECT_EQ(json_integer_field<std::uint16_t>(*doc, "missing").error(), "missing field `missing`");
  // A missing member and a null both succeed with an empty optional; value() would throw if either
  // came back as an error.
  EXPECT_EQ(json_optional_integer_field<std::uint16_t>(*doc, "missing").value(), std::nullopt);
  EXPECT_EQ(json_optional_integer_field<std::uint16_t>(*doc, "n").value(), std::nullopt);
  EXPECT_EQ(json_optional_integer_field<std::uint16_t>(*doc, "ok").value(), std::uint16_t{7});
  // Optional excuses absence only: a member that is present with the wrong type still fails.
  EXPECT_FALSE(json_optional_integer_field<std::uint16_t>(*doc, "port"));
}

}  // namespace
}  // namespace qc::utils

/*
 * Checks the GGUF parser on data held in memory, with no files or network. Well-formed inputs go
 * through the GGUF writer, while headers with false counts and lengths are laid out field by field
 * with a ByteWriter. parse runs the bytes through a MemorySource, and the tests compare the
 * resulting text or the error, entry number included. Several limits are tried on both sides of
 * the boundary, so a changed limit shows up here.
 */
#include "plugins/llamacpp-upstream/gguf_utils.h"
#include "testing/gguf-writer/gguf_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace qc::llamacpp {
namespace {

namespace gw = gguf_writer;
using gw::Value;
using gw::ValueType;

tl::expected<GgufMetadata, std::string> parse(std::string const& bytes) {
  MemorySource src(bytes);
  return parse_gguf(src);
}

std::string file_with(std::vector<std::pair<std::string, Value>> metadata) {
  gw::GgufFile f;
  f.metadata = std::move(metadata);
  // No tensor infos are written for the claimed five; the parser stops after the metadata, so it
  // does not miss them.
  f.tensor_count_override = 5;
  return gw::serialize(f);
}

// Turns a failure into text as well, so a test can compare a value and an error in the same way.
// The entry is the only one, hence number 0 in the messages.
std::string value_text(Value v) {
  auto r = parse(file_with({{"k", std::move(v)}}));
  if (!r) return "error: " + r.error();
  return r->metadata.at("k");
}

std::vector<Value> repeat(Value const& v, std::size_t n) { return std::vector<Value>(n, v); }

TEST(GgufParseTest, HeaderFields) {
  gw::GgufFile f;
  // Version 2 goes through like 3, as the parser passes the number on without judging it. The JSON
  // check also fixes the order of the members.
  f.version = 2;
  f.tensor_count_override = 291;
  f.metadata = {{"general.architecture", Value::str("llama")}};
  auto r = parse(gw::serialize(f));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 2u);
  EXPECT_EQ(r->tensor_count, 291u);
  EXPECT_EQ(to_json(*r).dump(), R"({"version":2,"tensor_count":291,"metadata":{"general.architecture":"llama"}})");
}

TEST(GgufParseTest, EveryValueTypeBecomesText) {
  struct Case {
    std::string name;
    Value value;
    std::string text;
  };
  // The table holds extremes of the integer types, fixed notation for floats, and the step from
  // rendering to skipping: 24 elements are written out, 25 give the notice. A bool byte of 2
  // counts as true, and strings inside arrays have no quotes.
  for (Case const& c : std::vector<Case>{
           {"u8", Value::u8(255), "255"},
           {"i8 0xFF", Value::i8(-1), "-1"},
           {"u16", Value::u16(65535), "65535"},
           {"i16", Value::i16(-32768), "-32768"},
           {"u32", Value::u32(4294967295u), "4294967295"},
           {"i32", Value::i32(-2147483647 - 1), "-2147483648"},
           {"f32 one", Value::f32(1.0f), "1"},
           {"f32 tiny", Value::f32(1e-6f), "0.000001"},
           {"f32 whole", Value::f32(10000.0f), "10000"},
           {"f32 fraction", Value::f32(0.1f), "0.1"},
           {"f32 rms eps", Value::f32(1e-5f), "0.00001"},
           {"f32 negative", Value::f32(-2.5f), "-2.5"},
           {"f32 nan", Value::f32(std::numeric_limits<float>::quiet_NaN()), "NaN"},
           {"f32 inf", Value::f32(-std::numeric_limits<float>::infinity()), "-inf"},
           {"f64", Value::f64(0.1), "0.1"},
           {"f64 big", Value::f64(1e20), "100000000000000000000"},
           {"bool 1", Value::boolean(true), "true"},
           {"bool 0", Value::boolean(false), "false"},
           {"bool 2", Value{ValueType::Bool, std::uint64_t{2}}, "true"},
           {"string", Value::str("héllo wörld"), "héllo wörld"},
           {"empty string", Value::str(""), ""},
           {"u64", Value::u64(18446744073709551615ull), "18446744073709551615"},
           {"i64", Value::i64(-9223372036854775807ll - 1), "-9223372036854775808"},
           {"empty array", Value::array(ValueType::Uint32, {}), "[]"},
           {"strings unquoted", Value::strings({"a", "b"}), "[a, b]"},
           {"nested",
            Value::array(ValueType::Array, {Value::array(ValueType::Uint8, {Value::u8(1), Value::u8(2)}),
                                            Value::array(ValueType::Uint8, {Value::u8(3)})}),
            "[[1, 2], [3]]"},
           {"24 rendered", Value::array(ValueType::Uint8, repeat(Value::u8(7), 24)),
            "[7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]"},
           {"25 skipped", Value::array(ValueType::Uint8, repeat(Value::u8(7), 25)),
            "<Array of type Uint8 with 25 elements, data skipped>"},
           {"30 strings skipped", Value::array(ValueType::String, repeat(Value::str("tok"), 30)),
            "<Array of type String with 30 elements, data skipped>"},
           {"skipped arrays of arrays",
            Value::array(ValueType::Array, repeat(Value::array(ValueType::Int16, {Value::i16(1)}), 26)),
            "<Array of type Array with 26 elements, data skipped>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_text(c.value), c.text);
  }
}

TEST(GgufParseTest, ArrayLengthBounds) {
  // 1,000,000 elements are still skipped; one more is refused before anything is read.
  auto const million = value_text(Value::array(ValueType::Uint8, repeat(Value::u8(0), 1'000'000)));
  EXPECT_EQ(million, "<Array of type Uint8 with 1000000 elements, data skipped>");
  // Written by hand with a count but no elements, so the refusal can only come from the count
  // itself. Code 9 is the array, 0 its Uint8 elements.
  gw::ByteWriter w;
  w.u32(gw::kMagic);
  w.u32(3);
  w.u64(0);
  w.u64(1);
  w.str("big");
  w.u32(9);
  w.u32(0);
  w.u64(1'000'001);
  EXPECT_EQ(parse(w.bytes()).error(), "Error reading metadata entry 0: Array length 1000001 is unreasonably large");
}

TEST(GgufParseTest, StringLengthBounds) {
  // 1,048,576 bytes, 2 to the power of 20, is the longest string taken; one byte more is refused.
  EXPECT_EQ(value_text(Value::str(std::string(1'048'576, 'x'))).size(), 1'048'576u);
  EXPECT_EQ(value_text(Value::str(std::string(1'048'577, 'x'))),
            "error: Error reading metadata entry 0: String length 1048577 is unreasonably large");
  // Keys follow the same rule.
  auto r = parse(file_with({{std::string(1'048'577, 'k'), Value::u8(1)}}));
  EXPECT_EQ(r.error(), "Failed to read key for metadata entry 0: String length 1048577 is unreasonably large");
  // Not UTF-8.
  EXPECT_TRUE(value_text(Value::str("\xC0\xAF")).starts_with("error: Error reading metadata entry 0: invalid UTF-8"));
}

TEST(GgufParseTest, DuplicateKeyKeepsTheLaterValue) {
  auto r = parse(file_with({{"k", Value::u8(1)}, {"k", Value::str("second")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata.size(), 1u);
  EXPECT_EQ(r->metadata.at("k"), "second");
}

TEST(GgufParseTest, UnknownTypeCodes) {
  // Seven good entries come first, so the bad one has number 7, counted from 0. Code 13 is the
  // first behind Float64.
  std::vector<std::pair<std::string, Value>> md;
  for (int i = 0; i < 7; ++i) md.emplace_back("k" + std::to_string(i), Value::u32(i));
  md.emplace_back("bad", Value{static_cast<ValueType>(13), std::uint64_t{0}});
  EXPECT_EQ(parse(file_with(md)).error(), "Error reading metadata entry 7: Unknown GGUF value type: 13");
  // An empty array is enough: the element type is checked before the count is read.
  auto elem = parse(file_with({{"a", Value::array(static_cast<ValueType>(13), {})}}));
  EXPECT_EQ(elem.error(), "Error reading metadata entry 0: Unknown GGUF value type: 13");
}

TEST(GgufParseTest, MagicAndEmptyData) {
  EXPECT_EQ(parse("").error(), std::string(kUnexpectedEnd));
  // The magic is read as four bytes at once, so three bytes are a shortage of data and not a wrong
  // magic.
  EXPECT_EQ(parse("GGU").error(), std::string(kUnexpectedEnd));
  EXPECT_EQ(parse("GGML\3\0\0\0").error(), "Not a GGUF file");
}

TEST(GgufParseTest, NestingDepthIsBounded) {
  // Arrays of one array each, 200 deep: refused with a depth error, not a deep recursion.
  gw::ByteWriter w;
  w.u32(gw::kMagic);
  w.u32(3);
  w.u64(0);
  w.u64(1);
  w.str("deep");
  w.u32(9);
  // Each round opens one more array holding one array. The outermost has depth 0, so 64 are read
  // and the 65th is refused, long before the 200th.
  for (int i = 0; i < 200; ++i) {
    w.u32(9);
    w.u64(1);
  }
  w.u32(0);
  w.u64(0);
  auto const r = parse(w.bytes());
  EXPECT_EQ(r.error(), "Error reading metadata entry 0: Array nesting is deeper than 64 levels");
  // Inside a skipped array too (25 elements, each a deep array).
  gw::ByteWriter s;
  s.u32(gw::kMagic);
  s.u32(3);
  s.u64(0);
  s.u64(1);
  s.str("deep");
  s.u32(9);
  s.u32(9);
  // 25 elements send this array down the skip path, where nested arrays are still read one by one.
  // Only the first element is written, which is enough as the depth error comes before the data
  // runs out.
  s.u64(25);
  for (int i = 0; i < 200; ++i) {
    s.u32(9);
    s.u64(1);
  }
  EXPECT_EQ(parse(s.bytes()).error(), "Error reading metadata entry 0: Array nesting is deeper than 64 levels");
  // 63 levels below the top are fine.
  Value v = Value::array(ValueType::Uint8, {});
  // Together with the innermost array that makes 64, at depths 0 to 63, the deepest nesting
  // accepted.
  for (int i = 0; i < 63; ++i) v = Value::array(ValueType::Array, {v});
  EXPECT_TRUE(value_text(v).starts_with("[[[[")) << value_text(v).substr(0, 80);
}

TEST(GgufParseTest, LyingLengthsNeverReadOrAllocatePastTheData) {
  struct Case {
    std::string name;
    std::function<void(gw::ByteWriter&)> tail;
  };
  // The claimed lengths stay within the fixed limits where one applies, so running out of data is
  // the only reason left to fail. Skipped strings have no length cap, so UINT64_MAX reaches the
  // comparison with the data left; added to a position it would wrap. The last case needs 25 bytes
  // and has 24.
  for (Case const& c : std::vector<Case>{
           {"string length past the end",
            [](gw::ByteWriter& w) {
              w.u32(8);
              w.u64(1'000'000);
              w.raw("abc");
            }},
           {"skipped u64 array past the end",
            [](gw::ByteWriter& w) {
              w.u32(9);
              w.u32(10);
              w.u64(1'000'000);
            }},
           {"skipped string past the end",
            [](gw::ByteWriter& w) {
              w.u32(9);
              w.u32(8);
              w.u64(30);
              w.u64(UINT64_MAX);
            }},
           {"skip ends exactly one byte late",
            [](gw::ByteWriter& w) {
              w.u32(9);
              w.u32(0);
              w.u64(25);
              w.raw(std::string(24, 'x'));
            }},
       }) {
    SCOPED_TRACE(c.name);
    gw::ByteWriter w;
    w.u32(gw::kMagic);
    w.u32(3);
    w.u64(0);
    w.u64(1);
    w.str("k");
    c.tail(w);
    EXPECT_EQ(parse(w.bytes()).error(), "Error reading metadata entry 0: " + std::string(kUnexpectedEnd));
  }
}

TEST(GgufParseTest, TruncationAtEveryFieldFails) {
  std::vector<std::pair<std::string, Value>> md{
      {"general.architecture", Value::str("llama")},
      {"u8", Value::u8(1)},
      {"i8", Value::i8(-1)},
      {"u16", Value::u16(2)},
      {"i16", Value::i16(-2)},
      {"u32", Value::u32(3)},
      {"i32", Value::i32(-3)},
      {"f32", Value::f32(1.5f)},
      {"bool", Value::boolean(true)},
      {"u64", Value::u64(4)},
      {"i64", Value::i64(-4)},
      {"f64", Value::f64(2.5)},
      {"small", Value::array(ValueType::String, {Value::str("a"), Value::str("bc")})},
      {"tokens", Value::strings(std::vector<std::string>(40, "tok"))},
      {"nested", Value::array(ValueType::Array, {Value::array(ValueType::Uint32, {Value::u32(9)})})},
  };
  gw::GgufFile f;
  f.metadata = md;
  // Without tensors nothing follows the metadata. The parser would not miss bytes behind it, and a
  // cut there would succeed.
  f.tensor_count_override = 0;
  std::vector<gw::Mark> marks;
  std::string const full = gw::serialize(f, &marks);
  // The whole file has to parse first, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(parse(full));
  std::size_t checked = 0;
  for (auto const& m : marks) {
    // The first cut drops the marked field entirely, the second leaves one byte of it.
    for (std::uint64_t cut : {m.offset, m.offset + 1}) {
      if (cut >= full.size()) continue;
      SCOPED_TRACE(m.name + " cut at " + std::to_string(cut));
      auto r = parse(full.substr(0, cut));
      ASSERT_FALSE(r);
      // Only the ending is compared, because the text in front depends on where the cut falls and
      // on whether the entry count check already notices it.
      EXPECT_TRUE(r.error().ends_with(std::string(kUnexpectedEnd))) << r.error();
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
  // Every prefix, not just the marked ones, fails the same way.
  for (std::size_t cut = 0; cut < full.size(); ++cut) ASSERT_FALSE(parse(full.substr(0, cut))) << cut;
}

// What a header may make the reader hold is bounded: a count the data cannot hold fails before
// any entry is read, and millions of tiny keys fail at the ceiling instead of filling memory.
TEST(GgufParseTest, MetadataIsBounded) {
  {
    gw::ByteWriter w;
    w.u32(gw::kMagic);
    w.u32(3);
    w.u64(0);
    // Each entry takes 15 bytes (8 for the key length, 2 for the key, 4 for the type, 1 for the
    // value), so 150 bytes stand against a claim of 1,000 entries.
    w.u64(1'000);  // ten entries follow
    for (int i = 0; i < 10; ++i) {
      w.str("k" + std::to_string(i));
      w.u32(0);
      w.u8(1);
    }
    auto r = parse(w.bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Metadata entry count 1000 is more than the data can hold: " + std::string(kUnexpectedEnd));
  }
  {
    // These entries really are in the data, so the count check lets them pass and the running
    // total must stop them. An entry adds at most 9 bytes of key and text; the fixed charge per
    // entry comes on top.
    std::uint64_t const entries = 1'200'000;
    gw::ByteWriter w;
    w.u32(gw::kMagic);
    w.u32(3);
    w.u64(0);
    w.u64(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
      w.str("k" + std::to_string(i));
      w.u32(0);
      w.u8(7);
    }
    auto r = parse(w.bytes());
    // The message is evaluated only when the assertion fails, which is when r holds a value.
    ASSERT_FALSE(r) << r->metadata.size() << " entries held";
    EXPECT_EQ(r.error(), "GGUF metadata is larger than " + std::to_string(kMaxGgufMetadataBytes) + " bytes");
  }
}

TEST(GgufParseTest, BigTokenizerArraysAreSkipped) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 150'000; ++i) tokens.push_back("token_" + std::to_string(i) + "_abcdefghijklmnopqrstu");
  std::vector<Value> types(150'000, Value::i32(1));
  auto r = parse(file_with({{"general.architecture", Value::str("llama")},
                            {"tokenizer.ggml.tokens", Value::strings(tokens)},
                            {"tokenizer.ggml.token_type", Value::array(ValueType::Int32, types)},
                            {"after", Value::u32(42)}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->metadata.at("tokenizer.ggml.tokens"), "<Array of type String with 150000 elements, data skipped>");
  EXPECT_EQ(r->metadata.at("tokenizer.ggml.token_type"), "<Array of type Int32 with 150000 elements, data skipped>");
  // Found only if both skips ended exactly on the next entry: the string skip walks the lengths,
  // the Int32 one jumps 150,000 times 4, or 600,000 bytes.
  EXPECT_EQ(r->metadata.at("after"), "42");
}

TEST(GgufParseTest, RemotePathsAreCaseSensitive) {
  EXPECT_TRUE(is_remote_gguf_path("http://x/m.gguf"));
  EXPECT_TRUE(is_remote_gguf_path("https://x/m.gguf"));
  EXPECT_FALSE(is_remote_gguf_path("HTTP://x/m.gguf"));
  EXPECT_FALSE(is_remote_gguf_path("/models/m.gguf"));
}

}  // namespace
}  // namespace qc::llamacpp

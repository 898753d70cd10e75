/*
 * Checks the writer by reading its output back with a separate small parser and by comparing marks
 * and layout with offsets worked out by hand. Reader walks the bytes, read_value() decodes one
 * value recursively, and read_all() builds a ReadFile on which the tests make their assertions.
 * The parser throws on malformed input, which fails the running test. Further tests use the same
 * parser on the tiny llama model to check its metadata, vocabulary, tensor shapes and weights.
 */
#include "testing/gguf-writer/gguf_writer.h"
#include "testing/gguf-writer/tiny_llama.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace qc::gguf_writer {
namespace {

// An independent reader of what the writer wrote: the whole file, tensor infos and data
// included, failing loudly on anything out of place.
struct Reader {
  // A reference, not a copy: the string must outlive the reader.
  std::string const& b;
  std::size_t pos = 0;

  // Copies with memcpy because fields in the file are packed and may lie at addresses unfit for a
  // direct load of T.
  template <class T>
  T get() {
    if (pos + sizeof(T) > b.size()) throw std::runtime_error("read past end");
    T v;
    std::memcpy(&v, b.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  // The length counts bytes, not characters, and the text may hold zero bytes.
  std::string str() {
    auto const n = get<std::uint64_t>();
    if (pos + n > b.size()) throw std::runtime_error("string past end");
    std::string s = b.substr(pos, n);
    pos += n;
    return s;
  }
};

// Scalars are kept as decimal text, so a single comparison in the tests serves every scalar type.
// Arrays fill element_type and elements and leave text empty.
struct ReadValue {
  std::uint32_t type = 0;
  std::string text;  // scalars and strings
  std::uint32_t element_type = 0;
  std::vector<ReadValue> elements;
};

// The codes are spelled as numbers rather than taken from ValueType, so a changed enum value makes
// the reading fail instead of changing both sides alike.
ReadValue read_value(Reader& r, std::uint32_t type) {
  ReadValue v;
  v.type = type;
  switch (type) {
    case 0:
      v.text = std::to_string(r.get<std::uint8_t>());
      break;
    case 1:
      v.text = std::to_string(r.get<std::int8_t>());
      break;
    case 2:
      v.text = std::to_string(r.get<std::uint16_t>());
      break;
    case 3:
      v.text = std::to_string(r.get<std::int16_t>());
      break;
    case 4:
      v.text = std::to_string(r.get<std::uint32_t>());
      break;
    case 5:
      v.text = std::to_string(r.get<std::int32_t>());
      break;
    case 6:
      v.text = std::to_string(r.get<float>());
      break;
    case 7:
      // A bool takes one byte in the file and reads back as "1" or "0".
      v.text = std::to_string(r.get<std::uint8_t>());
      break;
    case 8:
      v.text = r.str();
      break;
    case 9: {
      v.element_type = r.get<std::uint32_t>();
      auto const n = r.get<std::uint64_t>();
      // Array elements have no type code in front of them, so the array's code is passed down; for
      // nested arrays it is 9 again.
      for (std::uint64_t i = 0; i < n; ++i) v.elements.push_back(read_value(r, v.element_type));
      break;
    }
    case 10:
      v.text = std::to_string(r.get<std::uint64_t>());
      break;
    case 11:
      v.text = std::to_string(r.get<std::int64_t>());
      break;
    case 12:
      v.text = std::to_string(r.get<double>());
      break;
    default:
      // An unknown code has an unknown length, so nothing after it could be located.
      throw std::runtime_error("bad type " + std::to_string(type));
  }
  return v;
}

struct TensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type;
  std::uint64_t offset;
};

struct ReadFile {
  std::uint32_t version = 0;
  std::map<std::string, ReadValue> metadata;
  std::vector<TensorInfo> tensors;
  std::uint64_t data_offset = 0;
};

// Reads in file order, since no field can be found without having passed the ones before it. A
// repeated key keeps its last value.
ReadFile read_all(std::string const& bytes) {
  Reader r{bytes};
  ReadFile f;
  if (r.get<std::uint32_t>() != kMagic) throw std::runtime_error("magic");
  f.version = r.get<std::uint32_t>();
  auto const n_tensors = r.get<std::uint64_t>();
  auto const n_kv = r.get<std::uint64_t>();
  for (std::uint64_t i = 0; i < n_kv; ++i) {
    std::string key = r.str();
    auto const type = r.get<std::uint32_t>();
    f.metadata[key] = read_value(r, type);
  }
  for (std::uint64_t i = 0; i < n_tensors; ++i) {
    TensorInfo t;
    t.name = r.str();
    auto const n_dims = r.get<std::uint32_t>();
    for (std::uint32_t d = 0; d < n_dims; ++d) t.dims.push_back(r.get<std::uint64_t>());
    t.type = r.get<std::uint32_t>();
    t.offset = r.get<std::uint64_t>();
    f.tensors.push_back(std::move(t));
  }
  // Rounds up to the fixed alignment of 32: position 100 gives 131 / 32 * 32 = 128, and 128 stays
  // 128. Files written with another alignment do not fit this reader.
  f.data_offset = (r.pos + 31) / 32 * 32;
  for (std::size_t i = r.pos; i < f.data_offset; ++i)
    if (bytes[i] != '\0') throw std::runtime_error("padding not zero");
  return f;
}

// The values sit where a wrong width or sign would show: 65535 fills 16 bits, 4000000000 exceeds
// the int32 range, and 1 << 40 needs more than 32 bits.
TEST(GgufWriterTest, EveryValueTypeRoundTripsWithExactCodes) {
  GgufFile f;
  f.metadata = {
      {"u8", Value::u8(200)},
      {"i8", Value::i8(-5)},
      {"u16", Value::u16(65535)},
      {"i16", Value::i16(-300)},
      {"u32", Value::u32(4000000000u)},
      {"i32", Value::i32(-7)},
      {"f32", Value::f32(0.5f)},
      {"bool", Value::boolean(true)},
      {"str", Value::str("héllo")},
      {"u64", Value::u64(1ull << 40)},
      {"i64", Value::i64(-(1ll << 40))},
      {"f64", Value::f64(0.25)},
      {"arr", Value::array(ValueType::Array, {Value::array(ValueType::Uint8, {Value::u8(1), Value::u8(2)}),
                                              Value::array(ValueType::Uint8, {Value::u8(3)})})},
  };
  f.tensor_count_override = 0;
  auto const bytes = serialize(f);
  auto const read = read_all(bytes);
  EXPECT_EQ(read.version, 3u);
  struct Case {
    std::string key;
    std::uint32_t type;
    std::string text;
  };
  // Codes are again plain numbers. 0.5 and 0.25 are exact in binary, so their printed forms can be
  // compared as text.
  for (Case const& c : std::vector<Case>{{"u8", 0, "200"},
                                         {"i8", 1, "-5"},
                                         {"u16", 2, "65535"},
                                         {"i16", 3, "-300"},
                                         {"u32", 4, "4000000000"},
                                         {"i32", 5, "-7"},
                                         {"f32", 6, std::to_string(0.5f)},
                                         {"bool", 7, "1"},
                                         {"str", 8, "héllo"},
                                         {"u64", 10, std::to_string(1ull << 40)},
                                         {"i64", 11, std::to_string(-(1ll << 40))},
                                         {"f64", 12, std::to_string(0.25)}}) {
    // Names the key in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(read.metadata.count(c.key));
    EXPECT_EQ(read.metadata.at(c.key).type, c.type);
    EXPECT_EQ(read.metadata.at(c.key).text, c.text);
  }
  // The outer array and its elements both have code 9. The inner arrays differ in length, so an
  // element boundary in the wrong place would show.
  auto const& arr = read.metadata.at("arr");
  EXPECT_EQ(arr.type, 9u);
  EXPECT_EQ(arr.element_type, 9u);
  ASSERT_EQ(arr.elements.size(), 2u);
  // Two elements here and one in the next array, matching {1, 2} and {3}.
  EXPECT_EQ(arr.elements[0].elements.size(), 2u);
  EXPECT_EQ(arr.elements[1].elements[0].text, "3");
}

// The header takes 4 + 4 + 8 + 8 = 24 bytes. Entry 0 then has its key at 24 (8 for the length, 1
// for "a"), its type at 33 and its value at 37, which puts entry 1 at 41.
TEST(GgufWriterTest, MarksPointAtTheirFields) {
  GgufFile f;
  f.metadata = {{"a", Value::u32(7)}, {"b", Value::str("xy")}};
  std::vector<Mark> marks;
  auto const bytes = serialize(f, &marks);
  std::map<std::string, std::uint64_t> at;
  for (auto const& m : marks) at[m.name] = m.offset;
  EXPECT_EQ(at.at("magic"), 0u);
  EXPECT_EQ(at.at("version"), 4u);
  EXPECT_EQ(at.at("tensor_count"), 8u);
  EXPECT_EQ(at.at("metadata_count"), 16u);
  EXPECT_EQ(at.at("kv[0].key"), 24u);
  EXPECT_EQ(at.at("kv[0].type"), 24u + 8 + 1);
  EXPECT_EQ(at.at("kv[0].value"), 24u + 8 + 1 + 4);
  EXPECT_EQ(at.at("kv[1].key"), 24u + 8 + 1 + 4 + 4);
  // The bytes mark lies behind the 8-byte length, so the text itself starts there.
  EXPECT_EQ(bytes.substr(at.at("kv[1].value.bytes"), 2), "xy");
}

// The sizes 12, 40 and 32 are padded to 32, 64 and 32, covering a short tensor, one that crosses a
// boundary and one that fits exactly.
TEST(GgufWriterTest, TensorDataIsContiguousInInfoOrderAndAligned) {
  GgufFile f;
  f.metadata = {{"general.architecture", Value::str("x")}};
  f.tensors.push_back({"a", {3}, TensorType::F32, std::string(12, '\1')});
  f.tensors.push_back({"b", {2, 5}, TensorType::F32, std::string(40, '\2')});
  f.tensors.push_back({"c", {8}, TensorType::F32, std::string(32, '\3')});
  Layout layout;
  auto const bytes = serialize(f, nullptr, &layout);
  auto const read = read_all(bytes);
  ASSERT_EQ(read.tensors.size(), 3u);
  EXPECT_EQ(read.data_offset, layout.data_offset);
  EXPECT_EQ(layout.data_offset % 32, 0u);
  // Running sums of the padded sizes: 0, 0 + 32 and 32 + 64.
  std::vector<std::uint64_t> const expected{0, 32, 96};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(read.tensors[i].name);
    EXPECT_EQ(read.tensors[i].offset, expected[i]);
    // Each tensor is filled with its own number, so this byte shows whose data really lies at the
    // offset.
    EXPECT_EQ(bytes[read.data_offset + read.tensors[i].offset], static_cast<char>(i + 1));
  }
  // 32 + 64 + 32 = 128, so the last tensor's padding is counted as well.
  EXPECT_EQ(bytes.size(), layout.data_offset + 128);
}

TEST(TinyLlamaTest, IsARunnableLlamaLayout) {
  auto const model = make_tiny_llama();
  Layout layout;
  auto const bytes = serialize(model, nullptr, &layout);
  auto const f = read_all(bytes);

  // Types that loaders check exactly.
  struct Key {
    std::string key;
    std::uint32_t type;
  };
  for (Key const& k : std::vector<Key>{{"general.architecture", 8},
                                       {"general.alignment", 4},
                                       {"llama.context_length", 4},
                                       {"llama.embedding_length", 4},
                                       {"llama.block_count", 4},
                                       {"llama.feed_forward_length", 4},
                                       {"llama.rope.dimension_count", 4},
                                       {"llama.attention.head_count", 4},
                                       {"llama.attention.head_count_kv", 4},
                                       {"llama.attention.layer_norm_rms_epsilon", 6},
                                       {"llama.rope.freq_base", 6},
                                       {"tokenizer.ggml.model", 8},
                                       {"tokenizer.ggml.pre", 8},
                                       {"tokenizer.ggml.tokens", 9},
                                       {"tokenizer.ggml.token_type", 9},
                                       {"tokenizer.ggml.merges", 9},
                                       {"tokenizer.ggml.bos_token_id", 4},
                                       {"tokenizer.ggml.eos_token_id", 4}}) {
    // Checks the stored type code and not just the value, since a number of the right value in
    // another width would be a different field.
    SCOPED_TRACE(k.key);
    ASSERT_TRUE(f.metadata.count(k.key));
    EXPECT_EQ(f.metadata.at(k.key).type, k.type);
  }
  EXPECT_EQ(f.metadata.at("general.architecture").text, "llama");
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.pre").text, "gpt-2");
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.model").text, "gpt2");
  EXPECT_EQ(f.metadata.at("llama.rope.dimension_count").text, "16");       // 64 / 4
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.token_type").element_type, 5u);  // i32
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.tokens").element_type, 8u);

  auto const& tokens = f.metadata.at("tokenizer.ggml.tokens").elements;
  auto const& types = f.metadata.at("tokenizer.ggml.token_type").elements;
  auto const& merges = f.metadata.at("tokenizer.ggml.merges").elements;
  // The two arrays are parallel: index i in both describes token i. The lookups by token index
  // further down rely on this.
  ASSERT_EQ(tokens.size(), types.size());
  EXPECT_GE(tokens.size(), 300u);
  EXPECT_LE(tokens.size(), 400u);
  EXPECT_GE(merges.size(), 40u);
  std::set<std::string> vocab;
  // insert() reports false in second for a text already present, so each duplicate is named.
  for (auto const& t : tokens) EXPECT_TRUE(vocab.insert(t.text).second) << "duplicate token " << t.text;
  // Every byte has its token, and every merge joins two tokens into a third.
  for (auto const& c : gpt2_byte_characters()) EXPECT_TRUE(vocab.count(c));
  // A merge is written as "left right". The first space is the separator, because the byte-level
  // vocabulary spells a space byte as another character.
  for (auto const& m : merges) {
    auto const space = m.text.find(' ');
    ASSERT_NE(space, std::string::npos) << m.text;
    std::string const left = m.text.substr(0, space), right = m.text.substr(space + 1);
    EXPECT_TRUE(vocab.count(left)) << m.text;
    EXPECT_TRUE(vocab.count(right)) << m.text;
    EXPECT_TRUE(vocab.count(left + right)) << m.text;
  }
  // Scalars were stored as text, so the id is parsed back into a number.
  auto const eos = std::stoul(f.metadata.at("tokenizer.ggml.eos_token_id").text);
  // A fatal assertion, because the next lines use the id as an index.
  ASSERT_LT(eos, tokens.size());
  EXPECT_EQ(tokens[eos].text, "<|endoftext|>");
  // In GGUF, token type 3 is a control token and 1 a normal one.
  EXPECT_EQ(types[eos].text, "3");

  // Tensors: the llama set with the right shapes, data contiguous and aligned, ~0.5 MB in all.
  std::map<std::string, TensorInfo> by_name;
  // Recomputed from the shapes alone, so a data string whose size disagrees with its dims shifts a
  // later offset or the file size.
  std::uint64_t expect_offset = 0;
  for (auto const& t : f.tensors) {
    EXPECT_EQ(t.type, 0u) << t.name;
    EXPECT_EQ(t.offset, expect_offset) << t.name;
    // Starts at 4, the bytes of one F32 element; a {128, 64} tensor comes to 4 * 128 * 64 = 32768
    // bytes.
    std::uint64_t n = 4;
    for (auto d : t.dims) n *= d;
    expect_offset += (n + 31) / 32 * 32;
    by_name[t.name] = t;
  }
  // Nothing may follow the last padded tensor.
  EXPECT_EQ(bytes.size(), f.data_offset + expect_offset);
  EXPECT_GT(bytes.size(), 300'000u);
  EXPECT_LT(bytes.size(), 900'000u);
  std::uint64_t const V = tokens.size();
  // Dimension 0 moves fastest, so this is one row of 64 values for each token.
  EXPECT_EQ(by_name.at("token_embd.weight").dims, (std::vector<std::uint64_t>{64, V}));
  EXPECT_EQ(by_name.at("output.weight").dims, (std::vector<std::uint64_t>{64, V}));
  EXPECT_EQ(by_name.at("output_norm.weight").dims, (std::vector<std::uint64_t>{64}));
  // Both blocks must have the same nine tensors.
  for (int l = 0; l < 2; ++l) {
    std::string const p = "blk." + std::to_string(l) + ".";
    for (auto const* n : {"attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight",
                          "ffn_norm.weight", "ffn_gate.weight", "ffn_down.weight", "ffn_up.weight"})
      EXPECT_TRUE(by_name.count(p + n)) << p + n;
  }
  // The inner width of 128 comes first, as the tensor maps it back down to 64.
  EXPECT_EQ(by_name.at("blk.0.ffn_down.weight").dims, (std::vector<std::uint64_t>{128, 64}));

  // The output rows lean towards printable tokens along dimension 0.
  auto const& out = by_name.at("output.weight");
  // Looks at the first weight of each token's output row. Rows are 64 floats long, so row 2 starts
  // 2 * 64 * 4 = 512 bytes into the tensor.
  for (std::uint64_t t = 0; t < V; ++t) {
    float w;
    // Copied out because the byte string gives no alignment guarantee for a float.
    std::memcpy(&w, bytes.data() + f.data_offset + out.offset + t * 64 * 4, 4);
    bool const printable = types[t].text == "1" && is_printable_token(tokens[t].text);
    // Holds in both directions: printable normal tokens have a positive weight, and the others,
    // control tokens included, have zero or less.
    EXPECT_EQ(w > 0, printable) << tokens[t].text;
  }
}

TEST(TinyLlamaTest, SameSeedSameBytesOtherSeedOtherWeights) {
  TinyLlamaOptions a, b;
  b.seed = 2;
  // Two separate builds from equal options must match byte for byte, so the model may not depend
  // on anything but its options.
  EXPECT_EQ(serialize(make_tiny_llama(a)), serialize(make_tiny_llama(a)));
  EXPECT_NE(serialize(make_tiny_llama(a)), serialize(make_tiny_llama(b)));
}

TEST(TinyLlamaTest, ByteTokensDecodeBack) {
  auto const chars = gpt2_byte_characters();
  // An int counter, since an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    auto const bytes = gpt2_token_bytes(chars[b]);
    ASSERT_TRUE(bytes);
    // chars is indexed by byte value, so entry b must decode to exactly that one byte, zero
    // included.
    EXPECT_EQ(*bytes, std::string(1, static_cast<char>(b)));
  }
  EXPECT_EQ(chars[' '], "\xC4\xA0");  // U+0120, GPT-2's space
  // A leading space does not make a token unprintable, whereas the line feed below, spelled
  // U+010A, does.
  EXPECT_TRUE(is_printable_token("\xC4\xA0the"));
  EXPECT_FALSE(is_printable_token("\xC4\x8A"));  // line feed
}

}  // namespace
}  // namespace qc::gguf_writer

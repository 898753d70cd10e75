/*
 * Builds a complete llama model in memory, deterministically from its options: a byte-level BPE
 * vocabulary is learned first, then the metadata that describes it, then the tensors. The
 * vocabulary size fixes the shape of the embedding and output matrices, and its token types and
 * texts decide the sign of the output bias, so it has to be finished before the weights. One
 * random generator runs through all the matrices in turn. The byte-to-character map is shared by
 * the learner, which spells text with it, and by the printable check, which reverses it.
 */
#include "testing/gguf-writer/tiny_llama.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace qc::gguf_writer {

namespace {

// Text the merges are learned from: plain English, so that the merged tokens are common
// fragments such as " the", "ing" and " a".
constexpr char const* kTrainingText =
    "The quick brown fox jumps over the lazy dog. The dog sleeps in the sun and the fox runs "
    "into the forest. There is a river in the forest, and the river is cold and clear. "
    "A small model can write short answers. It is not smart, but it is fast and it is "
    "here to test the engine. When the engine reads the model, it loads the tokens, the "
    "merges and the weights, and then it starts to generate text one token at a time. "
    "Hello world! This is a test of the tokenizer: numbers like 123 and 2024, words like "
    "testing, reading, writing and running, and the end of the line.\n"
    "We are going to see if the thing that we have is working as we want it to work. "
    "Then we will know that the model and the server and the client are all in order.\n";

// Covers code points up to U+FFFF, in one to three bytes. For U+0120 the lead byte is 0xC0 | 4 =
// 0xC4 and the second is 0x80 | 0x20 = 0xA0.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Splits text into GPT-2 style pieces: an optional leading space, then a run of letters, of
// digits, or of other visible characters; line feeds stand alone.
std::vector<std::string> pre_tokenize(std::string_view text) {
  // Gives the character class that delimits runs: 0 space, 1 letter, 2 digit, 3 other, 4 line
  // feed. It takes unsigned char because isalpha and isdigit are undefined for negative values
  // other than EOF.
  auto kind = [](unsigned char c) {
    if (std::isalpha(c)) return 1;
    if (std::isdigit(c)) return 2;
    if (c == ' ') return 0;
    if (c == '\n') return 4;
    return 3;
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string piece;
    // A space joins the next piece only when something other than a space or line feed follows. "a
    // b" therefore splits into "a", " " and " b": the first space stands alone and the second
    // leads the word.
    if (text[i] == ' ' && i + 1 < text.size() && kind(static_cast<unsigned char>(text[i + 1])) != 0 &&
        kind(static_cast<unsigned char>(text[i + 1])) != 4) {
      piece.push_back(' ');
      ++i;
    }
    // Still in range after a leading space was taken, since that branch checked that a character
    // follows. The class found here is then 1, 2 or 3, so the piece gains at least one more
    // character.
    int const k = kind(static_cast<unsigned char>(text[i]));
    if (k == 4 || k == 0) {
      piece.push_back(text[i++]);
    } else {
      while (i < text.size() && kind(static_cast<unsigned char>(text[i])) == k) piece.push_back(text[i++]);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// splitmix64: a small, well-mixed generator so that the weights depend on the seed only.
struct Random {
  std::uint64_t state;
  // The state advances by a fixed odd constant, wrapping modulo 2^64, and the shifts and
  // multiplications scramble a copy of it. Equal seeds thus give equal sequences on every
  // platform.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }
};

// Copies the floats as they lie in memory, so the bytes have the byte order of the machine that
// runs this.
std::string floats_to_bytes(std::vector<float> const& values) {
  std::string out(values.size() * sizeof(float), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Takes exactly count draws from the shared generator, so the size of one matrix shifts the values
// of those made after it.
std::vector<float> random_matrix(Random& rng, std::size_t count, float scale) {
  std::vector<float> v(count);
  for (auto& x : v) x = rng.uniform() * scale;
  return v;
}

}  // namespace

std::vector<std::string> gpt2_byte_characters() {
  // Printable Latin-1 bytes stand for themselves; the others are shifted to U+0100 upwards in
  // byte order.
  std::vector<std::string> chars(256);
  std::uint32_t shifted = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    // The bytes left out are 0x00 to 0x20, 0x7F to 0xA0 and 0xAD, 68 in all. make_bpe_vocabulary
    // repeats these ranges for its token order and must stay in step with them.
    bool const keeps = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    std::string s;
    // The counter moves only for shifted bytes, because the other branch is not evaluated. Space
    // is the 33rd of them and becomes 256 + 32 = U+0120; the last becomes U+0143, so no character
    // needs more than two bytes.
    append_utf8(s, keeps ? b : 256 + shifted++);
    chars[b] = std::move(s);
  }
  return chars;
}

std::optional<std::string> gpt2_token_bytes(std::string const& token) {
  // Built once, on the first call, and only read afterwards. The 256 characters are distinct, so
  // no entry is lost in emplace.
  static auto const reverse = [] {
    std::unordered_map<std::string, char> m;
    auto const chars = gpt2_byte_characters();
    for (std::size_t b = 0; b < chars.size(); ++b) m.emplace(chars[b], static_cast<char>(b));
    return m;
  }();
  std::string out;
  std::size_t i = 0;
  while (i < token.size()) {
    auto const lead = static_cast<unsigned char>(token[i]);
    // Length of the UTF-8 sequence, judged by its lead byte. A stray continuation byte counts as
    // the start of two bytes, which then fails the lookup because no such key exists.
    std::size_t const len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the token is refused here, before substr could quietly
    // return a shorter one.
    if (i + len > token.size()) return std::nullopt;
    auto const it = reverse.find(token.substr(i, len));
    if (it == reverse.end()) return std::nullopt;
    out.push_back(it->second);
    i += len;
  }
  return out;
}

bool is_printable_token(std::string const& token) {
  auto const bytes = gpt2_token_bytes(token);
  // The empty case needs its own test, since all_of is true for an empty range.
  if (!bytes || bytes->empty()) return false;
  return std::all_of(bytes->begin(), bytes->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Learns merges greedily: split the text into words of byte characters, then repeatedly join the
// most frequent neighbouring pair everywhere. A token's id is its index in tokens, so the order of
// the pushes is the numbering, and token_types must grow in step with it.
BpeVocabulary make_bpe_vocabulary(std::uint32_t max_merges) {
  auto const chars = gpt2_byte_characters();
  BpeVocabulary vocab;
  std::set<std::string> known;
  // GPT-2 order: the printable bytes first, then the shifted ones.
  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < 256; ++b)
    if ((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF)) order.push_back(b);
  for (std::uint32_t b = 0; b < 256; ++b)
    if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))) order.push_back(b);
  // With 188 printable bytes in front, "!" gets id 0 and the space character gets 188 + 32 = 220.
  for (auto b : order) {
    vocab.tokens.push_back(chars[b]);
    vocab.token_types.push_back(1);
    known.insert(chars[b]);
  }

  // Words as symbol sequences with their frequency.
  std::map<std::vector<std::string>, std::uint32_t> words;
  // Equal pieces collapse into one entry with a count. Since pairs are later counted inside an
  // entry only, a merge never spans two pieces.
  for (auto const& piece : pre_tokenize(kTrainingText)) {
    std::vector<std::string> symbols;
    for (unsigned char c : piece) symbols.push_back(chars[c]);
    ++words[symbols];
  }

  // Pair counts are rebuilt from scratch in each round, because a merge changes the neighbours of
  // the symbols around it. The short text keeps this cheap.
  for (std::uint32_t m = 0; m < max_merges; ++m) {
    std::map<std::pair<std::string, std::string>, std::uint32_t> pairs;
    for (auto const& [symbols, count] : words)
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) pairs[{symbols[i], symbols[i + 1]}] += count;
    // The most frequent pair; ties go to the smallest pair, so the result is deterministic.
    std::pair<std::string, std::string> best;
    std::uint32_t best_count = 0;
    for (auto const& [pair, count] : pairs)
      if (count > best_count) {
        best = pair;
        best_count = count;
      }
    // A pair seen once is not worth a merge, and with no pairs left the count is 0, so a large
    // max_merges ends here early.
    if (best_count < 2) break;
    std::string const merged = best.first + best.second;
    vocab.merges.push_back(best.first + " " + best.second);
    // Different pairs can spell the same text, as "a" + "bc" and "ab" + "c" do. The merge rule is
    // recorded each time, but the token only once, so that ids stay unique.
    if (known.insert(merged).second) {
      vocab.tokens.push_back(merged);
      vocab.token_types.push_back(1);
    }
    std::map<std::vector<std::string>, std::uint32_t> next;
    for (auto const& [symbols, count] : words) {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Scans left to right without overlap: for the pair "l", "l" the symbols l l l become "ll"
        // and "l". The extra increment skips the right half that was just consumed.
        if (i + 1 < symbols.size() && symbols[i] == best.first && symbols[i + 1] == best.second) {
          out.push_back(merged);
          ++i;
        } else {
          out.push_back(symbols[i]);
        }
      }
      next[out] += count;
    }
    words = std::move(next);
  }

  // Taken before the push, so it is the index the control token is about to get, the last one in
  // the vocabulary.
  vocab.eos_id = static_cast<std::uint32_t>(vocab.tokens.size());
  vocab.tokens.push_back("<|endoftext|>");
  vocab.token_types.push_back(3);
  return vocab;
}

GgufFile make_tiny_llama(TinyLlamaOptions const& o) {
  BpeVocabulary const vocab = make_bpe_vocabulary(o.merges);
  auto const n_vocab = static_cast<std::uint32_t>(vocab.tokens.size());
  // Expects n_head to be nonzero and to divide n_embd, since the division drops a remainder. The
  // defaults give 64 / 4 = 16 per head and 16 * 4 = 64 for keys and values; fewer key-value heads
  // shrink only those two matrices.
  std::uint32_t const head_dim = o.n_embd / o.n_head;
  std::uint32_t const n_embd_kv = head_dim * o.n_head_kv;

  GgufFile f;
  f.version = 3;
  f.alignment = kDefaultAlignment;
  auto& md = f.metadata;
  md.emplace_back("general.architecture", Value::str("llama"));
  md.emplace_back("general.name", Value::str(o.name));
  md.emplace_back("general.alignment", Value::u32(kDefaultAlignment));
  md.emplace_back("general.file_type", Value::u32(0));  // all F32
  md.emplace_back("llama.vocab_size", Value::u32(n_vocab));
  md.emplace_back("llama.context_length", Value::u32(o.context_length));
  md.emplace_back("llama.embedding_length", Value::u32(o.n_embd));
  md.emplace_back("llama.block_count", Value::u32(o.n_layer));
  md.emplace_back("llama.feed_forward_length", Value::u32(o.n_ff));
  md.emplace_back("llama.rope.dimension_count", Value::u32(head_dim));
  md.emplace_back("llama.rope.freq_base", Value::f32(10000.0f));
  md.emplace_back("llama.attention.head_count", Value::u32(o.n_head));
  md.emplace_back("llama.attention.head_count_kv", Value::u32(o.n_head_kv));
  md.emplace_back("llama.attention.layer_norm_rms_epsilon", Value::f32(1e-5f));
  md.emplace_back("tokenizer.ggml.model", Value::str("gpt2"));
  md.emplace_back("tokenizer.ggml.pre", Value::str("gpt-2"));
  md.emplace_back("tokenizer.ggml.tokens", Value::strings(vocab.tokens));
  {
    std::vector<Value> types;
    types.reserve(vocab.token_types.size());
    for (auto t : vocab.token_types) types.push_back(Value::i32(t));
    md.emplace_back("tokenizer.ggml.token_type", Value::array(ValueType::Int32, std::move(types)));
  }
  md.emplace_back("tokenizer.ggml.merges", Value::strings(vocab.merges));
  // The one control token serves as both BOS and EOS, and add_bos_token is false so that prompts
  // do not start with it.
  md.emplace_back("tokenizer.ggml.bos_token_id", Value::u32(vocab.eos_id));
  md.emplace_back("tokenizer.ggml.eos_token_id", Value::u32(vocab.eos_id));
  md.emplace_back("tokenizer.ggml.add_bos_token", Value::boolean(false));
  if (o.chat_template) md.emplace_back("tokenizer.chat_template", Value::str(*o.chat_template));

  // The draws follow the order of the random_matrix calls below. Adding, removing or moving one
  // changes all later weights for the same seed.
  Random rng{o.seed};
  // Dimensions are listed with the row length first: {E, n_vocab} means n_vocab rows of E floats,
  // so row t starts at index t * E.
  auto add = [&f](std::string name, std::vector<std::uint64_t> dims, std::vector<float> const& values) {
    f.tensors.push_back({std::move(name), std::move(dims), TensorType::F32, floats_to_bytes(values)});
  };
  std::size_t const E = o.n_embd;

  // Token embeddings: small noise plus 1.0 in dimension 0 (the bias direction).
  std::vector<float> embd = random_matrix(rng, E * n_vocab, 0.1f);
  // Overwrites noise already drawn, so the bias does not disturb the random sequence.
  for (std::size_t t = 0; t < n_vocab; ++t) embd[t * E] = 1.0f;
  add("token_embd.weight", {E, n_vocab}, embd);

  std::vector<float> const ones(E, 1.0f);
  for (std::uint32_t l = 0; l < o.n_layer; ++l) {
    std::string const p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", {E}, ones);
    add(p + "attn_q.weight", {E, E}, random_matrix(rng, E * E, 0.02f));
    add(p + "attn_k.weight", {E, n_embd_kv}, random_matrix(rng, E * n_embd_kv, 0.02f));
    add(p + "attn_v.weight", {E, n_embd_kv}, random_matrix(rng, E * n_embd_kv, 0.02f));
    add(p + "attn_output.weight", {E, E}, random_matrix(rng, E * E, 0.02f));
    add(p + "ffn_norm.weight", {E}, ones);
    add(p + "ffn_gate.weight", {E, o.n_ff}, random_matrix(rng, E * o.n_ff, 0.02f));
    // The only matrix here with the feed-forward size first, because it maps from n_ff back to the
    // embedding size.
    add(p + "ffn_down.weight", {o.n_ff, E}, random_matrix(rng, E * o.n_ff, 0.02f));
    add(p + "ffn_up.weight", {E, o.n_ff}, random_matrix(rng, E * o.n_ff, 0.02f));
  }
  add("output_norm.weight", {E}, ones);

  // Output rows: noise, and dimension 0 positive for printable tokens, negative otherwise.
  std::vector<float> output = random_matrix(rng, E * n_vocab, 0.5f);
  // The type test is needed besides the printable one: "<|endoftext|>" consists of printable ASCII
  // and would pass as text, but as type 3 it gets -0.6 and is pushed away from being sampled.
  for (std::size_t t = 0; t < n_vocab; ++t)
    output[t * E] = vocab.token_types[t] == 1 && is_printable_token(vocab.tokens[t]) ? 0.6f : -0.6f;
  add("output.weight", {E, n_vocab}, output);
  return f;
}

}  // namespace qc::gguf_writer

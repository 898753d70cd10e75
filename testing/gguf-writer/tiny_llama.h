#pragma once

// A tiny runnable llama-architecture model with random F32 weights and a GPT-2 byte-level BPE
// vocabulary, for tests that need a real engine to load something small (about 0.5 MB).
//
// The vocabulary is the 256 byte tokens of GPT-2's byte-to-character map, the merges learned
// from a short built-in English text (each merge's result is a token), and one control token
// "<|endoftext|>" (BOS and EOS). The output layer is biased towards tokens whose bytes are all
// printable ASCII, so that whatever the engine samples reads as text: every token embedding
// carries a constant component along one hidden dimension that the (small) random layers hardly
// disturb, and the output rows of printable tokens point along that dimension while the others
// point against it.

#include "testing/gguf-writer/gguf_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::gguf_writer {

struct TinyLlamaOptions {
  std::uint32_t n_embd = 64;
  std::uint32_t n_layer = 2;
  std::uint32_t n_head = 4;
  std::uint32_t n_head_kv = 4;
  std::uint32_t n_ff = 128;
  std::uint32_t context_length = 512;
  std::uint32_t merges = 100;  // at most; fewer when the built-in text runs out of pairs
  std::uint64_t seed = 1;
  std::string name = "qc-tiny-llama";
  std::optional<std::string> chat_template;
};

// The GPT-2 byte-level alphabet: entry b is the UTF-8 text of the character that stands for
// byte b.
[[nodiscard]] std::vector<std::string> gpt2_byte_characters();

// Turns a byte-level token back into its bytes; nothing when a character is not in the alphabet.
[[nodiscard]] std::optional<std::string> gpt2_token_bytes(std::string const& token);

struct BpeVocabulary {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> token_types;  // 1 normal, 3 control
  std::vector<std::string> merges;        // "left right", by rank
  std::uint32_t eos_id = 0;
};

// Byte tokens, learned merges, then "<|endoftext|>".
[[nodiscard]] BpeVocabulary make_bpe_vocabulary(std::uint32_t max_merges);

// Whether the engine should be nudged towards this token (every byte printable ASCII).
[[nodiscard]] bool is_printable_token(std::string const& token);

[[nodiscard]] GgufFile make_tiny_llama(TinyLlamaOptions const& options = {});

}  // namespace qc::gguf_writer

// qc-gguf-writer: writes GGUF files for tests and test peers.
//
//   qc-gguf-writer tiny-llama --out <file> [--seed N] [--merges N] [--context N]
//                             [--chat-template <text>] [--name <text>]

#include "testing/gguf-writer/tiny_llama.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Bad usage exits with 2, which main keeps apart from a failed write, which exits with 1.
int usage() {
  std::fputs(
      "usage: qc-gguf-writer tiny-llama --out <file> [--seed N] [--merges N] [--context N]\n"
      "                      [--chat-template <text>] [--name <text>]\n",
      stderr);
  return 2;
}

// Both checks are needed: from_chars stops at the first character that is no digit, so "12x"
// parses as 12 but leaves p before the x and is refused. Empty text, a minus sign and values
// beyond 64 bits fail through ec.
bool read_number(std::string_view text, std::uint64_t& out) {
  auto const [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "tiny-llama") return usage();
  qc::gguf_writer::TinyLlamaOptions options;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    std::string_view const flag = argv[i];
    // Each flag takes a value, so a flag in last place is refused before its name is even
    // compared.
    if (i + 1 >= argc) return usage();
    std::string_view const value = argv[++i];
    std::uint64_t n = 0;
    if (flag == "--out") {
      out = value;
    } else if (flag == "--chat-template") {
      options.chat_template = std::string(value);
    } else if (flag == "--name") {
      options.name = std::string(value);
    } else if (flag == "--seed" && read_number(value, n)) {
      options.seed = n;
    } else if (flag == "--merges" && read_number(value, n) && n <= 100000) {
      options.merges = static_cast<std::uint32_t>(n);
    } else if (flag == "--context" && read_number(value, n) && n > 0 && n <= 1u << 20) {
      // The upper bound is 1048576, so the cast to 32 bits loses nothing. Zero is refused here,
      // while --merges accepts it and then yields byte tokens only.
      options.context_length = static_cast<std::uint32_t>(n);
    } else {
      // Reached for unknown flags and also for known ones whose number failed to parse or lies out
      // of range.
      return usage();
    }
  }
  if (out.empty()) return usage();
  auto const written = qc::gguf_writer::write_file(out, qc::gguf_writer::make_tiny_llama(options));
  if (!written) {
    std::fprintf(stderr, "qc-gguf-writer: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

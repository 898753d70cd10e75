#pragma once

// Cryptographically secure random numbers from the kernel (getrandom(2)), buffered per thread.
// A failure of the kernel's generator cannot be recovered from and aborts the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qc::utils {

[[nodiscard]] std::uint32_t random_u32();
[[nodiscard]] std::uint64_t random_u64();

// `n` random bytes.
[[nodiscard]] std::string random_bytes(std::size_t n);

// Fills the buffer with random bytes.
void fill_random(std::span<std::byte> out);

// A source of 32-bit words for algorithms that draw word by word (the application token, for
// example). Production code uses system_word_source(); tests pass a source of chosen words.
using WordSource = std::function<std::uint32_t()>;

// The secure source: every call returns random_u32().
[[nodiscard]] WordSource system_word_source();

}  // namespace qc::utils

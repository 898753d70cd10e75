#pragma once

// SHA-256 and HMAC-SHA256 (OpenSSL EVP), and hex and Base64 codecs. Bytes travel in
// std::string / std::string_view; digests are fixed-size arrays.

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qc::utils {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(Sha256 const&) = delete;
  Sha256& operator=(Sha256 const&) = delete;

  void update(std::string_view bytes);
  void update(std::span<std::uint8_t const> bytes);

  // The digest of everything given so far. The object is reset afterwards and can hash anew.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 digest.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key` (any length).
[[nodiscard]] Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex.
[[nodiscard]] std::string hex_encode(std::string_view bytes);
[[nodiscard]] std::string hex_encode(std::span<std::uint8_t const> bytes);

// Decodes hex of either case; an odd length or a non-hex character is an error.
[[nodiscard]] tl::expected<std::string, std::string> hex_decode(std::string_view text);

enum class Base64Alphabet {
  Standard,  // "+" and "/" (RFC 4648 section 4)
  UrlSafe,   // "-" and "_" (RFC 4648 section 5)
};

enum class Base64Padding {
  Yes,       // encode: append "="; decode: padding required (length a multiple of 4)
  No,        // encode: no "="; decode: "=" is an error
  Optional,  // decode only: either form is accepted (encode treats it as Yes)
};

[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Base64Padding padding = Base64Padding::Yes);

// Decodes strictly: characters outside the alphabet (white space included), a wrong amount of
// padding, a length that no encoding produces, and non-zero unused bits in the last character
// are errors. The error text names the problem and its character offset.
[[nodiscard]] tl::expected<std::string, std::string> base64_decode(std::string_view text,
                                                                   Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                                   Base64Padding padding = Base64Padding::Yes);

}  // namespace qc::utils

/*
 * Computes SHA-256 and HMAC through libcrypto and converts bytes to and from hex and Base64 by
 * hand. A libcrypto failure aborts the process, so the digest functions return plain arrays;
 * malformed text is an ordinary result, so the decoders return an error string with no partial
 * output. Streaming state lives in Impl, which is initialised on construction and again by
 * finish(), so update() always meets a context ready for data. The codecs read bytes as unsigned
 * char, since a plain char may be negative from 0x80 up.
 */
#include "utils/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace qc::utils {

namespace {

[[noreturn]] void crypto_failure(char const* what) {
  // The digest functions of libcrypto fail only when memory runs out or the library is broken.
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) crypto_failure("EVP_MD_CTX_new");
    reset();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  // Initialising the same context again drops whatever was hashed and keeps the allocation.
  void reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) crypto_failure("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr can delete Impl only where its type
// is complete.
Sha256::~Sha256() = default;
// The source is left with a null m_impl and must not hash again until another Sha256 is moved into
// it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // An empty view may carry a null pointer, and adding no bytes leaves the digest as it was.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()) != 1) crypto_failure("EVP_DigestUpdate");
}

void Sha256::update(std::span<std::uint8_t const> bytes) {
  update(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(m_impl->ctx, out.data(), &len) != 1 || len != out.size()) crypto_failure("EVP_DigestFinal_ex");
  // A finalised context takes no more data until it is initialised again.
  m_impl->reset();
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    crypto_failure("EVP_Digest");
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be a valid pointer.
  static unsigned char const kEmpty = 0;
  // Only the address of kEmpty matters: the length passed is 0, so the byte is not read.
  void const* key_ptr = key.empty() ? static_cast<void const*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message.data()),
           message.size(), out.data(), &len) == nullptr ||
      len != out.size())
    crypto_failure("HMAC");
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto const b = static_cast<unsigned char>(bytes[i]);
    // The high half comes first: 0x7f gives '7', then 'f'. A negative value here would index
    // before the table.
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}

std::string hex_encode(std::span<std::uint8_t const> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tl::expected<std::string, std::string> hex_decode(std::string_view text) {
  // With an even length, the index 2 * i + 1 below stays inside the text.
  if (text.size() % 2 != 0) return tl::make_unexpected(std::string("odd number of hex digits"));
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int const hi = hex_value(text[2 * i]);
    int const lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad the first one is reported. "0g" has a good high digit, so the
      // offset is 1.
      std::size_t const at = hi < 0 ? 2 * i : 2 * i + 1;
      return tl::make_unexpected(fmt::format("invalid hex digit at offset {}", at));
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

namespace {

// A character's position is its 6-bit value, so both tables must agree with base64_value().
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

char const* alphabet_chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
}

int base64_value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::UrlSafe) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  char const* chars = alphabet_chars(alphabet);
  bool const pad = padding != Base64Padding::No;
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit values from the top: "foo" is 0x666F6F, giving
    // 25, 38, 61, 47, or "Zm9v".
    std::uint32_t const v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  std::size_t const rest = bytes.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "f" gives 25 and 32,
  // "Zg". Two bytes fill three characters with two zero bits left.
  if (rest == 1) {
    std::uint32_t const v = byte(i) << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t const v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

tl::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                     Base64Padding padding) {
  // Split off the padding first: at most two "=" and only at the very end.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  std::size_t const pad_count = text.size() - data_len;
  // A stray character is the clearest report, before any length or padding rule.
  for (std::size_t i = 0; i < data_len; ++i)
    if (base64_value(text[i], alphabet) < 0)
      return tl::make_unexpected(fmt::format("invalid character at offset {}", i));
  if (pad_count > 0 && padding == Base64Padding::No)
    return tl::make_unexpected(fmt::format("unexpected padding at offset {}", data_len));
  std::size_t const tail = data_len % 4;
  // A single leftover character holds 6 bits, too few for a byte.
  if (tail == 1) return tl::make_unexpected(fmt::format("invalid length {}", data_len));
  std::size_t const needed_pad = tail == 0 ? 0 : 4 - tail;
  if (pad_count > 0 && pad_count != needed_pad)
    return tl::make_unexpected(fmt::format("invalid padding at offset {}", data_len));
  if (pad_count == 0 && needed_pad > 0 && padding == Base64Padding::Yes)
    return tl::make_unexpected(fmt::format("missing padding at offset {}", data_len));

  std::string out;
  // Full groups give three bytes each; a tail of two or three characters adds one or two.
  out.reserve(data_len / 4 * 3 + 2);
  // Only the low `bits` bits of acc are still to be written. Older ones shift out at the top,
  // which is well defined for an unsigned type.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int const v = base64_value(text[i], alphabet);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "Zh", 25 and 33 make acc 1633 with 12 bits. The byte is 1633 >> 4 = 102, 'f', and the
    // four bits left are 1, so the check after the loop refuses it; "Zg" leaves 0 and passes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over after the last whole byte must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return tl::make_unexpected(fmt::format("invalid last character at offset {}", data_len - 1));
  return out;
}

}  // namespace qc::utils

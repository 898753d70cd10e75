/*
 * Checks the digests against known vectors and the codecs against fixed texts, round trips and
 * refusals. Tables of local Case rows feed loops, and SCOPED_TRACE puts the row into a failure
 * message. The reset test takes sha256_hex() as its reference, which the vector test checks
 * against literal digests. Refusals compare the full error text, so the wording, the offsets and
 * the order in which base64_decode() applies its rules are all pinned here.
 */
#include "utils/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::utils {
namespace {

TEST(DigestTest, Sha256KnownVectors) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view hex;
  };
  // The 56-byte message leaves no room in its 64-byte block for the end marker and the 8-byte
  // length, so padding spills into a second block.
  Case const cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    // Streaming in uneven pieces gives the same digest.
    Sha256 h;
    // For the empty input the loop does not run, so finish() is tested with no update() before it.
    for (std::size_t i = 0; i < c.input.size();) {
      // Pieces grow as 1, 2, 4, 8 and so on up to 64, then wrap to 31, so cuts fall at changing
      // places within the blocks. The min keeps the last piece inside the input: "abc" goes in as
      // 1 and 2 bytes.
      std::size_t const n = std::min<std::size_t>(i % 97 + 1, c.input.size() - i);
      h.update(std::string_view(c.input).substr(i, n));
      i += n;
    }
    EXPECT_EQ(hex_encode(h.finish()), c.hex);
  }
}

TEST(DigestTest, Sha256ResetsAfterFinish) {
  Sha256 h;
  // These bytes must leave no trace in the digest of "abc" below.
  h.update("first");
  (void)h.finish();
  h.update("abc");
  EXPECT_EQ(hex_encode(h.finish()), sha256_hex("abc"));
  // The move carries the context that finish() has just reset; from here on only `moved` may hash.
  Sha256 moved = std::move(h);
  // Covers the span overload; the length 3 leaves out the literal's closing zero.
  moved.update(std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>("abc"), 3));
  EXPECT_EQ(hex_encode(moved.finish()), sha256_hex("abc"));
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is about truncated output).
TEST(DigestTest, HmacSha256Rfc4231) {
  std::string key4;
  // Builds the 25 bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  struct Case {
    std::string_view name;
    std::string key;
    std::string data;
    std::string_view hex;
  };
  // Keys of 131 bytes exceed the 64-byte block and are hashed before use. The last row takes the
  // empty-key branch of hmac_sha256().
  Case const cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex);
  }
}

TEST(DigestTest, HexRoundTripAndRefusals) {
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  std::string const bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(hex_encode(bytes), "00017f80ff");
  EXPECT_EQ(hex_decode("00017F80fF"), bytes);
  EXPECT_EQ(hex_decode(""), "");
  // The length is checked before any digit is looked at.
  EXPECT_EQ(hex_decode("abc").error(), "odd number of hex digits");
  EXPECT_EQ(hex_decode("0g").error(), "invalid hex digit at offset 1");
}

TEST(DigestTest, Base64Rfc4648Vectors) {
  struct Case {
    std::string_view plain;
    std::string_view padded;
  };
  // Lengths 0 to 6 cover both a short and a full last group, with zero, one and two "=".
  Case const cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64_decode(c.padded), std::string(c.plain));
    // Stripping the expected text, "Zg==" to "Zg", gives the unpadded form without a second table.
    std::string unpadded(c.padded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::Standard, Base64Padding::No), unpadded);
    EXPECT_EQ(base64_decode(unpadded, Base64Alphabet::Standard, Base64Padding::No), std::string(c.plain));
    EXPECT_EQ(base64_decode(unpadded, Base64Alphabet::Standard, Base64Padding::Optional), std::string(c.plain));
    EXPECT_EQ(base64_decode(c.padded, Base64Alphabet::Standard, Base64Padding::Optional), std::string(c.plain));
  }
}

TEST(DigestTest, Base64AlphabetsDiffer) {
  // These 24 bits split into 62, 63, 62, 63, the two values on which the alphabets differ.
  std::string const bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::UrlSafe), bytes);
  EXPECT_FALSE(base64_decode("-_-_", Base64Alphabet::Standard));
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::UrlSafe));
  // The last four bits 1111 gain two zeros and become 60, which is '8' in both alphabets.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2), Base64Alphabet::UrlSafe, Base64Padding::No), "-_8");
}

TEST(DigestTest, Base64DecodeRefusesMalformedText) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Base64Padding padding;
    std::string_view error;
  };
  // Several rows break more than one rule and so fix the order of checks: "Zg==Zg==" is reported
  // for the "=" at offset 2, not for its padding. In "Zm9" the last value is 61, whose two low
  // bits are 01, so it is refused although its length is possible.
  Case const cases[] = {
      {"missing padding", "Zg", Base64Padding::Yes, "missing padding at offset 2"},
      {"padding where none allowed", "Zg==", Base64Padding::No, "unexpected padding at offset 2"},
      {"too much padding", "Zm8==", Base64Padding::Optional, "invalid padding at offset 3"},
      {"three pads", "Z===", Base64Padding::Yes, "invalid character at offset 1"},
      {"impossible length", "Zm9vY", Base64Padding::No, "invalid length 5"},
      {"white space", "Zm9v\nYmFy", Base64Padding::Yes, "invalid character at offset 4"},
      {"padding inside", "Zg==Zg==", Base64Padding::Yes, "invalid character at offset 2"},
      {"non-zero unused bits", "Zh==", Base64Padding::Yes, "invalid last character at offset 1"},
      {"non-zero unused bits unpadded", "Zm9", Base64Padding::No, "invalid last character at offset 2"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base64_decode(c.text, Base64Alphabet::Standard, c.padding);
    // Must be an ASSERT, as error() may be read only when there is no value. *got is evaluated
    // only on failure, when a value exists.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(DigestTest, Base64RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 is 12 * 3 + 1, so the sizes 0, 37, 74 and on leave remainders 0, 1, 2 in turn and exercise
  // each form of the last group.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string const part = all.substr(0, n);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      EXPECT_EQ(base64_decode(base64_encode(part, alphabet), alphabet), part);
      // Both sides must be told No: the decoder's default would refuse a short last group without
      // "=".
      EXPECT_EQ(base64_decode(base64_encode(part, alphabet, Base64Padding::No), alphabet, Base64Padding::No), part);
    }
  }
}

}  // namespace
}  // namespace qc::utils

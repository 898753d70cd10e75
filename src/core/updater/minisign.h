#pragma once

// minisign signatures (https://jedisct1.github.io/minisign/), checked with libsodium's Ed25519.
//
//   public key file   "untrusted comment: ..." line, then Base64 of "Ed" | key id (8) | key (32)
//   signature file    "untrusted comment: ..." line, Base64 of <algorithm> | key id (8) | signature (64),
//                     "trusted comment: <text>" line, Base64 of the global signature (64)
//   1. <algorithm> "Ed" signs the data itself; "ED" signs BLAKE2b-512 of the data.
//   2. The key ids of key and signature must be equal.
//   3. The signature must verify over the data (or its hash) under the key.
//   4. The global signature must verify over the signature's 64 bytes followed by the trusted
//      comment's text, so the trusted comment cannot be changed either.
//
// The update settings carry both files as Base64 of their whole text (the public key in the
// "pubkey" setting, a package's signature in the manifest's "signature"); the raw file texts
// are accepted as well.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qc::updater {

// The shipped public key (Base64 of the key file); a deployment may name its own ("updater_pubkey").
[[nodiscard]] std::string_view builtin_update_public_key();

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

[[nodiscard]] tl::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text);
[[nodiscard]] tl::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// Checks steps 2 to 4 for `data`. The error says which check failed.
[[nodiscard]] tl::expected<void, std::string> verify_minisign(MinisignPublicKey const& key,
                                                              MinisignSignature const& signature,
                                                              std::string_view data);

// Reads both texts and verifies.
[[nodiscard]] tl::expected<void, std::string> verify_minisign(std::string_view public_key_text,
                                                              std::string_view signature_text, std::string_view data);

}  // namespace qc::updater

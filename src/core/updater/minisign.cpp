/*
 * Reads minisign key and signature texts into fixed-size fields and verifies data against them.
 * The text form of verify_minisign runs both readers and passes their results to the binary form,
 * which does the cryptographic checks. The readers settle line counts, markers and decoded lengths
 * first, so the copies into the arrays and the libsodium calls work on fields of known size. Every
 * failure comes back as an error text, and the first one ends the work.
 */
#include "core/updater/minisign.h"

#include "utils/digest.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef QC_UPDATER_PUBKEY
#define QC_UPDATER_PUBKEY ""
#endif

namespace qc::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space belongs to the marker: what follows it is the exact text the global signature
// covers, so "trusted comment: timestamp:1" yields "timestamp:1".
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads calling. It returns 0 or 1 when
  // the library is usable and -1 on failure, and a failure is remembered for the rest of the run.
  static bool const ready = ::sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Blank lines are left out and trim removes the "\r" of CRLF files, so the readers' counts of 2
// and 4 mean lines with content. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t const nl = text.find('\n');
    std::string_view const line = trim(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file text itself, or the file text carried as Base64 (the update settings' form).
std::string file_text(std::string_view text) {
  std::string_view const t = trim(text);
  if (t.starts_with(kUntrusted)) return std::string(t);
  // Decoded text is accepted only if it opens with the comment marker. Anything else is returned
  // as it came, and the reader's own checks then refuse it.
  if (auto decoded = utils::base64_decode(t); decoded && decoded->starts_with(kUntrusted)) return *decoded;
  return std::string(t);
}

// Copies exactly N bytes without looking at the size of bytes; callers must have checked the
// length.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string_view builtin_update_public_key() { return QC_UPDATER_PUBKEY; }

tl::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text) {
  // Kept in a named string because the views in lines point into it.
  std::string const file = file_text(text);
  auto const lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return tl::make_unexpected(std::string("the public key is not a minisign public key"));
  auto bytes = utils::base64_decode(lines[1]);
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key, which makes the substr offsets below 2
  // and 10.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
    return tl::make_unexpected(std::string("the public key is not a minisign Ed25519 key"));
  MinisignPublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

tl::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  std::string const file = file_text(text);
  auto const lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return tl::make_unexpected(std::string("the signature is not a minisign signature"));
  auto bytes = utils::base64_decode(lines[1]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The letter case of the second
  // byte is the only mark of the prehashed form.
  if (!bytes || bytes->size() != 74 || !(bytes->starts_with("Ed") || bytes->starts_with("ED")))
    return tl::make_unexpected(std::string("the signature is not a minisign Ed25519 signature"));
  auto global = utils::base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return tl::make_unexpected(std::string("the signature's global signature is not valid"));
  MinisignSignature sig;
  sig.prehashed = bytes->starts_with("ED");
  copy_to(sig.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(sig.signature, std::string_view(*bytes).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(sig.global_signature, *global);
  return sig;
}

tl::expected<void, std::string> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature,
                                                std::string_view data) {
  if (!sodium_ready()) return tl::make_unexpected(std::string("the signature library cannot start"));
  // Compared first so that a signature from another key gets its own message instead of a plain
  // mismatch.
  if (key.key_id != signature.key_id)
    return tl::make_unexpected(std::string("the signature was made with another key"));
  std::string signed_bytes;
  if (signature.prehashed) {
    // BYTES_MAX is 64, the BLAKE2b-512 length; the null key of length 0 makes it an unkeyed hash.
    // A different length would give a different hash and fail every "ED" signature.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    ::crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                         nullptr, 0);
    signed_bytes.assign(reinterpret_cast<char const*>(hash.data()), hash.size());
  } else {
    signed_bytes.assign(data);
  }
  if (::crypto_sign_verify_detached(signature.signature.data(),
                                    reinterpret_cast<unsigned char const*>(signed_bytes.data()), signed_bytes.size(),
                                    key.key.data()) != 0)
    return tl::make_unexpected(std::string("the signature does not match the data"));
  // With the 11-byte comment "timestamp:1" this message is 64 + 11 = 75 bytes. It uses the
  // signature already checked above, which ties the comment to this very data.
  std::string global_message(reinterpret_cast<char const*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (::crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<unsigned char const*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
    return tl::make_unexpected(std::string("the signature's trusted comment was changed"));
  return {};
}

tl::expected<void, std::string> verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                                                std::string_view data) {
  auto key = read_minisign_public_key(public_key_text);
  if (!key) return tl::make_unexpected(std::move(key).error());
  auto sig = read_minisign_signature(signature_text);
  if (!sig) return tl::make_unexpected(std::move(sig).error());
  return verify_minisign(*key, *sig, data);
}

}  // namespace qc::updater

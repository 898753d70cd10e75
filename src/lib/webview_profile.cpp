/*
 * Turns the text of a UUID into 16 bytes and back, and settles which data-store id a profile gets.
 * The public parser picks a form by length, strips what surrounds the digits and hands the rest to
 * the two parsers below it. The profile function tries the id file first, then a new random id,
 * then a digest of the path, so it returns an id on each path and reports failure only as a line
 * on standard error.
 */
#include "lib/webview_profile.h"

#include "utils/digest.h"
#include "utils/file.h"
#include "utils/random.h"
#include "utils/text.h"

#include <cstdio>
#include <system_error>

namespace qc::lib {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of digits makes one byte, the first digit being the high half: "67" gives 6 * 16 + 7 =
// 103, which is 0x67.
std::optional<StoreId> parse_simple(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  StoreId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int const hi = hex_value(hex[2 * i]);
    int const lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<StoreId> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The comparison refuses a missing hyphen as well as an extra one, so a text that passes
    // leaves exactly 36 - 4 = 32 characters for parse_simple.
    bool const dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) hex.push_back(text[i]);
  }
  return parse_simple(hex);
}

std::string hyphenated(StoreId const& id) {
  std::string const hex = utils::hex_encode(std::span<std::uint8_t const>(id.data(), id.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

StoreId random_v4() {
  StoreId id{};
  for (std::size_t i = 0; i < id.size(); i += 4) {
    std::uint32_t const w = utils::random_u32();
    // Each random word fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
    for (std::size_t j = 0; j < 4; ++j) id[i + j] = static_cast<std::uint8_t>(w >> (8 * j));
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xFF turns into 0x4F and 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace

std::optional<StoreId> parse_uuid_any(std::string_view text) {
  text = utils::trim_whitespace(text);
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

setup::WebviewProfile make_webview_profile(std::filesystem::path const& profile) {
  setup::WebviewProfile result;
  result.data_folder = profile / "webview";
  std::filesystem::path const file = profile / kStoreIdFileName;
  // A file that is missing and one whose text is no UUID take the same way on: both get a new id.
  if (auto text = utils::read_file(file)) {
    if (auto id = parse_uuid_any(*text)) {
      result.store_id = *id;
      return result;
    }
  }
  StoreId const id = random_v4();
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  std::string error;
  if (ec) {
    error = utils::os_error(ec).message;
  } else if (auto written = utils::replace_file(file, hyphenated(id)); !written) {
    error = written.error().message;
  }
  if (error.empty()) {
    result.store_id = id;
    return result;
  }
  std::fprintf(stderr, "Could not keep the webview store id in %s: %s\n", file.c_str(), error.c_str());
  // The digest depends on the path alone, so the id stays the same from start to start although
  // nothing was stored.
  utils::Sha256Digest const digest = utils::sha256(profile.native());
  std::copy_n(digest.begin(), result.store_id.size(), result.store_id.begin());
  return result;
}

}  // namespace qc::lib

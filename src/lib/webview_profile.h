#pragma once

// The web view's per-profile storage: <profile>/webview and a 16-byte data-store id kept as a
// UUID in <profile>/webview-store-id.

#include "core/setup/setup.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qc::lib {

using StoreId = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kStoreIdFileName = "webview-store-id";

// Reads a UUID in any of four forms: 32 hexadecimal digits, hyphenated (36), braced (38) or
// "urn:uuid:" + hyphenated (45); surrounding white space is ignored.
[[nodiscard]] std::optional<StoreId> parse_uuid_any(std::string_view text);

// The profile's WebviewProfile: the stored id when the file holds one; else a new random id
// written to the file (lower-case hyphenated, no line end); when that cannot be written, a line
// on standard error and the first 16 bytes of the SHA-256 digest of the profile folder's path.
[[nodiscard]] setup::WebviewProfile make_webview_profile(std::filesystem::path const& profile);

}  // namespace qc::lib

#pragma once

// Small helpers of the core process.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qc::core_process {

// `bytes` random bytes from the secure generator, as lower-case hex.
[[nodiscard]] std::string random_hex(std::size_t bytes);

// Milliseconds since 1970 by the system clock (0 before 1970).
[[nodiscard]] std::uint64_t now_ms();

// Creates the folder (and its parents) and makes it mode 0700.
[[nodiscard]] tl::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder);

// Replaces the file whole with `bytes`, ending up with mode `mode` whatever mode an earlier
// file had.
[[nodiscard]] tl::expected<void, std::string> write_file_with_mode(std::filesystem::path const& path,
                                                                   std::string_view bytes, unsigned mode);

// Compares two texts in time that depends only on their lengths.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

// The first `max_chars` code points of a UTF-8 text (invalid bytes count as one each).
[[nodiscard]] std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// The number of code points of a UTF-8 text.
[[nodiscard]] std::size_t utf8_length(std::string_view text);

// '*' in `pattern` stands for any run of characters other than '/'; everything else must match
// as it stands.
[[nodiscard]] bool path_matches(std::string_view pattern, std::string_view path);

// Aborts this process's TCP connection to the given peer with a reset (a test scenario).
void reset_connection_to(std::string const& remote_addr, int remote_port);

}  // namespace qc::core_process

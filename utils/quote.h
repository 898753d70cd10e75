#pragma once

// The quoted form of a path or text in log lines: between double quotes, with each backslash
// doubled and quotes and control characters escaped:
//   \t \r \n \0 \" \\   as written here,
//   other control characters (and invisible format characters such as U+200B, U+2028,
//   the bidirectional overrides and U+FEFF) as \u{<lower-case hex>},
//   bytes that are not valid UTF-8 as \x<upper-case hex>.
// Example: C:\data\a"b<newline> gives "C:\\data\\a\"b\n".

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::utils {

[[nodiscard]] std::string quoted_text(std::string_view text);
[[nodiscard]] std::string quoted_path(std::filesystem::path const& path);

}  // namespace qc::utils

#pragma once

// XDG desktop entries (the autostart and the scheme-handler files).

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::shell::plugins {

// One argument of an Exec key, quoted as the desktop entry rules ask: in double quotes when it
// holds a reserved character, '"', '`', '$' and '\' escaped inside, '%' doubled, and every '\'
// then doubled again for the string value. Line breaks cannot be written: an error.
[[nodiscard]] tl::expected<std::string, std::string> exec_argument(std::string_view arg);

// A string value (Name=): '\' doubled; line breaks and tabs escaped.
[[nodiscard]] std::string entry_string(std::string_view value);

// Writes `text` to `file` (its folder made first), replacing it.
[[nodiscard]] tl::expected<void, std::string> write_entry(std::filesystem::path const& file, std::string const& text);

}  // namespace qc::shell::plugins

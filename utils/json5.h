#pragma once

// A JSON5 reader (JSON with comments, trailing commas, unquoted keys, single-quoted strings,
// hexadecimal numbers, Infinity and NaN, and the other JSON5 relaxations) into nlohmann::json,
// whose objects keep their members sorted by key. A key given twice keeps the last value.
//
// Errors name the place and the kind of fault, never the text there (a configuration file may
// hold keys): "unexpected character at line 3 column 7". Nesting deeper than the bound is an
// error, never a deep recursion.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qc::utils {

struct Json5Error {
  std::string description;  // "unexpected character", "unterminated string", ...
  std::size_t line = 1;     // 1-based
  std::size_t column = 1;   // 1-based, in code points
  std::string message;      // description + " at line <line> column <column>"
};

struct Json5Options {
  std::size_t max_depth = 256;  // arrays and objects open at once
};

[[nodiscard]] tl::expected<nlohmann::json, Json5Error> parse_json5(std::string_view text,
                                                                   Json5Options const& options = {});

}  // namespace qc::utils

#pragma once

// Texts that Debian's yaml-cpp 0.7 cannot be given: it recurses once per nesting level without a
// bound, and it loops without end, allocating, when a flow entry (",") outside every flow
// collection reaches the place of a document's root. Every reader checks a text here before it
// parses it: a bracket count, then a parse that only counts events.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qc::utils {

// Texts nested deeper than this (an upper bound from flow brackets, indentation and compact
// "- " runs) are refused.
inline constexpr std::size_t kYamlMaxNesting = 256;
[[nodiscard]] bool yaml_nesting_too_deep(std::string_view text);
// Why a text must not be given to the parser, or nothing.
[[nodiscard]] std::optional<std::string> yaml_parser_hazard(std::string_view text);

}  // namespace qc::utils

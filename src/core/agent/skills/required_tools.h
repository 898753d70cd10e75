#pragma once

// The tools a skill's manifest requires that a set of offered tool names lacks.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qc::agent::skills {

// One step of the walk over `required` from `next`: the text "Required tool `<name>` is
// unavailable" for the next required tool that `available` lacks (`next` moves past it), or
// nothing at the end.
[[nodiscard]] std::optional<std::string> first_missing_required_tool(
    std::span<std::string const> required, std::set<std::string, std::less<>> const& available, std::size_t& next);

}  // namespace qc::agent::skills

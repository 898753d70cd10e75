/*
 * Walks a skill's required tools from the caller's cursor and stops at the first one not on offer.
 */
#include "core/agent/skills/required_tools.h"

namespace qc::agent::skills {

std::optional<std::string> first_missing_required_tool(std::span<std::string const> required,
                                                       std::set<std::string, std::less<>> const& available,
                                                       std::size_t& next) {
  while (next < required.size()) {
    // Step past the tool before testing it, so the next call resumes after it.
    std::string const& tool = required[next++];
    if (!available.contains(tool)) return "Required tool `" + tool + "` is unavailable";
  }
  return std::nullopt;
}

}  // namespace qc::agent::skills

#pragma once

// The fixed table of the agent's built-in tools as the model sees them: the system prompt lists
// them in table order (loadable rows by name only), the call grammar and schema take their names
// from it, `tool.view` loads a loadable row's signature, and the session store checks stored
// tool names against it.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qc::agent::runtime {

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view signature;                  // the argument object in compact type notation
  std::span<std::string_view const> examples;  // compact JSON argument objects, most rows none
  bool loadable = false;                       // a rare tool, loaded with tool.view
};

inline constexpr std::size_t kToolCatalogueSize = 48;

extern std::array<ToolSpec, kToolCatalogueSize> const kToolCatalogue;

// The row whose name equals `name` byte for byte, or nullptr; a linear search in table order.
[[nodiscard]] ToolSpec const* find_tool_spec(std::string_view name);

// The largest number of characters of a tool result that the conversation stores.
inline constexpr std::size_t kReadToolResultCharCap = 16'000;
inline constexpr std::size_t kToolResultCharCap = 4'800;
[[nodiscard]] std::size_t tool_result_char_cap(std::string_view name);

}  // namespace qc::agent::runtime

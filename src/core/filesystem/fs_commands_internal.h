#pragma once

// The link calls of create_symlink, replaceable so that a test can refuse symbolic links as a
// file system without them would.

#include <tl/expected.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace qc::filesystem::internal {

struct LinkCalls {
  std::function<int(char const* target, char const* link)> symlink;
  std::function<int(char const* target, char const* link)> hardlink;
};

[[nodiscard]] LinkCalls const& system_link_calls();

[[nodiscard]] tl::expected<std::string, std::string> create_symlink_with(std::string_view target, std::string_view link,
                                                                         LinkCalls const& calls);

}  // namespace qc::filesystem::internal

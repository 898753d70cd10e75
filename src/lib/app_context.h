#pragma once

// What the run step and the setup step read from the application context: identity, version, the
// configured windows and the deep-link schemes. The run step builds it on a thread with an 8 MiB
// stack (build_on_large_stack); the generated context of the application-context module replaces
// these built-in values once that module exists.

#include "platform/shell/window.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qc::lib {

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<shell::WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
};

// The shipped configuration: "Quorix Chat", app.quorix.chat, this build's version, one window
// "main" of 1200 by 800 (at least 1024 by 740), no deep-link schemes.
[[nodiscard]] AppContext builtin_app_context();

inline constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. The thread cannot be made
// only for lack of resources: that is the fatal error "unable to create thread with 8MiB stack".
[[nodiscard]] tl::expected<AppContext, std::string> build_on_large_stack(
    std::function<tl::expected<AppContext, std::string>()> const& build);

}  // namespace qc::lib

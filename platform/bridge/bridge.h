#pragma once

// The page's bridge object window.__QUORIX__ (docs/ipc.md), one script for both back-ends: a
// prelude sets window.__QUORIX_CONFIG__ for the transport, then bridge.js follows.

#include <string>
#include <string_view>

namespace qc::bridge {

// The desktop script, injected at document start into the application's top-level document:
// IPC over ipc://localhost, messages through __deliver.
[[nodiscard]] std::string webkit_bridge_script(std::string_view window_label);

// The headless script, served from the page's own origin (no inline script): IPC and the event
// stream over http://127.0.0.1:<port>, the token taken from the address fragment.
[[nodiscard]] std::string http_bridge_script(std::string_view origin);

}  // namespace qc::bridge

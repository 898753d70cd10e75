// The bridge object of the desktop back-end: window.__QUORIX__ as docs/ipc.md describes it, over
// POST ipc://localhost/<command>; the host evaluates __deliver(message) in the main frame. The
// script itself is shared with the headless back-end (platform/bridge).

#include "platform/desktop/desktop.h"

#include "platform/bridge/bridge.h"

namespace qc::desktop {

std::string bridge_script(std::string_view window_label) { return bridge::webkit_bridge_script(window_label); }

}  // namespace qc::desktop

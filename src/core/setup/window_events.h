#pragma once

// The window-event handler of "main": follows the system theme (the event `theme-changed`) and
// turns a click on the close button into hiding the window. The application then stays in the
// tray only while a reply streams or a download runs and the tray icon exists; otherwise it asks
// to exit with code 0 (announced, 400 ms later).

#include "platform/shell/app.h"
#include "platform/shell/window.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::setup {

inline constexpr std::string_view kTrayIconId = "tray";

struct WindowEventServices {
  // Streamed local HTTP requests in flight (the core-process link's count); none: 0.
  std::function<std::size_t()> active_streams;
  // Running downloads: the entry count of the downloads member, read without waiting; nullopt
  // when its lock is busy (counted as one). None: 0.
  std::function<std::optional<std::size_t>()> running_downloads;
  // Offers the close-to-tray notice with the given text (shown at most once).
  std::function<void(shell::App&, std::string text)> show_close_to_tray_notice;
};

// The notice text for what is running (both counts not 0: "reply and download").
[[nodiscard]] std::string close_to_tray_text(std::size_t streams, std::size_t downloads);

// handle_window_event for the window "main".
void handle_window_event(shell::App& app, WindowEventServices const& services, shell::Window& window,
                         shell::WindowEvent& event);

}  // namespace qc::setup

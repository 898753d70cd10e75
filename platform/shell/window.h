#pragma once

// Windows by label and their events. A back-end creates the windows (headless: records with a
// visibility state; desktop: GTK windows with a web view); the application finds them by label.

#include "platform/shell/desktop.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::shell {

enum class Theme : std::uint8_t { Light, Dark };

// Configured size of a window (from the application context, or from the page's request for a
// new window).
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool create_at_start = true;
  // The application page the window shows (a path of the embedded front end).
  std::string url = "index.html";
  bool resizable = true;
  bool center = true;
  // Created visible (configured windows start hidden until the program shows them).
  bool visible = false;
};

// Where a window sits and how large it is: the outer position and the inner (content) size, in
// logical pixels.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(WindowGeometry const&) const = default;
};

struct WindowEvent {
  // Moved and Resized come from back-ends that place real windows on a screen.
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, ThemeChanged, Focused, Unfocused, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  Theme theme = Theme::Light;  // ThemeChanged
  bool focused = false;        // Focused/Unfocused
  // CloseRequested: a handler sets this to keep the window open.
  bool prevent_close = false;
};

using WindowResult = tl::expected<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual std::string const& label() const = 0;
  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual WindowResult unminimize() = 0;
  virtual WindowResult minimize() = 0;
  virtual WindowResult toggle_maximize() = 0;
  // Destroys the window without asking (the close path asks first, see App::close_window).
  virtual WindowResult destroy() = 0;
  // The window's own theme: a fixed one, or none to follow the system.
  virtual WindowResult set_theme(std::optional<Theme> theme) = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
  [[nodiscard]] virtual bool is_minimized() const = 0;
  [[nodiscard]] virtual bool is_maximized() const = 0;
  [[nodiscard]] virtual bool is_focused() const = 0;
  [[nodiscard]] virtual std::string title() const = 0;
  // The theme the window shows now.
  [[nodiscard]] virtual Theme theme() const = 0;
  // Position and size on the screen; none where the back-end shows no real window.
  [[nodiscard]] virtual std::optional<WindowGeometry> geometry() const { return std::nullopt; }
  // Moves and resizes the window (the minimum size still holds).
  virtual WindowResult set_geometry(WindowGeometry const&) {
    return tl::make_unexpected(std::string(kNotAvailableWithoutWindow));
  }

  // The window's own event handlers (the setup step attaches one to "main"). Main thread only.
  void on_event(std::function<void(Window&, WindowEvent&)> handler) { m_handlers.push_back(std::move(handler)); }
  void fire(WindowEvent& event) {
    for (auto& h : m_handlers) h(*this, event);
  }

 private:
  std::vector<std::function<void(Window&, WindowEvent&)>> m_handlers;
};

class Windows {
 public:
  void add(std::shared_ptr<Window> window);
  void remove(std::string_view label);
  [[nodiscard]] std::shared_ptr<Window> get(std::string_view label) const;
  [[nodiscard]] std::vector<std::shared_ptr<Window>> list() const;
  [[nodiscard]] std::vector<std::string> labels() const;

 private:
  mutable std::mutex m_mutex;  // guards m_windows
  std::map<std::string, std::shared_ptr<Window>, std::less<>> m_windows;
};

}  // namespace qc::shell

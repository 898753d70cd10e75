#pragma once

// Desktop facilities as interfaces: the tray icon and its menu, native file dialogs and desktop
// notifications. A back-end supplies them; the headless one has no tray, refuses dialogs with
// kNotAvailableWithoutWindow and records notifications.

#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::shell {

inline constexpr std::string_view kNotAvailableWithoutWindow = "not available without a window";

// An RGBA image, 8 bits a channel, rows top to bottom with no gap.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// One entry of a tray menu; an entry with children is a submenu, one with an empty id a separator.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> children;
  std::optional<Image> icon = {};
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual std::string const& id() const = 0;
  virtual tl::expected<void, std::string> set_tooltip(std::string_view text) = 0;
  virtual tl::expected<void, std::string> set_menu(std::vector<MenuItem> items) = 0;
  // Changes the text of one menu entry (status lines of the tray menu).
  virtual tl::expected<void, std::string> set_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual tl::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) = 0;
  virtual tl::expected<void, std::string> set_item_icon(std::string_view item_id, Image image) = 0;
  // RGBA pixels, row by row.
  virtual tl::expected<void, std::string> set_icon(int width, int height, std::vector<unsigned char> rgba) = 0;
  // Menu entry chosen (by id) and icon clicked; called on the main thread.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void()> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds a tray icon; an error when the session has no tray host.
  virtual tl::expected<std::shared_ptr<TrayIcon>, std::string> create(std::string id) = 0;
  [[nodiscard]] virtual std::shared_ptr<TrayIcon> get(std::string_view id) const = 0;
};

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileDialogFilter> filters;
  bool directory = false;
  bool multiple = false;
  // The window the dialog belongs to (the caller's label).
  std::string parent_window;
  // Where the dialog starts, and the file name a save dialog suggests.
  std::optional<std::string> current_folder;
  std::optional<std::string> current_name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths (one unless `multiple`), or nullopt when the user cancelled. Called off the
  // main thread; an implementation runs the dialog on the main loop and waits for it.
  virtual tl::expected<std::optional<std::vector<std::string>>, std::string> open(FileDialogOptions const& options) = 0;
  virtual tl::expected<std::optional<std::string>, std::string> save(FileDialogOptions const& options) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual tl::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace qc::shell

#pragma once

// The tray icon "tray" with its fourteen-entry menu (setup_tray), the menu's event handler, the
// status block that update_tray_status refreshes, and the one-time close-to-tray notice.

#include "core/state/guarded.h"
#include "platform/shell/app.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::tray_status {

inline constexpr std::string_view kTrayIconId = "tray";
inline constexpr std::string_view kSetupTarget = "app_lib::core::setup";
inline constexpr std::string_view kNoticeTarget = "app_lib::core::notifications";
inline constexpr std::string_view kNoticeStoreKey = "close_to_tray_notice_shown";
inline constexpr std::string_view kNoticeTitle = "Quorix Chat is still running";

// The argument `payload` of update_tray_status (keys exactly as written).
struct TrayStatusPayload {
  bool server_running = false;
  std::string server_url;
  std::string model_label;
  std::optional<std::string> runtime_label;
  std::uint64_t ram_used_mb = 0;
  std::uint64_t ram_total_mb = 0;
  std::uint8_t ram_percent = 0;
};

// Reads the payload; the error is the JSON reader's text ("missing field `server_url`",
// "invalid value: integer `300`, expected u8", …).
[[nodiscard]] tl::expected<TrayStatusPayload, std::string> decode_tray_status_payload(shell::Json const& j);

// The nine status items, by id, in the order the status block holds them.
inline constexpr std::array<std::string_view, 9> kStatusItemIds{
    "status_server",        "status_server_url",    "status_stop",     "status_model_label", "status_model_value",
    "status_runtime_label", "status_runtime_value", "status_ram_text", "status_ram_bar"};

struct TrayStatusItems {
  // The menu's icon; the nine handles are its item ids (kStatusItemIds).
  std::shared_ptr<shell::TrayIcon> icon;
  std::array<std::string, 9> handles;
  std::shared_ptr<state::Guarded<std::string>> last_server_url = std::make_shared<state::Guarded<std::string>>();
  std::shared_ptr<state::Guarded<bool>> server_running = std::make_shared<state::Guarded<bool>>(false);
};

// AppState's member 29: absent until the setup step has built the tray menu.
struct TrayStatusMember {
  static constexpr std::string_view state_member = "TrayStatusItems";
  state::Guarded<std::optional<TrayStatusItems>> items;
  // Held by one update for its whole course, so that updates run one at a time.
  std::mutex update;
};

// The fourteen entries of the tray menu with their first texts and images.
[[nodiscard]] std::vector<shell::MenuItem> tray_menu_items();

// Builds the tray icon "tray" (the default window icon, the menu, opening on either click) and
// fills TrayStatusItems. An error when the session has no tray.
[[nodiscard]] tl::expected<void, std::string> setup_tray(shell::App& app, shell::Image const& default_icon);

// The tray menu's handler (main thread): open, quit, copy URL, start or stop, model and runtime.
void handle_tray_menu_event(shell::App& app, std::string_view id);

// Un-minimises, shows and focuses "main", each step tried even when the one before failed.
void show_main_window(shell::App& app);

// update_tray_status: answers null, or the first failing menu change's text. Runs on a worker;
// each menu change runs on the main thread.
[[nodiscard]] tl::expected<void, std::string> update_tray_status(shell::App& app, TrayStatusPayload const& payload);

// show_close_to_tray_notice (blocking pool): shown at most once per store.json.
void show_close_to_tray_notice(shell::App& app, std::string const& text);

}  // namespace qc::tray_status

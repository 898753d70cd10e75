/*
 * Turns the events of a window into actions of the application. A theme change is passed on to the
 * front end; a close request is refused and becomes a hide, after which the running work and the
 * tray icon decide between a notice and an exit.
 */
#include "core/setup/window_events.h"

#include "utils/log.h"

namespace qc::setup {

namespace {
constexpr std::string_view kTarget = "app_lib::core::setup";
}

// At least one count must not be 0, as the caller ensures; with 0 and 0 the text would speak of a
// download.
std::string close_to_tray_text(std::size_t streams, std::size_t downloads) {
  std::string_view const what = streams && downloads ? "reply and download" : streams ? "reply" : "download";
  return fmt::format("Quorix Chat keeps finishing your {} in the tray. Choose Quit in the tray menu to exit.", what);
}

void handle_window_event(shell::App& app, WindowEventServices const& services, shell::Window& window,
                         shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::ThemeChanged: {
      std::string_view const theme = event.theme == shell::Theme::Dark ? "dark" : "light";
      QC_LOG_INFO(kTarget, "System theme changed to: {} for window: {}", theme, window.label());
      app.events().emit("theme-changed", theme);
      break;
    }
    case shell::WindowEvent::Kind::CloseRequested: {
      std::size_t const streams = services.active_streams ? services.active_streams() : 0;
      std::size_t downloads = 0;
      // A busy lock counts as one download, so work that may be running is not ended by an exit.
      if (services.running_downloads) downloads = services.running_downloads().value_or(1);
      bool const tray = app.tray() && app.tray()->get(kTrayIconId);
      event.prevent_close = true;
      (void)window.hide();
      if ((streams || downloads) && tray) {
        QC_LOG_INFO(kTarget, "Close hides to the tray: {} stream(s) and {} download(s) running", streams, downloads);
        if (services.show_close_to_tray_notice) {
          // A copy, because the task may run after the services have gone.
          auto notice = services.show_close_to_tray_notice;
          std::string text = close_to_tray_text(streams, downloads);
          // The notice reads and saves the store: file work, on the blocking pool.
          app.spawn_blocking([&app, notice, text = std::move(text)] { notice(app, text); });
        }
      } else {
        app.request_exit(0);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace qc::setup

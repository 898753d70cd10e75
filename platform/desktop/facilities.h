#pragma once

// The desktop back-end's tray (libayatana-appindicator3), file dialogs (GTK file chooser on the
// main loop) and notifications (libnotify).

#include "platform/shell/app.h"
#include "platform/shell/desktop.h"

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace qc::desktop {

// Whether a StatusNotifier host is registered on the session bus: only then does a tray icon
// show anywhere, so only then does "the tray exist".
[[nodiscard]] bool status_notifier_host_present();

// A tray icon on an application indicator with a GTK menu, without asking for a tray host (the
// tray facility asks first). Main thread.
[[nodiscard]] std::shared_ptr<shell::TrayIcon> make_indicator_icon(shell::App& app, std::string id);

// The GTK menu of an indicator icon (for tests that activate its items).
[[nodiscard]] GtkWidget* indicator_menu_for_testing(shell::TrayIcon& icon);
[[nodiscard]] GtkWidget* indicator_item_for_testing(shell::TrayIcon& icon, std::string_view item_id);

// Sets the application's tray, dialogs and notifier.
void install_desktop_facilities(shell::App& app);

}  // namespace qc::desktop

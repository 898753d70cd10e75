/*
 * Backs the shell's tray, file dialogs and notifications with an application indicator, GTK and
 * libnotify. Tray changes go through on_main, which blocks the caller until the main thread has
 * made them. File dialogs are refused on the main thread and posted to it from other threads,
 * where the caller sleeps until the response signal hands over the paths. A menu click travels the
 * other way, from GTK through on_activate to the icon's on_menu callback. Notifications are sent
 * from the calling thread, and a mutex guards the identifier they carry.
 */
#include "platform/desktop/facilities.h"

#include "platform/desktop/desktop.h"
#include "platform/shell/notification_identity.h"
#include "utils/log.h"

#include <gtk/gtk.h>
#if QC_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#if QC_HAVE_LIBNOTIFY
#include <libnotify/notify.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace qc::desktop {

namespace {

constexpr std::string_view kFacilitiesTarget = "platform::desktop";

// Runs `fn` on the main thread and waits for its answer (inline when already there).
template <class T>
T on_main(shell::App& app, std::function<T()> const& fn) {
  // The optional lets T lack a default constructor. The captured references stay valid because
  // this frame waits inside invoke_and_wait, and the dereference at the end relies on fn having
  // run by then.
  std::optional<T> result;
  shell::invoke_and_wait(app.main_loop(), [&] { result = fn(); });
  return std::move(*result);
}

// Returns a new reference that the caller must release, or null unless the buffer holds exactly
// four bytes per pixel: a 16 by 16 image needs 16 * 16 * 4 = 1024 bytes, and 1023 or 1025 are
// refused.
GdkPixbuf* pixbuf_of(int width, int height, std::vector<unsigned char> const& rgba) {
  // The signs are tested first because a negative size cast to size_t would turn into a huge
  // positive one.
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf outlives rgba. The pixbuf takes its own reference
  // to the bytes, which is why ours is dropped right after.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// Blocks the calling thread while it asks the bus. No bus, no watcher, a timeout or an answer of
// the wrong type all count as no host.
bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool present = false;
  // NO_AUTO_START keeps the question from launching a watcher that is not running. The call gives
  // up after 2000 ms, and a failed call leaves reply null and error set.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (reply) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // The reply signature only promises a variant, so the type inside must be checked before it is
    // read as a boolean.
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return present;
}

namespace {

// Owns one indicator, its GTK menu and the PNG it currently shows. The setters run their bodies on
// the main thread, so m_items, m_tooltip and the icon file fields are changed there and need no
// lock of their own.
class IndicatorIcon final : public shell::TrayIcon {
 public:
  IndicatorIcon(shell::App& app, std::string id) : m_app(app), m_id(std::move(id)) {
#if QC_HAVE_APPINDICATOR
    m_indicator =
        app_indicator_new(m_id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
#endif
    m_menu = gtk_menu_new();
    // A new widget starts with a floating reference. Sinking it makes the menu ours, so the
    // destructor has a reference to give back whatever the indicator does with its own.
    g_object_ref_sink(m_menu);
#if QC_HAVE_APPINDICATOR
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
#endif
  }

  ~IndicatorIcon() override {
#if QC_HAVE_APPINDICATOR
    // The indicator is released while its menu is still whole; the menu is torn down after it.
    if (m_indicator) g_object_unref(m_indicator);
#endif
    if (m_menu) {
      // Destroying takes down the rows and their submenus, and the unref then returns the
      // reference sunk in the constructor.
      gtk_widget_destroy(m_menu);
      g_object_unref(m_menu);
    }
    if (!m_icon_file.empty()) ::unlink(m_icon_file.c_str());
  }

  [[nodiscard]] std::string const& id() const override { return m_id; }

  tl::expected<void, std::string> set_tooltip(std::string_view text) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
#if QC_HAVE_APPINDICATOR
      app_indicator_set_title(m_indicator, std::string(text).c_str());
#endif
      // set_icon passes this text as the icon's description, so a new tooltip reaches that
      // description at the next set_icon.
      m_tooltip = std::string(text);
      return {};
    });
  }

  // Replaces the whole menu but keeps the GtkMenu itself, since the indicator was given that
  // widget at construction.
  tl::expected<void, std::string> set_menu(std::vector<shell::MenuItem> items) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
      GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu));
      for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      // Frees the list cells only: the list is our copy, while the widgets belonged to the menu
      // and are already destroyed.
      g_list_free(children);
      // The entries point at the widgets just destroyed, so they must go before build fills the
      // map with the new ones.
      m_items.clear();
      build(GTK_MENU_SHELL(m_menu), items);
      // GTK 3 widgets start hidden, so freshly built rows would not appear without this.
      gtk_widget_show_all(m_menu);
      return {};
    });
  }

  tl::expected<void, std::string> set_item_text(std::string_view item_id, std::string_view text) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
      // The map's transparent comparison looks up a string_view without building a string.
      // Separators and rows with an empty id are not in the map and cannot be reached here.
      auto const it = m_items.find(item_id);
      if (it == m_items.end()) return tl::make_unexpected(missing(item_id));
      gtk_label_set_text(GTK_LABEL(it->second.label), std::string(text).c_str());
      return {};
    });
  }

  tl::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
      auto const it = m_items.find(item_id);
      if (it == m_items.end()) return tl::make_unexpected(missing(item_id));
      gtk_widget_set_sensitive(it->second.item, enabled ? TRUE : FALSE);
      return {};
    });
  }

  tl::expected<void, std::string> set_item_icon(std::string_view item_id, shell::Image image) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
      auto const it = m_items.find(item_id);
      if (it == m_items.end()) return tl::make_unexpected(missing(item_id));
      GdkPixbuf* pixbuf = pixbuf_of(image.width, image.height, image.rgba);
      // A bad image is an error here and leaves the old picture in place, whereas build skips it
      // and keeps the row.
      if (!pixbuf) return tl::make_unexpected(std::string("the menu icon is not a whole RGBA image"));
      gtk_image_set_from_pixbuf(GTK_IMAGE(it->second.image), pixbuf);
      gtk_widget_show(it->second.image);
      // The image widget holds its own reference to the pixbuf by now.
      g_object_unref(pixbuf);
      return {};
    });
  }

  // Writes the pixels to a new PNG, points the indicator at it, then deletes the previous file. If
  // the image is malformed or the save fails, the old icon and its file stay as they were.
  tl::expected<void, std::string> set_icon(int width, int height, std::vector<unsigned char> rgba) override {
    return on_main<tl::expected<void, std::string>>(m_app, [&]() -> tl::expected<void, std::string> {
      GdkPixbuf* pixbuf = pixbuf_of(width, height, rgba);
      if (!pixbuf) return tl::make_unexpected(std::string("the tray icon is not a whole RGBA image"));
      // The indicator names its icon by file: a PNG in the user's runtime folder.
      std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "quorix-chat-tray";
      // The error code keeps create_directories from throwing; a folder that could not be made
      // shows up as a failed save below.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      ::chmod(dir.c_str(), 0700);
      // The process id keeps two running instances apart and the serial keeps successive icons
      // apart, so the file on display is not overwritten. For the id `main` in process 4242 the
      // first names are main-4242-1 and main-4242-2.
      std::string const name = m_id + "-" + std::to_string(::getpid()) + "-" + std::to_string(++m_icon_serial);
      std::filesystem::path const file = dir / (name + ".png");
      GError* error = nullptr;
      bool const saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
      g_object_unref(pixbuf);
      if (!saved) {
        // The message is copied out before the GError that holds it is freed.
        std::string message = error ? error->message : "cannot write the tray icon";
        if (error) g_error_free(error);
        return tl::make_unexpected(message);
      }
#if QC_HAVE_APPINDICATOR
      // The indicator takes a folder and an icon name without the extension, which is why name is
      // kept apart from file.
      app_indicator_set_icon_theme_path(m_indicator, dir.c_str());
      app_indicator_set_icon_full(m_indicator, name.c_str(), m_tooltip.c_str());
#endif
      // The old file goes only after the indicator has been given the new name.
      if (!m_icon_file.empty()) ::unlink(m_icon_file.c_str());
      m_icon_file = file.string();
      return {};
    });
  }

  GtkWidget* menu() const { return m_menu; }
  GtkWidget* item(std::string_view id) const {
    auto const it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second.item;
  }

 private:
  // Borrowed pointers: the menu owns these widgets, and they are valid until the next set_menu
  // destroys them.
  struct Item {
    GtkWidget* item;
    GtkWidget* label;
    GtkWidget* image;
  };

  static std::string missing(std::string_view id) { return "the tray menu has no item `" + std::string(id) + "`"; }

  // Appends one row per item and calls itself for submenus, so m_items ends up flat and an id is
  // found at any depth. An item with neither id nor children becomes a separator, and its text is
  // ignored.
  void build(GtkMenuShell* shell_menu, std::vector<shell::MenuItem> const& items) {
    for (shell::MenuItem const& mi : items) {
      if (mi.id.empty() && mi.children.empty()) {
        gtk_menu_shell_append(shell_menu, gtk_separator_menu_item_new());
        continue;
      }
      // The row is assembled by hand from a box so that its image and label stay reachable for
      // set_item_icon and set_item_text.
      GtkWidget* item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GtkWidget* image = gtk_image_new();
      GtkWidget* label = gtk_label_new(mi.text.c_str());
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      gtk_widget_set_sensitive(item, mi.enabled ? TRUE : FALSE);
      if (mi.icon) {
        // An icon with a wrong size is passed over, and the row keeps an empty image.
        if (GdkPixbuf* pixbuf = pixbuf_of(mi.icon->width, mi.icon->height, mi.icon->rgba)) {
          gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
          g_object_unref(pixbuf);
        }
      }
      // A row with children opens its submenu and reports no click; only leaf rows get an id to
      // send and the activate handler.
      if (!mi.children.empty()) {
        GtkWidget* sub = gtk_menu_new();
        build(GTK_MENU_SHELL(sub), mi.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else {
        // The item owns this copy of the id and frees it with itself, so a click does not depend
        // on the caller's MenuItem list.
        g_object_set_data_full(G_OBJECT(item), "qc-item-id", g_strdup(mi.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&IndicatorIcon::on_activate), this);
      }
      gtk_menu_shell_append(shell_menu, item);
      // A repeated id overwrites the earlier entry, so later text, icon and enabled changes reach
      // the row registered last. Parent rows with an id are registered too and can be relabelled.
      if (!mi.id.empty()) m_items[mi.id] = Item{item, label, image};
    }
  }

  // Static because GTK calls it as a plain C function; the icon arrives through data. A click with
  // no on_menu handler set is dropped.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorIcon*>(data);
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "qc-item-id"));
    if (id && self->on_menu) self->on_menu(id);
  }

  shell::App& m_app;  // owns the tray that owns this icon
  std::string const m_id;
#if QC_HAVE_APPINDICATOR
  AppIndicator* m_indicator = nullptr;
#endif
  GtkWidget* m_menu = nullptr;
  std::map<std::string, Item, std::less<>> m_items;
  std::string m_tooltip;
  std::string m_icon_file;
  unsigned m_icon_serial = 0;
};

// Keeps the created icons by id. Nothing here removes one, so an id stays taken for as long as the
// tray lives.
class DesktopTray final : public shell::Tray {
 public:
  explicit DesktopTray(shell::App& app) : m_app(app) {}

  tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> create(std::string id) override {
#if !QC_HAVE_APPINDICATOR
    return tl::make_unexpected(std::string("this build has no tray support"));
#endif
    // Asked before the lock is taken, because the bus call can block for seconds and get needs the
    // same mutex.
    if (!status_notifier_host_present())
      return tl::make_unexpected(std::string("no StatusNotifier host on the session bus: the tray cannot be shown"));
    std::lock_guard const lock(m_mutex);
    // The lock is held from this test to the insertion, so two callers with the same id cannot
    // both pass it.
    if (m_icons.contains(id)) return tl::make_unexpected("a tray icon with the id `" + id + "` exists already");
    auto icon = on_main<std::shared_ptr<shell::TrayIcon>>(m_app, [&] { return make_indicator_icon(m_app, id); });
    m_icons[id] = icon;
    return icon;
  }

  [[nodiscard]] std::shared_ptr<shell::TrayIcon> get(std::string_view id) const override {
    std::lock_guard const lock(m_mutex);
    auto const it = m_icons.find(id);
    return it == m_icons.end() ? nullptr : it->second;
  }

 private:
  shell::App& m_app;           // owns this tray
  mutable std::mutex m_mutex;  // guards m_icons
  std::map<std::string, std::shared_ptr<shell::TrayIcon>, std::less<>> m_icons;
};

// Turns the callback-driven GTK file chooser into calls that block until the user answers. Both
// public methods go through run and differ in the chooser action and in how they unpack the paths.
class GtkDialogs final : public shell::Dialogs {
 public:
  explicit GtkDialogs(shell::App& app) : m_app(app) {}

  tl::expected<std::optional<std::vector<std::string>>, std::string> open(shell::FileDialogOptions const& o) override {
    // Multiple selection applies to files only; the flag is ignored when a folder is asked for.
    auto r = run(o, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                 !o.directory && o.multiple);
    if (!r) return tl::make_unexpected(std::move(r).error());
    // Three outcomes stay distinct: an error if no dialog could run, an empty optional if the user
    // cancelled, and otherwise at least one path.
    if (r->empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(*r));
  }

  tl::expected<std::optional<std::string>, std::string> save(shell::FileDialogOptions const& o) override {
    auto r = run(o, GTK_FILE_CHOOSER_ACTION_SAVE, false);
    if (!r) return tl::make_unexpected(std::move(r).error());
    if (r->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(r->front()));
  }

 private:
  // Shared by the waiting thread and the dialog through a shared_ptr, so neither side depends on
  // the other's lifetime. The mutex guards done and paths.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> paths;
  };

  // Shows the dialog on the main loop and waits for its answer on the calling thread; no path
  // means the user cancelled.
  tl::expected<std::vector<std::string>, std::string> run(shell::FileDialogOptions const& o,
                                                          GtkFileChooserAction action, bool multiple) {
    // Blocking here would stop the very loop that has to deliver the response.
    if (m_app.main_loop().on_main_thread())
      return tl::make_unexpected(std::string("a file dialog cannot wait on the main thread"));
    auto wait = std::make_shared<Wait>();
    // The options and the wait are captured by value, so the posted work does not lean on the
    // caller's arguments.
    m_app.main_loop().post([this, o, action, multiple, wait] {
      GtkWindow* parent = nullptr;
      if (auto w = std::dynamic_pointer_cast<DesktopWindow>(m_app.windows().get(o.parent_window)))
        parent = w->gtk_window() ? GTK_WINDOW(w->gtk_window()) : nullptr;
      std::string const title = o.title.value_or(action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save" : "Open");
      // The native chooser is a plain object with no parent container to own it. The reference
      // returned here is ours and lives until on_response drops it.
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (o.current_folder && !o.current_folder->empty())
        gtk_file_chooser_set_current_folder(chooser, o.current_folder->c_str());
      if (o.current_name && !o.current_name->empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(chooser, o.current_name->c_str());
      for (shell::FileDialogFilter const& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions are expected without the dot: `png` gives the pattern *.png, while `.png`
        // would give *..png.
        for (std::string const& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
      }
      // GObject data holds a raw pointer, so the shared_ptr is boxed on the heap; the destroy
      // callback frees the box together with the dialog.
      auto* holder = new std::shared_ptr<Wait>(wait);
      g_object_set_data_full(G_OBJECT(dialog), "qc-wait", holder,
                             [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
      g_signal_connect(dialog, "response", G_CALLBACK(&GtkDialogs::on_response), nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    std::unique_lock lock(wait->mutex);
    // The predicate covers spurious wake-ups and a response that arrives before the wait begins.
    // There is no timeout: the caller waits for as long as the dialog is open.
    wait->cv.wait(lock, [&] { return wait->done; });
    return std::move(wait->paths);
  }

  // Runs on the main loop when the dialog closes. Any response other than accept leaves the list
  // empty, which run's callers read as cancelled.
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer) {
    auto* holder = static_cast<std::shared_ptr<Wait>*>(g_object_get_data(G_OBJECT(dialog), "qc-wait"));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        // Paths as text, lossily: the page gets UTF-8.
        char* display = g_filename_display_name(static_cast<char const*>(f->data));
        paths.emplace_back(display);
        g_free(display);
      }
      g_slist_free_full(files, g_free);
    }
    if (holder) {
      // This copy keeps the mutex and condition variable alive through notify_all, even if the
      // waiting thread has already returned and released its own.
      std::shared_ptr<Wait> wait = *holder;
      {
        std::lock_guard const lock(wait->mutex);
        wait->paths = std::move(paths);
        wait->done = true;
      }
      wait->cv.notify_all();
    }
    // Balances gtk_file_chooser_native_new and, through the destroy callback, frees the boxed
    // shared_ptr.
    g_object_unref(dialog);
  }

  shell::App& m_app;  // owns these dialogs
};

class DesktopNotifier final : public shell::Notifier, public shell::NotificationIdentity {
 public:
  // libnotify keeps one application name per process: the first identity sets it.
  tl::expected<void, std::string> register_identity(std::string_view identifier,
                                                    std::string_view display_name) override {
#if QC_HAVE_LIBNOTIFY
    {
      std::lock_guard const g(m_lock);
      // Stored before the library is initialised, so a later identity still replaces the
      // identifier even though the application name stays that of the first.
      m_identifier = std::string(identifier);
    }
    if (!notify_is_initted() && !notify_init(std::string(display_name).c_str()))
      return tl::make_unexpected(std::string("the notification library could not be initialised"));
    return {};
#else
    (void)identifier;
    (void)display_name;
    return tl::make_unexpected(std::string("this build has no notification support"));
#endif
  }

  tl::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
#if QC_HAVE_LIBNOTIFY
    // If no identity was registered first, the library is initialised here under a fixed name.
    if (!notify_is_initted() && !notify_init("Quorix Chat"))
      return tl::make_unexpected(std::string("the notification service is not available"));
    NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    // Copied out so that the lock is not held during the call to the notification server.
    std::string identifier;
    {
      std::lock_guard const g(m_lock);
      identifier = m_identifier;
    }
    // The notification server finds the application's name and icon by its desktop entry.
    if (!identifier.empty()) notify_notification_set_hint_string(n, "desktop-entry", identifier.c_str());
    GError* error = nullptr;
    bool const shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string message = error ? error->message : "the notification could not be shown";
      if (error) g_error_free(error);
      return tl::make_unexpected(message);
    }
    return {};
#else
    (void)title;
    (void)body;
    return tl::make_unexpected(std::string("this build has no notification support"));
#endif
  }

 private:
  std::mutex m_lock;
  std::string m_identifier;  // guarded by m_lock
};

}  // namespace

std::shared_ptr<shell::TrayIcon> make_indicator_icon(shell::App& app, std::string id) {
  return std::make_shared<IndicatorIcon>(app, std::move(id));
}

// Null when the icon is of another class. The widget is borrowed from the icon.
GtkWidget* indicator_menu_for_testing(shell::TrayIcon& icon) {
  auto* i = dynamic_cast<IndicatorIcon*>(&icon);
  return i ? i->menu() : nullptr;
}

GtkWidget* indicator_item_for_testing(shell::TrayIcon& icon, std::string_view item_id) {
  auto* i = dynamic_cast<IndicatorIcon*>(&icon);
  return i ? i->item(item_id) : nullptr;
}

// The application takes ownership of all three. The tray and the dialogs keep a reference back to
// it; the notifier needs none.
void install_desktop_facilities(shell::App& app) {
  app.set_tray(std::make_unique<DesktopTray>(app));
  app.set_dialogs(std::make_unique<GtkDialogs>(app));
  app.set_notifier(std::make_unique<DesktopNotifier>());
  QC_LOG_DEBUG(kFacilitiesTarget, "desktop facilities installed");
}

}  // namespace qc::desktop

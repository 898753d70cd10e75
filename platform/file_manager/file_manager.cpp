/*
 * Asks the desktop's file manager, over D-Bus, to reveal an item. The path becomes a file URI,
 * goes out as a one-element list in a blocking call, and any failing step returns GLib's message
 * at once.
 */
#include "platform/file_manager/file_manager.h"

#include <gio/gio.h>

namespace qc::platform {

namespace {

// Frees the GError on every return path. One slot serves all three GLib calls because each failure
// returns immediately, so the pointer is still null when the next call gets it.
struct GErrorText {
  GError* error = nullptr;
  GErrorText() = default;
  GErrorText(GErrorText const&) = delete;
  GErrorText& operator=(GErrorText const&) = delete;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  [[nodiscard]] std::string text() const {
    return error != nullptr ? std::string(error->message) : std::string("unknown error");
  }
};

}  // namespace

tl::expected<void, std::string> show_item_in_file_manager(std::filesystem::path const& item,
                                                          std::string const& dbus_address) {
  GErrorText err;
  GDBusConnection* bus = nullptr;
  if (dbus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        dbus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.error);
  }
  if (bus == nullptr) return tl::make_unexpected(err.text());
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &err.error);
  if (uri == nullptr) {
    g_object_unref(bus);
    return tl::make_unexpected(err.text());
  }
  // The builder is consumed by g_variant_new and the resulting floating variant by the call, so
  // neither is freed here.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err.error);
  g_object_unref(bus);
  if (reply == nullptr) return tl::make_unexpected(err.text());
  // ShowItems returns nothing of use; a non-null reply is itself the success.
  g_variant_unref(reply);
  return {};
}

}  // namespace qc::platform

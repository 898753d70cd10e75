#pragma once

// Shows an item selected in its folder through the desktop's file manager.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace qc::platform {

// org.freedesktop.FileManager1.ShowItems(["file://<item>"], "") on the session bus, or on the
// bus at `dbus_address` when it is not empty (tests run a private bus). Waits up to 10 s for the
// answer. The error is GLib's text: no bus, a path with no file URI, or no file manager.
[[nodiscard]] tl::expected<void, std::string> show_item_in_file_manager(std::filesystem::path const& item,
                                                                        std::string const& dbus_address = {});

}  // namespace qc::platform

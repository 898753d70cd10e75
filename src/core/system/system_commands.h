#pragma once

// The desktop commands of the front end: restarting, opening the configuration folder, opening
// a folder or revealing a file in the file manager, desktop notifications, the installer kind, the
// library probe and the macOS-only migration; and the clipboard routine copy_to_clipboard, which
// the tray and the agent use. Log target app_lib::core::system::commands.
//
// Nothing given here is ever run or opened with its default application: a folder is opened in
// the file manager, anything else is revealed (its folder opened with it selected).

#include "platform/known_folders/environment.h"
#include "platform/shell/app.h"
#include "platform/shell/desktop.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::system {

inline constexpr std::string_view kCommandsTarget = "app_lib::core::system::commands";
inline constexpr std::string_view kDisplayName = "Quorix Chat";

// The file manager, as the desktop offers it.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;
  // Opens a folder (an existing one, by its canonical path) in the file manager; does not wait.
  [[nodiscard]] virtual tl::expected<void, std::string> open_folder(std::filesystem::path const& folder) = 0;
  // Shows an item (by its canonical path) selected in its folder.
  [[nodiscard]] virtual tl::expected<void, std::string> reveal_item(std::filesystem::path const& item) = 0;
};

struct LinuxDesktopOptions {
  // The program that opens a folder, before the folder argument.
  std::vector<std::string> opener = {"xdg-open"};
  // The D-Bus address for org.freedesktop.FileManager1; empty: the session bus.
  std::string dbus_address;
};

// Folders through the opener; items through org.freedesktop.FileManager1.ShowItems, else by
// opening the item's folder.
[[nodiscard]] std::unique_ptr<DesktopActions> make_linux_desktop_actions(LinuxDesktopOptions options = {});

// relaunch: asks the event loop to exit with the restart code; the run step starts the program
// again.
void relaunch(shell::App& app);

// open_app_directory: the per-application configuration folder in the file manager.
[[nodiscard]] tl::expected<void, std::string> open_app_directory(platform::Environment const& env,
                                                                 std::string_view identifier, DesktopActions& desktop);

// open_file_explorer: a folder is opened, any other existing path revealed; a missing path opens
// nothing.
[[nodiscard]] tl::expected<void, std::string> open_file_explorer(std::string_view path, DesktopActions& desktop);

// reveal_in_file_manager: the canonical path revealed; a missing path is the system's error.
[[nodiscard]] tl::expected<void, std::string> reveal_in_file_manager(std::string_view path, DesktopActions& desktop);

// The Windows rule for a canonical path: its "\\?\" prefix is dropped when the plain drive path
// stays valid (under 261 UTF-16 units, components of at most 255 units without control
// characters, <>:"/\|?*, a final space or dot, or a reserved device name as stem).
[[nodiscard]] std::string simplify_verbatim_path(std::string_view path);

[[nodiscard]] tl::expected<void, std::string> show_desktop_notification(shell::Notifier* notifier,
                                                                        std::string_view title, std::string_view body);

// --- installer kind ---------------------------------------------------------------------------

enum class RegistryRoot { CurrentUser, LocalMachine };

// A registry value as stored: its type and its bytes (little-endian as the registry keeps them).
struct RegistryValue {
  enum class Type { Dword, DwordBigEndian, Text, Other };
  Type type = Type::Other;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

// The 32-bit number of a REG_DWORD (or REG_DWORD_BIG_ENDIAN, bytes reversed); nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> registry_dword(RegistryValue const& value);

struct UninstallSubkey {
  std::string name;
  std::optional<std::string> display_name;         // DisplayName, when it is a readable text
  std::optional<RegistryValue> windows_installer;  // WindowsInstaller
};

// The uninstall key (Software\Microsoft\Windows\CurrentVersion\Uninstall) of a root.
class UninstallKeys {
 public:
  virtual ~UninstallKeys() = default;
  // Subkeys in enumeration order; nothing when the key cannot be opened.
  [[nodiscard]] virtual std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot root) const = 0;
};

// Linux has no uninstall registry: no root opens.
[[nodiscard]] UninstallKeys const& linux_uninstall_keys();

// "setup_exe" for a subkey named "Quorix Chat" (current user first); else, for the first subkey
// whose DisplayName is exactly "Quorix Chat", "msi" when WindowsInstaller reads 1 and "setup_exe"
// otherwise; else "unknown".
[[nodiscard]] std::string get_installer_type(UninstallKeys const& keys);

// Loads the library by name through the loader's standard search and unloads it at once. A text
// holding "/" is refused: only library names are probed, never files.
[[nodiscard]] bool is_library_available(std::string_view library);

[[nodiscard]] inline bool migrate_macos_autostart_launchagent() { return false; }

// --- clipboard --------------------------------------------------------------------------------

// The clipboard program of the session: wl-copy under Wayland, xclip under X11; nothing without
// a display.
[[nodiscard]] std::optional<std::vector<std::string>> clipboard_command(platform::Environment const& env);

// Starts `argv` with its standard input a pipe, writes the text's UTF-8 bytes, closes the pipe and
// waits for it: "spawn clip: <error>", "write clip stdin: <error>", "wait clip: <error>".
[[nodiscard]] tl::expected<void, std::string> copy_to_clipboard(std::string_view text,
                                                                std::vector<std::string> const& argv);
// With the session's clipboard program.
[[nodiscard]] tl::expected<void, std::string> copy_to_clipboard(std::string_view text,
                                                                platform::Environment const& env);

}  // namespace qc::system

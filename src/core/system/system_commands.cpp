/*
 * Carries out the desktop commands on Linux and turns their failures into texts for the front end.
 * A path given by the caller is first made canonical, then handed to a DesktopActions object,
 * which either opens a folder or reveals an item, so the path rules stay apart from the way a
 * window is shown. The Linux object asks the file manager over D-Bus and falls back to its opener
 * program. The installer kind is likewise read through an interface, whose Linux form offers no
 * keys. The clipboard routine picks a program from the environment, feeds it through a pipe and
 * waits for it to end.
 */
#include "core/system/system_commands.h"

#include "platform/file_manager/file_manager.h"
#include "platform/known_folders/known_folders.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qc::system {

namespace fs = std::filesystem;

namespace {

// Path names on Linux may hold bytes that are not UTF-8, so this lossy text serves log lines only;
// the paths themselves are passed on unchanged.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

class LinuxDesktopActions final : public DesktopActions {
 public:
  explicit LinuxDesktopActions(LinuxDesktopOptions options) : m_options(std::move(options)) {}

  tl::expected<void, std::string> open_folder(fs::path const& folder) override {
    // The opener is copied because the options serve later calls too; the folder is then added as
    // one last argument, so spaces in it need no quoting.
    std::vector<std::string> argv = m_options.opener;
    argv.push_back(folder.native());
    // An error here means that the opener could not be started; what it does after that is not
    // reported.
    return utils::start_detached(std::move(argv)).map_error([](utils::OsError const& e) { return e.message; });
  }

  tl::expected<void, std::string> reveal_item(fs::path const& item) override {
    auto shown = platform::show_item_in_file_manager(item, m_options.dbus_address);
    // Success ends here, so the file manager and the opener do not both show the item.
    if (shown) return {};
    QC_LOG_DEBUG(kCommandsTarget, "the file manager cannot select {} ({}); opening its folder", text_of(item),
                 shown.error());
    // A bare name such as "x" has no parent, and an empty path would otherwise go to the opener;
    // the item itself is passed instead.
    fs::path const parent = item.has_parent_path() ? item.parent_path() : item;
    return open_folder(parent);
  }

 private:
  LinuxDesktopOptions m_options;
};

// Expects a stem already freed of its extension and of trailing spaces and dots. Letter case does
// not matter, and the digit must be 1 to 9: "com1" is reserved, while "com10" has five characters
// and is not.
bool is_reserved_device_name(std::string_view stem) {
  std::string const upper = utils::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

// UTF-16 code units of UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  // The loop relies on decode_utf8 moving pos past each character. A code point above 0xFFFF needs
  // a surrogate pair, so "a" followed by an emoji such as U+1F600 counts 1 + 2 = 3.
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) n += utils::decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
  return n;
}

// Links and dot components are resolved, which needs every part of the path to exist; a missing
// one comes back as the system's error text.
tl::expected<fs::path, std::string> canonical_of(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  return p;
}

}  // namespace

std::unique_ptr<DesktopActions> make_linux_desktop_actions(LinuxDesktopOptions options) {
  return std::make_unique<LinuxDesktopActions>(std::move(options));
}

void relaunch(shell::App& app) { app.request_restart(); }

tl::expected<void, std::string> open_app_directory(platform::Environment const& env, std::string_view identifier,
                                                   DesktopActions& desktop) {
  auto folder = platform::app_config_dir(env, identifier);
  if (!folder)
    return tl::make_unexpected(
        fmt::format("Failed to determine the application configuration folder: {}", folder.error().message));
  std::error_code ec;
  fs::path const canonical = fs::canonical(*folder, ec);
  // The || keeps is_directory from running after a failed resolution. A plain file at this place
  // is treated like a missing folder: success, with nothing opened.
  if (ec || !fs::is_directory(canonical, ec)) {
    // The folder is not created here; there is nothing to show yet.
    QC_LOG_INFO(kCommandsTarget, "open_app_directory: {} does not exist; nothing to open", text_of(*folder));
    return {};
  }
  if (auto opened = desktop.open_folder(canonical); !opened)
    return tl::make_unexpected("Failed to open app directory: " + opened.error());
  return {};
}

tl::expected<void, std::string> open_file_explorer(std::string_view path, DesktopActions& desktop) {
  auto canonical = canonical_of(path);
  if (!canonical) {
    QC_LOG_INFO(kCommandsTarget, "open_file_explorer: {} cannot be resolved ({}); nothing to open",
                utils::to_utf8_lossy(path), canonical.error());
    return {};
  }
  std::error_code ec;
  // If the type cannot be read, is_directory gives false and the path is revealed rather than
  // opened.
  auto opened = fs::is_directory(*canonical, ec) ? desktop.open_folder(*canonical) : desktop.reveal_item(*canonical);
  if (!opened) return tl::make_unexpected("Failed to open file explorer: " + opened.error());
  return {};
}

tl::expected<void, std::string> reveal_in_file_manager(std::string_view path, DesktopActions& desktop) {
  auto canonical = canonical_of(path);
  if (!canonical) return tl::make_unexpected(canonical.error());
  // An absolute Linux path starts with "/", so simplify_verbatim_path returns it unchanged.
  return desktop.reveal_item(fs::path(simplify_verbatim_path(canonical->native())));
}

std::string simplify_verbatim_path(std::string_view path) {
  std::string const original(path);
  if (!path.starts_with("\\\\?\\")) return original;
  std::string_view const plain = path.substr(4);
  // A drive letter, a colon and a backslash must follow the prefix; "\\?\UNC\server\share" fails
  // this and keeps its prefix.
  if (plain.size() < 3 || !((plain[0] >= 'A' && plain[0] <= 'Z') || (plain[0] >= 'a' && plain[0] <= 'z')) ||
      plain[1] != ':' || plain[2] != '\\')
    return original;
  // The count covers the drive part but not the four dropped characters, so at most 260 units
  // pass.
  if (utf16_units(plain) >= 261) return original;
  std::string_view rest = plain.substr(3);
  // Takes one component per pass. "C:\" has none and is accepted, and one final backslash leaves
  // nothing to check, while a doubled one gives an empty name and keeps the prefix.
  while (!rest.empty()) {
    std::size_t const sep = rest.find('\\');
    std::string_view const name = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (name.empty() || name == "." || name == "..") return original;
    if (utf16_units(name) > 255) return original;
    for (unsigned char c : name)
      if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
        return original;
    if (name.back() == ' ' || name.back() == '.') return original;
    std::string_view stem = name;
    // A dot at the start does not begin an extension, hence dot > 0. The trimming after it matters
    // for a name such as "CON .txt", whose stem "CON " must still be recognised as CON.
    if (std::size_t const dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    if (is_reserved_device_name(stem)) return original;
  }
  return std::string(plain);
}

tl::expected<void, std::string> show_desktop_notification(shell::Notifier* notifier, std::string_view title,
                                                          std::string_view body) {
  if (notifier == nullptr) return tl::make_unexpected(std::string("notifications are not available in this session"));
  return notifier->notify(title, body);
}

std::optional<std::uint32_t> registry_dword(RegistryValue const& value) {
  // The length is checked before the type, so the four indexed reads below stay within the bytes.
  if (value.bytes.size() != 4) return std::nullopt;
  auto const& b = value.bytes;
  // The first byte is the lowest: {1, 0, 0, 0} gives 1. In the big-endian branch {0, 0, 0, 1}
  // gives 1.
  if (value.type == RegistryValue::Type::Dword)
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  if (value.type == RegistryValue::Type::DwordBigEndian)
    return static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
           static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
  return std::nullopt;
}

UninstallKeys const& linux_uninstall_keys() {
  struct None final : UninstallKeys {
    std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot) const override { return std::nullopt; }
  };
  // One object for the whole run, so the returned reference stays valid after the call.
  static None const none;
  return none;
}

std::string get_installer_type(UninstallKeys const& keys) {
  constexpr RegistryRoot kRoots[] = {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine};
  // Key names are searched in both roots before any display name is looked at. A named key under
  // the machine root therefore wins over a product code of the current user; merging the two loops
  // would change that.
  for (RegistryRoot root : kRoots) {
    auto subkeys = keys.subkeys(root);
    if (!subkeys) continue;
    for (UninstallSubkey const& k : *subkeys)
      if (k.name == kDisplayName) return "setup_exe";
  }
  for (RegistryRoot root : kRoots) {
    auto subkeys = keys.subkeys(root);
    if (!subkeys) continue;
    for (UninstallSubkey const& k : *subkeys) {
      if (!k.display_name || *k.display_name != kDisplayName) continue;
      // A missing value, a text or a wrong length yields no number, which never equals 1, so the
      // answer is then "setup_exe". The first matching display name decides and later ones are not
      // read.
      bool const msi = k.windows_installer && registry_dword(*k.windows_installer) == 1u;
      return msi ? "msi" : "setup_exe";
    }
  }
  return "unknown";
}

bool is_library_available(std::string_view library) {
  std::string const name(library);
  if (name.find('/') != std::string::npos) {
    QC_LOG_INFO(kCommandsTarget, "Library {} is not available: only library names are looked up, not paths", name);
    return false;
  }
  (void)::dlerror();
  // RTLD_NOW resolves the functions at load, so a library with unresolved symbols counts as
  // unavailable. Loading also runs the library's initialisers.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so the text is fetched once and kept; a second call would give
    // null.
    char const* why = ::dlerror();
    QC_LOG_INFO(kCommandsTarget, "Library {} is not available: {}", name, why != nullptr ? why : "unknown error");
    return false;
  }
  ::dlclose(handle);
  return true;
}

std::optional<std::vector<std::string>> clipboard_command(platform::Environment const& env) {
  auto set = [&](std::string_view name) {
    auto v = env.get(name);
    // A variable set to an empty text counts as unset.
    return v && !v->empty();
  };
  // Wayland is asked first because such a session often sets DISPLAY as well, for X11 programs.
  if (set("WAYLAND_DISPLAY")) return std::vector<std::string>{"wl-copy"};
  if (set("DISPLAY")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
  return std::nullopt;
}

tl::expected<void, std::string> copy_to_clipboard(std::string_view text, std::vector<std::string> const& argv) {
  utils::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = utils::Stdio::Pipe;
  options.stdout_mode = utils::Stdio::Inherit;
  options.stderr_mode = utils::Stdio::Inherit;
  auto child = utils::spawn_process(options);
  if (!child) return tl::make_unexpected("spawn clip: " + child.error().message);
  // The write end is moved out of the child so that this function decides when it closes.
  utils::UniqueFd in = std::move(child->stdin_pipe());
  std::string_view rest = text;
  std::optional<std::string> write_error;
  while (!rest.empty()) {
    ssize_t const n = ::write(in.get(), rest.data(), rest.size());
    if (n < 0) {
      // A signal interrupted the write before any byte went out, so the same rest is tried again.
      if (errno == EINTR) continue;
      write_error = utils::last_os_error().message;
      break;
    }
    if (n == 0) {
      write_error = "failed to write whole buffer";
      break;
    }
    // A pipe may take only part of the text; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The pipe must close before the wait: a program that reads to the end of its input would
  // otherwise never finish, and both sides would wait for each other.
  in.reset();
  auto status = child->wait();
  // Checked only after the wait, so a child whose pipe broke is still waited for. A write error
  // takes precedence over a wait error, and the exit status is ignored.
  if (write_error) return tl::make_unexpected("write clip stdin: " + *write_error);
  if (!status) return tl::make_unexpected("wait clip: " + status.error().message);
  return {};
}

tl::expected<void, std::string> copy_to_clipboard(std::string_view text, platform::Environment const& env) {
  auto argv = clipboard_command(env);
  if (!argv) return tl::make_unexpected(std::string("spawn clip: no clipboard program for this session (no display)"));
  return copy_to_clipboard(text, *argv);
}

}  // namespace qc::system

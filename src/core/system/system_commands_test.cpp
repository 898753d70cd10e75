/*
 * Checks the rules that need no window, bus or clipboard program: the installer kind, the verbatim
 * path prefix, the library probe and the choice of clipboard program. Two tests run tables of
 * cases, with each row's name or input put into the failure message. The registry is replaced by a
 * map from root to subkeys, and the environment by a fake that starts without a display, so the
 * results do not depend on the session.
 */
#include "core/system/system_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qc::system {
namespace {

namespace fs = std::filesystem;

// A root that is absent from the map acts as a key that cannot be opened, which differs from a
// root present with an empty list.
class FakeUninstallKeys final : public UninstallKeys {
 public:
  std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot root) const override {
    auto it = roots.find(root);
    if (it == roots.end()) return std::nullopt;
    return it->second;
  }
  std::map<RegistryRoot, std::vector<UninstallSubkey>> roots;
};

// Lays the number out lowest byte first, as registry_dword reads it: dword(1) holds {1, 0, 0, 0}.
RegistryValue dword(std::uint32_t v) {
  return {RegistryValue::Type::Dword,
          {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
           static_cast<std::uint8_t>(v >> 24)},
          {}};
}

TEST(InstallerTypeTest, UninstallKeyRules) {
  using R = RegistryRoot;
  struct Case {
    std::string_view name;
    std::map<R, std::vector<UninstallSubkey>> roots;
    std::string_view expected;
  };
  // It has no display name, so only the search by key name can find it.
  UninstallSubkey const named{"Quorix Chat", std::nullopt, std::nullopt};
  // The key name is a product code that never equals the product's name, so these rows depend on
  // the display name alone.
  auto product = [](std::string display, std::optional<RegistryValue> installer) {
    return UninstallSubkey{"{1234-ABCD}", std::move(display), std::move(installer)};
  };
  // Its bytes are empty, so registry_dword refuses it by length although the text reads "1".
  RegistryValue const text_one{RegistryValue::Type::Text, {}, "1"};
  RegistryValue const big_endian_one{RegistryValue::Type::DwordBigEndian, {0, 0, 0, 1}, {}};
  Case const cases[] = {
      {"nothing opens", {}, "unknown"},
      {"a key named after the product under the machine root", {{R::LocalMachine, {named}}}, "setup_exe"},
      {"product code with WindowsInstaller 1", {{R::CurrentUser, {product("Quorix Chat", dword(1))}}}, "msi"},
      {"big-endian 1", {{R::CurrentUser, {product("Quorix Chat", big_endian_one)}}}, "msi"},
      {"WindowsInstaller 0", {{R::CurrentUser, {product("Quorix Chat", dword(0))}}}, "setup_exe"},
      {"WindowsInstaller missing", {{R::CurrentUser, {product("Quorix Chat", std::nullopt)}}}, "setup_exe"},
      {"WindowsInstaller as text", {{R::CurrentUser, {product("Quorix Chat", text_one)}}}, "setup_exe"},
      {"letter case differs", {{R::CurrentUser, {product("quorix chat", dword(1))}}}, "unknown"},
      {"more text after the name", {{R::CurrentUser, {product("Quorix Chat Beta", dword(1))}}}, "unknown"},
      {"the current user decides",
       {{R::CurrentUser, {product("Quorix Chat", dword(0))}}, {R::LocalMachine, {product("Quorix Chat", dword(1))}}},
       "setup_exe"},
      {"the named key wins over a product code",
       {{R::CurrentUser, {product("Quorix Chat", dword(1))}}, {R::LocalMachine, {named}}},
       "setup_exe"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUninstallKeys keys;
    keys.roots = c.roots;
    EXPECT_EQ(get_installer_type(keys), c.expected);
  }
  EXPECT_EQ(get_installer_type(linux_uninstall_keys()), "unknown");
  // The length rule holds even when the type is right and the bytes present would read as 1.
  EXPECT_EQ(registry_dword(RegistryValue{RegistryValue::Type::Dword, {1, 0, 0}, {}}), std::nullopt) << "three bytes";
}

TEST(VerbatimPathTest, PrefixDroppedOnlyWhenThePlainPathIsValid) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // With the drive part the path has 3 + 256 = 259 units, which passes the limit for the whole
  // path; only the limit of 255 for one component keeps the prefix.
  std::string const long_name(256, 'a');
  Case const cases[] = {
      {"\\\\?\\C:\\Users\\me\\file.txt", "C:\\Users\\me\\file.txt"},
      {"\\\\?\\C:\\Users\\CON.txt", "\\\\?\\C:\\Users\\CON.txt"},
      {"\\\\?\\C:\\Users\\com1", "\\\\?\\C:\\Users\\com1"},
      {"\\\\?\\C:\\Users\\com10", "C:\\Users\\com10"},
      {"\\\\?\\C:\\a\\trailing.", "\\\\?\\C:\\a\\trailing."},
      {"\\\\?\\C:\\a\\b?c", "\\\\?\\C:\\a\\b?c"},
      {"\\\\?\\C:\\" + long_name, "\\\\?\\C:\\" + long_name},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"/home/me/file.txt", "/home/me/file.txt"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(simplify_verbatim_path(c.input), c.expected);
  }
}

TEST(LibraryProbeTest, NamesOnly) {
  EXPECT_TRUE(is_library_available("libc.so.6"));
  EXPECT_FALSE(is_library_available("nvml.dll"));
  // The slash alone decides, so the result is the same whether or not that file exists.
  EXPECT_FALSE(is_library_available("/lib/x86_64-linux-gnu/libc.so.6")) << "a path is refused";
  EXPECT_FALSE(migrate_macos_autostart_launchagent());
}

TEST(ClipboardTest, ProgramForTheSession) {
  platform::FakeEnvironment env;
  EXPECT_EQ(clipboard_command(env), std::nullopt);
  env.set("DISPLAY", ":0");
  EXPECT_EQ(clipboard_command(env), (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
  // DISPLAY is still set here, so this shows that Wayland wins when both are present.
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(clipboard_command(env), (std::vector<std::string>{"wl-copy"}));
  platform::FakeEnvironment none;
  // The error comes from the missing display, before any program is started.
  EXPECT_EQ(copy_to_clipboard("x", none).error(), "spawn clip: no clipboard program for this session (no display)");
}

}  // namespace
}  // namespace qc::system

// The provider key store against a real Secret Service (a gnome-keyring-daemon on a session bus
// of the test's own, its keyring unlocked in the test's own HOME) and without any session bus.

#include "core/provider_keys/provider_keys.h"

#include "utils/file.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace qc::provider_keys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks ProviderKeyStore end to end through set, all and remove: first where no Secret Service
// can answer and the keys go to the JSON file, then against a D-Bus session and keyring started
// for the test. The store under test runs in this process and reads its environment, so ScopedEnv
// swaps the variables before a store is used, while the child daemons and tools get theirs through
// spawn options. A second store object plays the next run, because what a store remembers about a
// failed Secret Service lives in the object.
constexpr char const* kKey = "sk-test-0123456789abcdef";

// The mask drops the file type bits, so a regular file compares directly with 0600. A failed stat
// is recorded without ending the test, and the zeroed struct then gives 0, which matches neither
// expected mode.
mode_t mode_of(fs::path const& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets an environment variable (or removes it) for the scope; the old value comes back after.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
  // string literals.
  ScopedEnv(char const* name, std::optional<std::string> value) : m_name(name) {
    // The old value is copied before the variable changes, since setenv may invalidate what getenv
    // returned. An unset variable leaves m_old empty, which differs from one set to "".
    if (char const* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // A copy would restore the old value a second time, at the end of its own scope.
  ScopedEnv(ScopedEnv const&) = delete;
  ScopedEnv& operator=(ScopedEnv const&) = delete;

 private:
  char const* m_name;
  std::optional<std::string> m_old;
};

// Searches raw bytes, so a key is found inside JSON too. With the error code overload, a folder
// that cannot be opened yields no entries and the answer is false; unreadable files are passed
// over.
bool file_holds(fs::path const& folder, std::string const& needle) {
  std::error_code ec;
  for (auto const& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    auto text = utils::read_file(e.path());
    if (text && text->find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ProviderKeysWithoutBus, KeepsTheKeysInAPrivateFileOfTheDataFolder) {
  utils::TempDir tmp;
  fs::path const data = tmp.path() / "profile" / "data";
  fs::create_directories(data);
  // Starting from an explicit 0755 makes the result independent of the umask, so the later check
  // for 0700 shows that set tightened the folder.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // Clients may fall back to a socket named "bus" in the runtime directory when no address is set,
  // so both variables have to go.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  // Built with the default Use, so Keeper::File below comes from the missing bus and not from
  // FileOnly.
  ProviderKeyStore store;

  auto kept = store.set(data, "loopback-test", kKey);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, Keeper::File);
  // The second set has to merge with the first entry: the map read back by the later store holds
  // both.
  ASSERT_TRUE(store.set(data, "openai", "sk-other"));
  EXPECT_EQ(mode_of(keys_file_path(data)), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  // A store of the next run (after a restart) reads them back.
  ProviderKeyStore later;
  auto all = later.all(data);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (KeyMap{{"loopback-test", kKey}, {"openai", "sk-other"}}));

  ASSERT_TRUE(later.remove(data, "openai"));
  ASSERT_TRUE(later.remove(data, "never-kept")) << "a provider without a key is no error";
  EXPECT_EQ(*later.all(data), (KeyMap{{"loopback-test", kKey}}));
  ASSERT_TRUE(later.remove(data, "loopback-test"));
  EXPECT_FALSE(fs::exists(keys_file_path(data))) << "no file is left without keys";
}

TEST(ProviderKeysWithoutBus, RefusesWhatCannotBeKept) {
  utils::TempDir tmp;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ProviderKeyStore store(ProviderKeyStore::Use::FileOnly);
  // Both refusals are checked while no keys file exists, so they come from the empty provider and
  // the empty key alone.
  EXPECT_FALSE(store.set(tmp.path(), "", kKey));
  EXPECT_FALSE(store.set(tmp.path(), "openai", ""));
  // A file the user broke is reported on write, not overwritten with what it held lost.
  ASSERT_TRUE(utils::replace_file(keys_file_path(tmp.path()), "{ not json", 0600));
  // Adding a key means merging with what the file holds, so unparsable text must stop the write.
  // The error names the file, and the bytes stay as they were.
  auto kept = store.set(tmp.path(), "openai", kKey);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("provider-keys.json"), std::string::npos) << kept.error();
  EXPECT_EQ(*utils::read_file(keys_file_path(tmp.path())), "{ not json");
}

// A session bus and an unlocked GNOME keyring of the test's own.
class Keyring : public ::testing::Test {
 protected:
  // The order matters: the bus prints its address, env() passes that on to the keyring daemon and
  // dbus-send, and the tests start only once the keyring owns its name. A failure or skip returns
  // early, and GoogleTest still calls TearDown.
  void SetUp() override {
    for (char const* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
      if (!utils::run_capture({"sh", "-c", std::string("command -v ") + program}, 10s)->status.success())
        GTEST_SKIP() << program << " is not installed";
    home = tmp.path() / "home";
    runtime = tmp.path() / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);

    utils::SpawnOptions bus;
    // --nofork keeps the daemon as our direct child, so killing the child ends it;
    // --print-address=1 sends the address to standard output, which is piped.
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--nosyslog"};
    bus.env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
    bus.stdout_mode = utils::Stdio::Pipe;
    auto child = utils::spawn_process(bus);
    ASSERT_TRUE(child) << child.error().message;
    m_bus.emplace(std::move(*child));
    std::string line;
    // Reading byte by byte stops right at the newline instead of waiting for more from a daemon
    // that stays alive. If it exits first, end of file ends the loop.
    char c = 0;
    while (::read(m_bus->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty()) << "dbus-daemon printed no address";
    address = line;

    // --unlock reads the password from standard input and creates the login keyring with it.
    utils::SpawnOptions keyring;
    keyring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    // env() reads the address member, so it must not be called for this before the line above has
    // set it.
    keyring.env = env();
    keyring.stdin_mode = utils::Stdio::Pipe;
    auto daemon = utils::spawn_process(keyring);
    ASSERT_TRUE(daemon) << daemon.error().message;
    m_keyring.emplace(std::move(*daemon));
    std::string_view const password = "test-password";
    ASSERT_EQ(::write(m_keyring->stdin_pipe().get(), password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    // Closing the pipe marks the end of the password; until then the daemon would wait for more
    // input. No newline is sent, as it would count as part of the password.
    m_keyring->stdin_pipe().reset();
    // Ready once it owns the Secret Service's name on the bus.
    utils::SpawnOptions ask;
    ask.argv = {"dbus-send",
                "--session",
                "--print-reply",
                "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner",
                "string:org.freedesktop.secrets"};
    ask.env = env();
    // 600 rounds with a 50 ms pause give at least 30 s before the failure below, plus the time of
    // the calls.
    for (int i = 0; i < 600; ++i) {
      auto r = utils::run_capture_with(ask, 10s);
      if (r && r->stdout_bytes.find("boolean true") != std::string::npos) return;
      // An error from try_wait counts as still running; only a reported exit ends the wait early.
      ASSERT_FALSE(m_keyring->try_wait().value_or(std::nullopt)) << "gnome-keyring-daemon ended";
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "gnome-keyring-daemon never took the Secret Service's name";
  }
  void TearDown() override {
    // The keyring goes before the bus it is connected to. Either may be empty when SetUp stopped
    // early.
    if (m_keyring) (void)m_keyring->kill_tree(2s);
    if (m_bus) (void)m_bus->kill_tree(2s);
  }
  // XDG_DATA_HOME is set as well, because an inherited value would otherwise decide where the
  // keyring files lie, whatever HOME says.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"DBUS_SESSION_BUS_ADDRESS", address}};
  }
  // Asks through secret-tool rather than the store, so the item and its attributes are checked
  // independently. A missing item and a failed call both give nullopt.
  std::optional<std::string> lookup(fs::path const& data, std::string const& provider) {
    utils::SpawnOptions o;
    o.argv = {"secret-tool", "lookup", "data_folder", data.string(), "provider", provider};
    o.env = env();
    auto r = utils::run_capture_with(o, 30s);
    if (!r || !r->status.success()) return std::nullopt;
    return r->stdout_bytes;
  }

  // Declared first and so destroyed last, after the handles of the processes that use its folders.
  utils::TempDir tmp;
  fs::path home;
  fs::path runtime;
  std::string address;
  std::optional<utils::Child> m_bus;
  std::optional<utils::Child> m_keyring;
};

TEST_F(Keyring, KeepsTheKeyInTheSecretServiceAndNotInTheDataFolder) {
  // The store connects from this process, so the address that the children got through env() must
  // be set here too.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  ScopedEnv the_home("HOME", home.string());
  fs::path const data = tmp.path() / "profile" / "data";
  fs::path const other = tmp.path() / "second" / "data";
  fs::create_directories(data);
  // A key that the file held before the Secret Service answered moves there.
  ASSERT_TRUE(
      utils::replace_file(keys_file_path(data), R"({"version": 1, "providers": {"loopback-test": "old"}})", 0600));
  ProviderKeyStore store;
  auto kept = store.set(data, "loopback-test", kKey);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, Keeper::SecretService);
  // Same provider, other folder: this must add an item, not replace the first, as the later reads
  // show.
  ASSERT_TRUE(store.set(other, "loopback-test", "sk-second-profile"));

  EXPECT_EQ(lookup(data, "loopback-test"), kKey) << "the item is in the test's keyring";
  EXPECT_FALSE(file_holds(tmp.path() / "profile", kKey)) << "the key is nowhere in the data folder";
  EXPECT_FALSE(fs::exists(keys_file_path(data)));

  // The next run reads it back; each data folder has its own.
  ProviderKeyStore later;
  EXPECT_EQ(*later.all(data), (KeyMap{{"loopback-test", kKey}}));
  EXPECT_EQ(*later.all(other), (KeyMap{{"loopback-test", "sk-second-profile"}}));

  ASSERT_TRUE(later.remove(data, "loopback-test"));
  EXPECT_EQ(lookup(data, "loopback-test"), std::nullopt);
  EXPECT_EQ(*later.all(data), KeyMap{});
  // Removal is bound to the data folder, so the same provider's key in the other one survives.
  EXPECT_EQ(*later.all(other), (KeyMap{{"loopback-test", "sk-second-profile"}}));
}

}  // namespace
}  // namespace qc::provider_keys

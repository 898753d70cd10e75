// The data-folder change and the factory reset on real folders.

#include "core/app/data_folder_change.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(fs::path const& p, std::string const& text) {
  // Parents are created here, so tests can name deep paths without preparing them. The stream is a
  // temporary and closes at the end of its statement, which makes the text readable straight
  // afterwards.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, not as a failure, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below `root`, relative, links not followed.
std::set<std::string> tree(fs::path const& root) {
  // Folders are listed with a trailing "/" and files without, so an expected set checks the kind
  // of an entry as well as its name. A missing root gives an empty set.
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  return out;
}

struct DataFolderFixture : ::testing::Test {
  fs::path tmp;
  platform::FakeEnvironment env;
  SettingsContext settings;
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> pauses;
  DataFolderServices services;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qc-datafolder-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern has to be a
    // modifiable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The system's temporary folder may itself be reached through a link; resolving it now keeps
    // later path comparisons exact.
    tmp = fs::canonical(pattern);
    // Both variables point below `tmp`, which keeps the tests away from the real user's profile
    // and home.
    env.set("QUORIX_CHAT_PROFILE_DIR", (tmp / "profile").string()).set("HOME", (tmp / "home").string());
    settings.environment = &env;
    services.shutdown_core_link = [this] { calls.push_back("shutdown_core_link"); };
    services.restart_core_link = [this] { calls.push_back("restart_core_link"); };
    services.stop_all_mcp_servers = [this] { calls.push_back("stop_all_mcp_servers"); };
    services.clear_mcp_servers = [this] { calls.push_back("clear_mcp_servers"); };
    services.remove_own_lock_files = [this]() -> tl::expected<void, std::string> {
      calls.push_back("remove_own_lock_files");
      return {};
    };
    services.close_windows = [this] { calls.push_back("close_windows"); };
    services.request_restart = [this] { calls.push_back("request_restart"); };
    // Records the length without sleeping, so the settle and retry pauses can be checked at no
    // cost in time.
    services.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
  // remove_all deletes links themselves and does not enter them, so the loop made by one of the
  // tests is no danger here.
  void TearDown() override { fs::remove_all(tmp); }

  // Reads the settings again at each call, so after a command it shows what was stored. The result
  // is dereferenced unchecked; the settings must be readable.
  fs::path data_folder() { return *get_velmo_data_folder_path(settings); }
  void set_data_folder(std::string const& folder) {
    auto config = *get_app_configurations(settings);
    config.data_folder = folder;
    ASSERT_TRUE(update_app_configuration(settings, config));
  }
};

TEST_F(DataFolderFixture, ChangeCopiesEverythingButTheCoresLiveState) {
  fs::path const c = data_folder();
  write(c / "quorix-core" / "instance.lock", "{}");
  write(c / "quorix-core" / "control-token", "secret");
  write(c / "quorix-core" / "processes.json", "[]");
  write(c / "quorix-core" / "model-claims" / "claim.json", "{}");
  // The log has to arrive although its neighbours are left out: the exclusion covers four paths
  // below "quorix-core", not the folder.
  write(c / "quorix-core" / "logs" / "core.log", "core");
  write(c / ".npx" / "cache", "x");
  write(c / ".uvx" / "cache", "x");
  write(c / "openclaw" / "state", "x");
  write(c / "threads" / "t1" / "thread.json", "t1");
  // Excluded names count at any depth, so this one must go missing while thread.json beside it is
  // copied.
  write(c / "threads" / "t1" / "openclaw" / "deep", "x");
  write(c / "store.json", "new store");
  write(tmp / "outside" / "shared.txt", "shared");
  // Leads outside the data folder, so it is not on the stack of open folders and its contents are
  // copied.
  fs::create_directory_symlink(tmp / "outside", c / "linked");
  fs::create_symlink(c / "store.json", c / "store-link.json");
  fs::create_directory_symlink(c, c / "threads" / "loop");  // back up the tree

  fs::path const p = tmp / "new-home";
  // The target is filled beforehand to check the merge: a file of the same name is replaced, and
  // one the source lacks stays.
  write(p / "store.json", "old store");
  write(p / "unrelated.txt", "kept");

  ASSERT_TRUE(change_app_data_folder(settings, services, p.string()));
  EXPECT_EQ(calls, std::vector<std::string>{"shutdown_core_link"}) << "the core link stays down after a change";
  // "threads/loop" is absent because its target, the data folder itself, is still open when the
  // link is met.
  EXPECT_EQ(tree(p), (std::set<std::string>{"linked/", "linked/shared.txt", "quorix-core/", "quorix-core/logs/",
                                            "quorix-core/logs/core.log", "store-link.json", "store.json", "threads/",
                                            "threads/t1/", "threads/t1/thread.json", "unrelated.txt"}));
  EXPECT_EQ(slurp(p / "store.json"), "new store");
  EXPECT_EQ(slurp(p / "store-link.json"), "new store");
  EXPECT_FALSE(fs::is_symlink(p / "linked")) << "a linked folder arrives as a plain folder";
  EXPECT_EQ(data_folder(), p);
  EXPECT_EQ(slurp(c / "quorix-core" / "control-token"), "secret") << "the old folder keeps everything";
}

TEST_F(DataFolderFixture, RefusedChangesTouchNothing) {
  fs::path const c = data_folder();
  write(c / "threads" / "a.json", "a");
  // As written, "alias/moved" shares no prefix with the data folder; it is caught once the link
  // resolves to "threads/moved" inside it. The other cases already begin with the data folder's
  // components as written, the dot-dot one included.
  fs::create_directory_symlink(c / "threads", tmp / "alias");
  struct Case {
    std::string_view name;
    std::string folder;
  };
  std::vector<Case> const cases = {
      {"the same folder", c.string()},
      {"the same folder with a trailing slash", c.string() + "/"},
      {"a folder inside", (c / "nested" / "deeper").string()},
      {"inside through a link", (tmp / "alias" / "moved").string()},
      {"inside through dot-dot", (c / ".." / c.filename() / "moved").string()},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    auto refused = change_app_data_folder(settings, services, k.folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "New data folder cannot be a subdirectory of the current data folder");
  }
  EXPECT_TRUE(calls.empty()) << "the core link is not touched";
  // No "nested" folder appears, since the refusal comes before the new folder would be created.
  EXPECT_EQ(tree(c), (std::set<std::string>{"threads/", "threads/a.json"}));
  EXPECT_EQ(data_folder(), c);
}

TEST_F(DataFolderFixture, ChangeWithoutACurrentFolderOnlyCreatesTheNewOne) {
  fs::path const c = data_folder();
  ASSERT_FALSE(fs::exists(c));
  // A place inside the current folder is accepted here because there is nothing to copy into
  // itself. Creating it also creates the missing parent, yet no copy starts, since the check for
  // the current folder was made earlier.
  fs::path const p = c / "inside";
  ASSERT_TRUE(change_app_data_folder(settings, services, p.string()));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(data_folder(), p);
}

TEST_F(DataFolderFixture, FailedChangesSayWhyAndRestartTheCoreLink) {
  fs::path const c = data_folder();
  write(c / "threads" / "a.json", "a");
  write(tmp / "a-file", "x");
  // "a-file" is a plain file, so no folder can be created below it. This happens before the core
  // link is stopped, hence the empty `calls` afterwards.
  auto uncreatable = change_app_data_folder(settings, services, (tmp / "a-file" / "data").string());
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error(), "Failed to create new data folder: Not a directory (os error 20)");
  EXPECT_TRUE(calls.empty());

  // A file where the copy needs a folder.
  write(tmp / "target" / "threads", "in the way");
  // The target itself exists, so creation is passed over; copying "threads/a.json" then fails
  // because "threads" is a file there.
  auto failed = change_app_data_folder(settings, services, (tmp / "target").string());
  ASSERT_FALSE(failed);
  // rfind with start 0 can match just at the beginning, so this checks the prefix and leaves the
  // system's error text open.
  EXPECT_EQ(failed.error().rfind("Failed to copy data to new folder: ", 0), 0u) << failed.error();
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown_core_link", "restart_core_link"}));
  EXPECT_EQ(data_folder(), c) << "the settings still name the old folder";
}

struct ResetFixture : DataFolderFixture {
  // Has to be set before populate(), which writes below it; tests choose between the default and a
  // moved data folder.
  fs::path d;
  void populate() {
    // Gives every listed folder some content, so a folder that is skipped shows up in the tree
    // afterwards.
    for (std::string_view name : kResetFolders) write(d / name / "content.bin", std::string(name));
    for (std::string_view name : kResetFiles) write(d / name, "file");
    // Two of the three kept engines get backends. "llamacpp-upstream" has none and is expected to
    // vanish completely.
    write(d / "llamacpp" / "backends" / "b8000" / "llama-server", "#!/bin/sh\n");
    fs::permissions(d / "llamacpp" / "backends" / "b8000" / "llama-server", fs::perms::owner_all);
    write(d / "quorix-prism" / "backends" / "p1" / "server", "prism");
    // The key lies inside "quorix-core", a folder on the removal list, so it survives just if the
    // reset rescues it.
    write(d / std::string(kScopeKeyFile), "scope-key-bytes");
    // On neither removal list: the reset has to leave unknown entries in the data folder alone.
    write(d / "notes.txt", "not ours");
    write(d / "custom" / "x", "not ours");
  }
};

TEST_F(ResetFixture, RemovesTheDataButKeepsBackendsAndTheScopeKey) {
  d = data_folder();
  auto config = *get_app_configurations(settings);
  // These two values are set so that the end of the test can tell settings carried over from
  // freshly written defaults.
  config.autostart_preference = AutostartPreference::Enabled;
  config.distinct_id = "d-1";
  ASSERT_TRUE(update_app_configuration(settings, config));
  populate();

  ASSERT_TRUE(factory_reset(settings, services));
  EXPECT_EQ(calls, (std::vector<std::string>{"close_windows", "stop_all_mcp_servers", "clear_mcp_servers",
                                             "remove_own_lock_files", "shutdown_core_link", "request_restart"}));
  // The single entry is the settle pause; a retry would have added one of 500 ms.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{1000ms});
  // The engines' own content.bin files are gone while their backends remain, and no parking folder
  // is left behind.
  EXPECT_EQ(tree(d),
            (std::set<std::string>{"custom/", "custom/x", "llamacpp/", "llamacpp/backends/", "llamacpp/backends/b8000/",
                                   "llamacpp/backends/b8000/llama-server", "notes.txt", "quorix-core/",
                                   "quorix-core/managed-runtimes/", "quorix-core/managed-runtimes/guest-scope.json",
                                   "quorix-prism/", "quorix-prism/backends/", "quorix-prism/backends/p1/",
                                   "quorix-prism/backends/p1/server"}));
  EXPECT_EQ(slurp(d / std::string(kScopeKeyFile)), "scope-key-bytes");
  EXPECT_NE(fs::status(d / "llamacpp" / "backends" / "b8000" / "llama-server").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  auto const fresh = *get_app_configurations(settings);
  EXPECT_EQ(fresh.data_folder, default_data_folder_path(settings));
  EXPECT_EQ(fresh.autostart_preference, AutostartPreference::Enabled);
  EXPECT_EQ(fresh.distinct_id, std::optional<std::string>("d-1"));
}

TEST_F(ResetFixture, AMovedDataFolderGetsItsBackendsBackAndTheKeyGoesToTheDefaultFolder) {
  d = tmp / "moved" / "data";
  set_data_folder(d.string());
  populate();
  ASSERT_TRUE(factory_reset(settings, services));
  // Backends return to the folder they came from, whereas the key follows the settings to the
  // default folder.
  EXPECT_TRUE(fs::exists(d / "llamacpp" / "backends" / "b8000" / "llama-server"));
  EXPECT_FALSE(fs::exists(d / std::string(kScopeKeyFile)));
  fs::path const fresh = default_data_folder_path(settings);
  EXPECT_EQ(slurp(fresh / std::string(kScopeKeyFile)), "scope-key-bytes");
  EXPECT_EQ(data_folder(), fresh);
}

TEST_F(ResetFixture, AFolderTooCloseToTheRootIsRefusedBeforeAnythingStops) {
  // /proc holds none of the listed names, so even a wrong verdict could remove nothing there.
  for (std::string folder : {"/proc"}) {
    SCOPED_TRACE(folder);
    // "/proc" has two components, the root and "proc", one fewer than the reset demands.
    set_data_folder(folder);
    calls.clear();
    auto refused = factory_reset(settings, services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refusing factory reset: path is too close to filesystem root: " + folder);
    EXPECT_TRUE(calls.empty()) << "no window closed, no server stopped, no restart";
    EXPECT_EQ(data_folder(), fs::path(folder)) << "settings untouched";
  }
  EXPECT_EQ(path_component_count("./data"), 2u);
  // The root, "srv" and "quorix" make three; the trailing slash adds nothing.
  EXPECT_EQ(path_component_count("/srv/quorix/"), 3u);
}

TEST_F(ResetFixture, RemovalIsRetriedAndParkingFailuresKeepTheBackends) {
  d = data_folder();
  populate();
  // How many removals fail per folder: "threads" succeeds at the third attempt, while 99 is more
  // than the five attempts "images" gets.
  std::map<std::string, int> failures = {{"threads", 2}, {"images", 99}};
  services.remove_folder = [&](fs::path const& folder) -> std::error_code {
    auto it = failures.find(folder.filename().string());
    if (it != failures.end() && it->second-- > 0) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ec;
  };
  // llamacpp's backends cannot be moved away (another file system, say).
  services.rename_folder = [&](fs::path const& from, fs::path const& to) -> std::error_code {
    // `from` is the engine's "backends" folder, so its parent's name tells the engine. The whole
    // name is compared, which leaves "llamacpp-upstream" out.
    if (from.parent_path().filename() == "llamacpp") return std::make_error_code(std::errc::cross_device_link);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ASSERT_TRUE(factory_reset(settings, services));
  // 1 s settle, 2 pauses for threads, 4 for images.
  EXPECT_EQ(pauses.size(), 7u);
  EXPECT_FALSE(fs::exists(d / "threads"));
  EXPECT_TRUE(fs::exists(d / "images" / "content.bin")) << "five failed attempts, then the reset goes on";
  // "models" comes after "images" in the removal list, so its absence shows that the reset carried
  // on past the failure.
  EXPECT_FALSE(fs::exists(d / "models"));
  EXPECT_TRUE(fs::exists(d / "llamacpp" / "backends" / "b8000" / "llama-server")) << "never deleted unparked";
  EXPECT_TRUE(fs::exists(d / "quorix-prism" / "backends" / "p1" / "server"));
  EXPECT_EQ(calls.back(), "request_restart");
}

TEST_F(ResetFixture, BackendsThatCannotGoBackStayParked) {
  d = data_folder();
  populate();
  int renames = 0;
  services.rename_folder = [&](fs::path const& from, fs::path const& to) -> std::error_code {
    // With backends in two engines, the first two renames park them; from the third on, the moves
    // back are refused.
    if (++renames > 2) return std::make_error_code(std::errc::permission_denied);  // the way back
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ASSERT_TRUE(factory_reset(settings, services));
  std::vector<fs::path> parks;
  for (auto const& e : fs::directory_iterator(d))
    if (e.path().filename().string().starts_with(".factory-reset-")) parks.push_back(e.path());
  ASSERT_EQ(parks.size(), 1u);
  EXPECT_EQ(fs::status(parks[0]).permissions() & fs::perms::all, fs::perms::owner_all) << "private to this user";
  // The "backends" level is missing from the parked path: that folder itself was renamed to the
  // engine's name inside the parking folder.
  EXPECT_EQ(slurp(parks[0] / "llamacpp" / "b8000" / "llama-server"), "#!/bin/sh\n");
  EXPECT_EQ(slurp(parks[0] / "quorix-prism" / "p1" / "server"), "prism");
}

}  // namespace
}  // namespace qc::app

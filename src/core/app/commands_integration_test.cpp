/*
 * Checks how the settings functions find, read, recover and write settings.json, using real files
 * in a temporary folder. The SettingsTest fixture ties together a fake environment, a fixed clock
 * and a log capture, and hands them to the functions through a SettingsContext. A test typically
 * puts files or variables in place, calls a function, then compares the answer with the folder's
 * contents and the captured log lines. State carries over between calls within a test, so the log
 * is cleared and folders are removed wherever a later count or listing must stand alone. The last
 * test leaves the fake environment aside and changes the real process environment through
 * restoring guards.
 */
#include "core/app/commands.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/quote.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

namespace qc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-03 14:05:09 UTC, the clock of every test.
system_clock::time_point const kFixedNow = sys_days{year{2025} / March / 3} + hours{14} + minutes{5} + seconds{9};

using TempDir = ::qc::utils::TempDir;

// A failed read is answered as marker text rather than thrown, so a comparison that fails prints
// the system's reason in its message.
std::string read_text(fs::path const& file) {
  auto text = utils::read_file(file);
  return text ? *text : std::string("<unreadable: ") + text.error().message + ">";
}

// Missing parent folders are created first and old content is truncated, so the same call serves
// both to create a file and to replace one the settings functions wrote.
void write_text(fs::path const& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Installs the process logger with only its front-end output, and keeps every line.
class LogCapture {
 public:
  // The order matters: whatever logger was there is reset, then the new one is installed, and only
  // then is the sink attached to it. The sink captures this, so the object must stay where it is
  // until its destructor has run.
  explicit LogCapture(fs::path const& folder) {
    log::reset_for_testing();
    log::LoggerConfig config;
    config.folder = folder;
    config.stdout_output = false;
    config.file_output = false;
    config.event_output = true;
    log::install(std::move(config));
    // Appends under the mutex because the readers below take the same lock; the integer passed
    // along with the line is ignored.
    log::set_event_sink([this](std::string line, int) {
      std::lock_guard const lock(m_mutex);
      m_lines.push_back(std::move(line));
    });
  }
  // The reset runs in the destructor body, before m_lines and m_mutex are destroyed, because the
  // sink refers to both.
  ~LogCapture() { log::reset_for_testing(); }

  // Lines of the settings target at `level` ("ERROR", "WARN", "INFO") that begin with `text`.
  [[nodiscard]] std::vector<std::string> lines(std::string_view level, std::string_view text) const {
    // An empty text leaves just the target and level in the pattern, so it selects all lines of
    // that level; the tests use this to show that no error was logged.
    std::string const head = fmt::format("[{}][{}] {}", kLogTarget, level, text);
    std::lock_guard const lock(m_mutex);
    std::vector<std::string> out;
    // The head may sit anywhere in the line, so a prefix such as a time does not matter. What is
    // returned starts at the text: for level WARN and text "Kept" the head has 41 characters, so
    // the copy begins 37 after the match, at "Kept".
    for (auto const& line : m_lines)
      if (auto at = line.find(head); at != std::string::npos)
        out.push_back(line.substr(at + head.size() - text.size()));
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view level, std::string_view text) const {
    return lines(level, text).size();
  }
  [[nodiscard]] std::vector<std::string> all() const {
    std::lock_guard const lock(m_mutex);
    return m_lines;
  }
  // Called between steps so that a later count covers just the calls made after it.
  void clear() {
    std::lock_guard const lock(m_mutex);
    m_lines.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Base of the tests here. GoogleTest builds a new fixture object for each test, so the
// environment, context and captured lines start afresh each time.
class SettingsTest : public ::testing::Test {
 protected:
  // Passing m_tmp's path to m_log relies on m_tmp being declared first, since members are
  // initialized in declaration order. The home and configuration folders are only named here, not
  // created.
  SettingsTest() : m_log(m_tmp.path() / "logs") {
    m_env.set("HOME", home().string()).set("XDG_CONFIG_HOME", config_base().string());
    // The context borrows m_env, so a variable a test sets later is seen by the next call that
    // uses m_context.
    m_context.environment = &m_env;
    // With a fixed clock the name of a set-aside file is known in advance, and two recoveries in
    // one test fall in the same second.
    m_context.now = [] { return kFixedNow; };
  }

  [[nodiscard]] fs::path home() const { return m_tmp.path() / "home"; }
  [[nodiscard]] fs::path config_base() const { return m_tmp.path() / "config"; }
  // The last component is the folder name expected for the default application identifier;
  // Quorix-Chat, the sibling that can take over settings.json, would sit next to it.
  [[nodiscard]] fs::path app_folder() const { return config_base() / "app.quorix.chat"; }
  [[nodiscard]] fs::path settings_file() const { return app_folder() / "settings.json"; }
  // This folder takes the product name, with a space. It is a different entry from the sibling
  // "Quorix-Chat", so creating data here would not redirect settings.json.
  [[nodiscard]] std::string default_data() const { return (config_base() / "Quorix Chat" / "data").string(); }

  // Directory iteration has no defined order, so the names are sorted to compare with a literal
  // list. The folder must exist, otherwise the iterator throws.
  [[nodiscard]] std::vector<fs::path> files_in(fs::path const& folder) const {
    std::vector<fs::path> out;
    for (auto const& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keep the order of these members: m_log is built from m_tmp's path, and m_context points at
  // m_env. Destruction runs in reverse, so the temporary folder goes last.
  TempDir m_tmp;
  LogCapture m_log;
  platform::FakeEnvironment m_env;
  SettingsContext m_context;
};

// Runs each combination of variables through both resolvers and then through a first start, so the
// resolved paths are also proven to be the ones really used.
TEST_F(SettingsTest, DataFolderResolutionTable) {
  struct Case {
    std::string_view name;
    // No value leaves the variable unset, which is silent. An empty string sets it to nothing,
    // which is refused with a warning.
    std::optional<std::string> profile;
    std::optional<std::string> app_name;
    bool xdg_config;          // XDG_CONFIG_HOME set (else ~/.config)
    std::string settings;     // relative to the temporary folder
    std::string data_folder;  // relative to the temporary folder
    // True where the variable is set but refused, in which case both paths fall back to the
    // configuration base.
    bool profile_warning;
  };
  // Ends in a slash so that the relative paths of the table can simply be appended.
  std::string const t = m_tmp.path().string() + "/";
  // Two rows need tracing. An empty APP_NAME is used as it is: joining "config", "" and "data"
  // gives "config/data", with no product name. A profile ending in the byte FF keeps that byte in
  // the settings path, while the data folder text gets the replacement character EF BF BD in its
  // place.
  Case const cases[] = {
      {"defaults", {}, {}, true, "config/app.quorix.chat/settings.json", "config/Quorix Chat/data", false},
      {"no XDG_CONFIG_HOME: ~/.config",
       {},
       {},
       false,
       "home/.config/app.quorix.chat/settings.json",
       "home/.config/Quorix Chat/data",
       false},
      {"valid profile", t + "prof", {}, true, "prof/settings.json", "prof/data", false},
      {"valid profile wins over APP_NAME", t + "prof", "Other", true, "prof/settings.json", "prof/data", false},
      {"relative profile", "prof", {}, true, "config/app.quorix.chat/settings.json", "config/Quorix Chat/data", true},
      {"profile with ..",
       t + "prof/../x",
       {},
       true,
       "config/app.quorix.chat/settings.json",
       "config/Quorix Chat/data",
       true},
      {"empty profile", "", {}, true, "config/app.quorix.chat/settings.json", "config/Quorix Chat/data", true},
      {"APP_NAME set", {}, "Other Name", true, "config/app.quorix.chat/settings.json", "config/Other Name/data", false},
      {"APP_NAME empty", {}, "", true, "config/app.quorix.chat/settings.json", "config/data", false},
      {"APP_NAME not UTF-8",
       {},
       "bad\xff",
       true,
       "config/app.quorix.chat/settings.json",
       "config/Quorix Chat/data",
       false},
      {"profile not UTF-8: the data folder text is lossy",
       t + "pr\xff",
       {},
       true,
       "pr\xff/settings.json",
       "pr\xEF\xBF\xBD/data",
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeEnvironment env;
    env.set("HOME", home().string());
    if (c.xdg_config) env.set("XDG_CONFIG_HOME", config_base().string());
    if (c.profile) env.set("QUORIX_CHAT_PROFILE_DIR", *c.profile);
    if (c.app_name) env.set("APP_NAME", *c.app_name);
    // Copying keeps the fixture's clock, identifier and product name, so the environment is the
    // one thing that differs between cases.
    SettingsContext context = m_context;
    context.environment = &env;
    m_log.clear();

    auto const file = resolve_configuration_file_path(context);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->string(), t + c.settings);
    EXPECT_EQ(resolve_default_data_folder(context), t + c.data_folder);
    EXPECT_EQ(default_data_folder_path(context), t + c.data_folder);

    // Three resolving calls were made since the log was cleared, and each checks the profile
    // variable once, so a refused profile gives three warnings. Take this snapshot before
    // get_app_configurations below, which resolves both paths again and would add two more.
    auto const warnings = m_log.lines("WARN", "Ignoring invalid");
    if (c.profile_warning) {
      // Logged on every resolution, naming the variable and never its value.
      ASSERT_EQ(warnings.size(), 3u);
      EXPECT_EQ(warnings[0],
                "Ignoring invalid QUORIX_CHAT_PROFILE_DIR; expected an absolute path without parent traversal");
    } else {
      EXPECT_TRUE(warnings.empty());
    }

    // The first-start record carries the same default data folder, in the same settings file.
    auto const configuration = get_app_configurations(context);
    ASSERT_TRUE(configuration.has_value()) << configuration.error();
    EXPECT_EQ(configuration->data_folder, t + c.data_folder);
    EXPECT_TRUE(fs::exists(t + c.settings));
    // Several cases share one settings path. Left in place, the file of "empty profile" would be
    // read by "APP_NAME set", which would then answer "Quorix Chat" instead of "Other Name".
    fs::remove(t + c.settings);
  }
}

// With neither a configuration base nor a home folder, the functions that need settings.json fail
// with the same text, while the default data folder still gets an answer.
TEST_F(SettingsTest, NoHomeAtAllHasNoSettingsLocation) {
  platform::FakeEnvironment env;  // no HOME, no XDG_CONFIG_HOME, no user database entry
  SettingsContext context = m_context;
  context.environment = &env;

  auto const file = resolve_configuration_file_path(context);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), kNoHomeDirectoryError);
  // Checked straight after the first resolution, because the calls below log the same error again.
  EXPECT_EQ(m_log.count("ERROR", "Failed to get app data directory: "), 1u);
  EXPECT_EQ(get_configuration_file_path(context).error(), kNoHomeDirectoryError);
  EXPECT_EQ(get_app_configurations(context).error(), kNoHomeDirectoryError);
  EXPECT_EQ(get_velmo_data_folder_path(context).error(), kNoHomeDirectoryError);
  // The update gives up while resolving the path, before it looks at any stored file.
  EXPECT_EQ(update_app_configuration(context, default_app_configuration()).error(), kNoHomeDirectoryError);

  // The default data folder falls back to the working folder.
  m_log.clear();
  EXPECT_EQ(resolve_default_data_folder(context), "./Quorix Chat/data");
  auto const lines = m_log.lines("ERROR", "Failed to get data directory: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(". Falling back to home directory.")) << lines[0];

  // A profile folder needs no home.
  std::string const profile = (m_tmp.path() / "p").string();
  // The context points at this same environment, so the new variable takes effect at once. A valid
  // profile is answered before the configuration folder is looked up, which is why the missing
  // home no longer matters.
  env.set("QUORIX_CHAT_PROFILE_DIR", profile);
  EXPECT_EQ(resolve_configuration_file_path(context).value(), fs::path(profile) / "settings.json");
}

// The sibling is looked up afresh on each call, so creating or removing it switches the location
// back and forth within one process.
TEST_F(SettingsTest, SiblingQuorixChatEntryTakesTheSettingsFile) {
  fs::path const sibling = config_base() / "Quorix-Chat";
  EXPECT_EQ(resolve_configuration_file_path(m_context).value(), settings_file());

  fs::create_directories(sibling);
  EXPECT_EQ(resolve_configuration_file_path(m_context).value(), sibling / "settings.json");
  auto const configuration = get_app_configurations(m_context);
  ASSERT_TRUE(configuration.has_value());
  // Resolving the path alone creates nothing; it is the first-start write that proves the sibling
  // is really used and the ordinary folder is left alone.
  EXPECT_TRUE(fs::exists(sibling / "settings.json"));
  EXPECT_FALSE(fs::exists(settings_file()));

  fs::remove_all(sibling);
  EXPECT_EQ(resolve_configuration_file_path(m_context).value(), settings_file());

  // An entry of any kind counts, a dangling link too.
  write_text(sibling, "not a folder");
  EXPECT_EQ(resolve_configuration_file_path(m_context).value(), sibling / "settings.json");
  fs::remove(sibling);
  fs::create_symlink(m_tmp.path() / "missing", sibling);
  // The lookup examines the link itself and does not follow it, so a link whose target is missing
  // still counts as an entry.
  EXPECT_EQ(resolve_configuration_file_path(m_context).value(), sibling / "settings.json");
}

TEST_F(SettingsTest, FirstStartCreatesTheFileWithTheDefaultDataFolder) {
  ASSERT_FALSE(fs::exists(app_folder()));
  auto const first = get_app_configurations(m_context);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (AppConfiguration{default_data(), AutostartPreference::Unmanaged, {}}));
  // Compares the exact bytes, which fixes the key order and shows that an absent distinct_id is
  // left out rather than written as null. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(read_text(settings_file()),
            fmt::format(R"({{"data_folder":"{}","autostart_preference":"unmanaged"}})", default_data()));
  auto const created = m_log.lines("INFO", "App config not found");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], "App config not found, creating default config at " + utils::quoted_path(settings_file()));

  // The file reads back as the same record, and nothing is created again.
  m_log.clear();
  auto const second = get_app_configurations(m_context);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(m_log.count("INFO", "App config not found"), 0u);
  EXPECT_EQ(get_velmo_data_folder_path(m_context).value(), fs::path(default_data()));
  // One entry means that no temporary file stayed behind and that the second read set nothing
  // aside.
  EXPECT_EQ(files_in(app_folder()), std::vector<fs::path>{"settings.json"});
}

// A settings write killed before its rename leaves a temporary file beside settings.json; the
// next process removes it when it first reads the settings.
TEST_F(SettingsTest, FirstReadRemovesLeftoversOfKilledWrites) {
  // The folder is prepared by hand, because a call to a settings function here would use up the
  // one sweep this path gets.
  fs::create_directories(app_folder());
  std::string const before = R"({"data_folder":"/d","autostart_preference":"unmanaged"})";
  std::ofstream(settings_file()) << before;
  for (char const* name : {".settings.json.0123456789ab.tmp", ".settings.json.00aa11bb22cc.tmp"})
    std::ofstream(app_folder() / name) << "{\"data_folder\":";
  // Shares the .tmp ending but not the ".settings.json." beginning, so the sweep must leave it
  // alone.
  std::ofstream(app_folder() / "notes.tmp") << "kept";
  // This has to be the first settings call for this path. Swept paths are remembered for the life
  // of the process, so leftovers created after it would stay.
  auto const read = get_app_configurations(m_context);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->data_folder, "/d");
  EXPECT_EQ(files_in(app_folder()), (std::vector<fs::path>{"notes.tmp", "settings.json"}));
  EXPECT_EQ(read_text(settings_file()), before);
}

// A first start treats its disk errors as loggable, not fatal: creating the folder and writing the
// file both fail, yet the caller gets a usable record.
TEST_F(SettingsTest, FirstStartThatCannotWriteStillAnswersTheRecord) {
  // A regular file where the configuration base should be a folder.
  write_text(config_base(), "in the way");
  auto const configuration = get_app_configurations(m_context);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->data_folder, default_data());
  auto const dir_error = m_log.lines("ERROR", "Failed to create config dir ");
  ASSERT_EQ(dir_error.size(), 1u);
  // A search from the end limited to position 0 can match only at the start, so this tests a
  // prefix; the system's error text that follows is left open.
  EXPECT_EQ(dir_error[0].rfind("Failed to create config dir " + utils::quoted_path(app_folder()) + ": ", 0), 0u)
      << dir_error[0];
  // The write is still attempted after the folder could not be created, which gives this second
  // error.
  EXPECT_EQ(m_log.count("ERROR", "Failed to create default config: "), 1u);
}

// The CI check comes before any path is resolved, so files that are absent, valid or broken all
// give the same built-in record.
TEST_F(SettingsTest, CiE2eAnswersTheBuiltInRecordWithoutTouchingFiles) {
  m_env.set("CI", "e2e");
  auto const fresh = get_app_configurations(m_context);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, default_app_configuration());
  EXPECT_FALSE(fs::exists(config_base())) << "no first-start file under CI=e2e";

  std::string const stored = R"({"data_folder":"/elsewhere","autostart_preference":"enabled"})";
  write_text(settings_file(), stored);
  EXPECT_EQ(get_app_configurations(m_context).value(), default_app_configuration());
  // The built-in record keeps its relative folder here, unlike a first start or a recovery, which
  // put in the resolved default.
  EXPECT_EQ(get_velmo_data_folder_path(m_context).value(), fs::path("./data"));
  write_text(settings_file(), "{broken");
  EXPECT_EQ(get_app_configurations(m_context).value().data_folder, "./data");
  // Under e2e the broken file is not even opened, so it is neither set aside nor replaced.
  EXPECT_EQ(files_in(app_folder()), std::vector<fs::path>{"settings.json"});
  EXPECT_EQ(read_text(settings_file()), "{broken");

  // Only the exact value counts.
  m_env.set("CI", "E2E");
  // Puts valid text back first; otherwise the ordinary read that now takes place would find
  // "{broken" and recover from it.
  write_text(settings_file(), stored);
  EXPECT_EQ(get_app_configurations(m_context).value().data_folder, "/elsewhere");
}

// Different kinds of bad content must all lead to the same recovery: error logged, original kept,
// default record answered and written.
TEST_F(SettingsTest, UnusableFileIsKeptAsideAndTheDefaultDataFolderAnswered) {
  struct Case {
    std::string_view name;
    std::string text;
    // Start of the expected error line. Rows that stop after "Error: " leave the parser's own
    // wording open.
    std::string_view logged;
  };
  Case const cases[] = {
      {"empty object", "{}",
       "Failed to parse app config, returning default config instead. Error: missing field `data_folder`"},
      {"empty file", "", "Failed to parse app config, returning default config instead. Error: "},
      {"broken JSON", R"({"data_folder":"/mine")",
       "Failed to parse app config, returning default config instead. Error: "},
      {"autostart outside the four", R"({"data_folder":"/mine","autostart_preference":"always"})",
       "Failed to parse app config, returning default config instead. Error: unknown variant `always`"},
      {"duplicate key", R"({"data_folder":"/mine","data_folder":"/other"})",
       "Failed to parse app config, returning default config instead. Error: duplicate key"},
      {"trailing garbage", R"({"data_folder":"/mine"}garbage)",
       "Failed to parse app config, returning default config instead. Error: "},
      {"wrong type", R"({"data_folder":["/mine"]})",
       "Failed to parse app config, returning default config instead. Error: invalid type: sequence"},
  };
  // The stamp is kFixedNow in UTC, 14:05:09 on 3 March 2025, with dashes in place of the colons.
  std::string const kept_name = "settings.json.corrupt-2025-03-03_14-05-09";
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the kept file of the previous case would still hold the stamped name, and this
    // case's file would get the "-2" suffix.
    fs::remove_all(app_folder());
    write_text(settings_file(), c.text);
    m_log.clear();

    auto const configuration = get_app_configurations(m_context);
    ASSERT_TRUE(configuration.has_value());
    // Before: the relative built-in "./data", which silently moved the user's data.
    EXPECT_EQ(*configuration, (AppConfiguration{default_data(), AutostartPreference::Unmanaged, {}}));
    EXPECT_EQ(m_log.count("ERROR", c.logged), 1u);
    EXPECT_EQ(m_log.count("WARN", "Kept unreadable app config as " + utils::quoted_path(app_folder() / kept_name)), 1u);

    // The bad file is kept byte for byte; a fresh file records the answer.
    EXPECT_EQ(files_in(app_folder()), (std::vector<fs::path>{"settings.json", kept_name}));
    EXPECT_EQ(read_text(app_folder() / kept_name), c.text);
    // The fresh file must parse to exactly the answered record, so that the next start gives the
    // same data folder.
    EXPECT_EQ(parse_app_configuration(read_text(settings_file())).value(), *configuration);

    // From now on the fresh file is read quietly.
    m_log.clear();
    EXPECT_EQ(get_app_configurations(m_context).value(), *configuration);
    EXPECT_TRUE(m_log.lines("ERROR", "").empty());
  }
}

// Each bad text overwrites the fresh file left by the previous recovery, so every call has
// something new to set aside.
TEST_F(SettingsTest, RepeatedCorruptionNeverOverwritesAKeptFile) {
  write_text(settings_file(), "first bad");
  ASSERT_TRUE(get_app_configurations(m_context).has_value());
  write_text(settings_file(), "second bad");
  ASSERT_TRUE(get_app_configurations(m_context).has_value());  // same clock second
  write_text(settings_file(), "third bad");
  ASSERT_TRUE(get_app_configurations(m_context).has_value());

  std::string const base = "settings.json.corrupt-2025-03-03_14-05-09";
  // The clock stands still, so the second recovery finds the plain name taken and goes on to "-2",
  // and the third passes both to reach "-3". The suffix starts at 2 because the first attempt uses
  // the bare name.
  EXPECT_EQ(files_in(app_folder()), (std::vector<fs::path>{"settings.json", base, base + "-2", base + "-3"}));
  EXPECT_EQ(read_text(app_folder() / base), "first bad");
  EXPECT_EQ(read_text(app_folder() / (base + "-2")), "second bad");
  EXPECT_EQ(read_text(app_folder() / (base + "-3")), "third bad");
}

// Here the update is the first to meet the bad file, with no read before it, so it has to do the
// setting aside itself.
TEST_F(SettingsTest, AnUpdateOverAnUnusableFileKeepsItAside) {
  write_text(settings_file(), R"({"data_folder":"/mine",)");
  AppConfiguration const record{"/new", AutostartPreference::Enabled, {}};
  ASSERT_TRUE(update_app_configuration(m_context, record).has_value());

  std::string const kept_name = "settings.json.corrupt-2025-03-03_14-05-09";
  EXPECT_EQ(files_in(app_folder()), (std::vector<fs::path>{"settings.json", kept_name}));
  EXPECT_EQ(read_text(app_folder() / kept_name), R"({"data_folder":"/mine",)");
  EXPECT_EQ(m_log.count("WARN", "Kept unreadable app config as " + utils::quoted_path(app_folder() / kept_name)), 1u);
  // Reads back what was passed in, not the defaults: unlike the reader, the update puts the
  // caller's record into the fresh file.
  EXPECT_EQ(get_app_configurations(m_context).value(), record);

  // A readable file is simply replaced: nothing more is set aside.
  ASSERT_TRUE(update_app_configuration(m_context, {"/newer", AutostartPreference::Disabled, {}}).has_value());
  // The clock has not moved, so a second set-aside would show up here as an extra entry ending in
  // "-2".
  EXPECT_EQ(files_in(app_folder()), (std::vector<fs::path>{"settings.json", kept_name}));
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsideToo) {
  // A folder named settings.json cannot be read as a file.
  fs::create_directories(settings_file() / "inner");
  // A marker deep inside shows later that the folder was renamed as a whole, contents included.
  write_text(settings_file() / "inner" / "note", "kept");

  auto const configuration = get_app_configurations(m_context);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->data_folder, default_data());
  auto const lines = m_log.lines("ERROR", "Failed to read app config, returning default config instead. Error: ");
  ASSERT_EQ(lines.size(), 1u);
  // 21 is EISDIR on Linux, the error for reading a folder as if it were a file.
  EXPECT_TRUE(lines[0].ends_with("(os error 21)")) << lines[0];
  EXPECT_EQ(read_text(app_folder() / "settings.json.corrupt-2025-03-03_14-05-09" / "inner" / "note"), "kept");
  EXPECT_EQ(parse_app_configuration(read_text(settings_file())).value(), *configuration);
}

TEST_F(SettingsTest, UpdateRoundTripsTheRecordInFileForm) {
  // Covers what could be damaged on the way through JSON: a non-ASCII letter, which stays as
  // UTF-8, and quotation marks, which are escaped in the file and plain again when read.
  AppConfiguration const record{"/data/é \"quoted\"", AutostartPreference::PendingDefaultOn, "user-42"};
  auto const updated = update_app_configuration(m_context, record);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(
      read_text(settings_file()),
      R"({"data_folder":"/data/é \"quoted\"","autostart_preference":"pending_default_on","distinct_id":"user-42"})");
  EXPECT_EQ(get_app_configurations(m_context).value(), record);
  EXPECT_EQ(get_velmo_data_folder_path(m_context).value(), fs::path("/data/é \"quoted\""));
  auto const lines = m_log.lines("INFO", "update_app_configuration, configuration_file: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "update_app_configuration, configuration_file: " + utils::quoted_path(settings_file()));
  // Written through a temporary file that does not stay behind.
  EXPECT_EQ(files_in(app_folder()), std::vector<fs::path>{"settings.json"});

  // Nothing is validated: a relative folder is stored as given and not created.
  ASSERT_TRUE(update_app_configuration(m_context, {"rel/data", AutostartPreference::Disabled, "user-42"}));
  EXPECT_EQ(get_velmo_data_folder_path(m_context).value(), fs::path("rel/data"));
  // The relative path is checked against the working folder of the test process, which is where it
  // would have been created.
  EXPECT_FALSE(fs::exists("rel/data"));
}

// The identifier survives an update that does not mention it, so a caller that omits it cannot
// erase it. It is lost only when the stored file as a whole cannot be parsed.
TEST_F(SettingsTest, DistinctIdIsKeptUnlessTheUpdateCarriesOne) {
  struct Case {
    std::string_view name;
    // An empty text means that no file is written at all, not that an empty one is.
    std::string stored;                      // settings.json before the update
    // Kept as JSON so that a missing key and an explicit null can be told apart in the table; both
    // must end as a record without an identifier.
    std::string_view argument;               // the command's record, as JSON
    std::optional<std::string> distinct_id;  // in the file afterwards
  };
  Case const cases[] = {
      {"missing keeps the stored one", R"({"data_folder":"/a","distinct_id":"keep"})", R"({"data_folder":"/b"})",
       "keep"},
      {"null keeps the stored one", R"({"data_folder":"/a","distinct_id":"keep"})",
       R"({"data_folder":"/b","distinct_id":null})", "keep"},
      {"a text replaces it", R"({"data_folder":"/a","distinct_id":"keep"})",
       R"({"data_folder":"/b","distinct_id":"new"})", "new"},
      {"nothing stored, nothing given", R"({"data_folder":"/a"})", R"({"data_folder":"/b"})", std::nullopt},
      {"unreadable stored file: silently none", R"({"distinct_id":"keep"})", R"({"data_folder":"/b"})", std::nullopt},
      {"no stored file", "", R"({"data_folder":"/b"})", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file written by the previous case, whose identifier would otherwise carry over
    // into "no stored file".
    fs::remove_all(app_folder());
    if (!c.stored.empty()) write_text(settings_file(), c.stored);
    auto const record = app_configuration_from_json(nlohmann::json::parse(c.argument));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(update_app_configuration(m_context, *record).has_value());
    auto const written = parse_app_configuration(read_text(settings_file()));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->data_folder, "/b");
    // For the stored {"distinct_id":"keep"} no value is expected: data_folder is missing, so the
    // whole record is refused and its identifier is not rescued.
    EXPECT_EQ(written->distinct_id, c.distinct_id);
  }
}

TEST_F(SettingsTest, ExtraKeysAreReadAndGoneAfterTheNextUpdate) {
  write_text(settings_file(),
             R"({"theme":"dark","data_folder":"/d","nested":{"a":1},"autostart_preference":"enabled"})");
  auto const configuration = get_app_configurations(m_context);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(*configuration, (AppConfiguration{"/d", AutostartPreference::Enabled, {}}));
  EXPECT_TRUE(m_log.lines("ERROR", "").empty());

  // The update writes the record's own fields and does not merge with the old text, so "theme" and
  // "nested" disappear.
  ASSERT_TRUE(update_app_configuration(m_context, *configuration).has_value());
  EXPECT_EQ(read_text(settings_file()), R"({"data_folder":"/d","autostart_preference":"enabled"})");
}

TEST_F(SettingsTest, UpdateAnswersTheSystemErrorText) {
  // The folder of settings.json cannot be created: a file sits where a folder is needed.
  std::string const blocked = (m_tmp.path() / "file").string();
  write_text(blocked, "x");
  // The value passes the profile rule, being absolute and without "..", so the failure comes only
  // when the folder is created beneath a regular file. 20 is ENOTDIR on Linux.
  m_env.set("QUORIX_CHAT_PROFILE_DIR", blocked + "/profile");
  auto const no_folder = update_app_configuration(m_context, default_app_configuration());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "Not a directory (os error 20)");

  // The file cannot be written: the folder exists but takes no new file (not even for root).
  m_env.set("QUORIX_CHAT_PROFILE_DIR", "/proc/self");
  // The folder exists, so this gets past folder creation and fails in the write. The error number
  // is not fixed here, only the form of the text.
  auto const no_file = update_app_configuration(m_context, default_app_configuration());
  ASSERT_FALSE(no_file.has_value());
  EXPECT_TRUE(no_file.error().ends_with(")")) << no_file.error();
  EXPECT_NE(no_file.error().find("(os error "), std::string::npos) << no_file.error();

  // A folder named settings.json is an unusable file like any other: kept aside, then written.
  m_env.unset("QUORIX_CHAT_PROFILE_DIR");
  fs::create_directories(settings_file() / "inner");
  ASSERT_TRUE(update_app_configuration(m_context, default_app_configuration()).has_value());
  EXPECT_TRUE(fs::is_directory(app_folder() / "settings.json.corrupt-2025-03-03_14-05-09" / "inner"));
  // The caller's record is stored as given, including the relative "./data", which only the
  // reader's recovery replaces with the resolved default.
  EXPECT_EQ(parse_app_configuration(read_text(settings_file())).value(), default_app_configuration());
}

// Guards against caching: each resolved folder must be the one written just before, in the same
// process and with the same context.
TEST_F(SettingsTest, ResolverSeesEveryUpdateAtOnce) {
  for (int i = 0; i < 3; ++i) {
    std::string const folder = "/data/" + std::to_string(i);
    ASSERT_TRUE(update_app_configuration(m_context, {folder, AutostartPreference::Unmanaged, {}}));
    EXPECT_EQ(get_velmo_data_folder_path(m_context).value(), fs::path(folder));
  }
  EXPECT_EQ(get_configuration_file_path(m_context).value(), settings_file().string());
}

// Sets a process environment variable for the life of the object and restores it afterwards.
class ScopedEnvVar {
 public:
  // Without a value the variable is removed for the object's lifetime, which hides one inherited
  // from the shell.
  ScopedEnvVar(char const* name, std::optional<std::string> const& value) : m_name(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (char const* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  ScopedEnvVar(ScopedEnvVar const&) = delete;
  ScopedEnvVar& operator=(ScopedEnvVar const&) = delete;

 private:
  // Not owned; the text must outlive the object, as the string literals used below do.
  char const* m_name;
  // Empty when the variable was unset before, which is restored differently from one that was set
  // to an empty string.
  std::optional<std::string> m_old;
};

TEST_F(SettingsTest, DefaultContextReadsTheProcessEnvironment) {
  // These guards change the real environment, so they come before the calls that read it, and they
  // restore it even when an assertion leaves the test early.
  ScopedEnvVar const home_var("HOME", home().string());
  ScopedEnvVar const xdg_var("XDG_CONFIG_HOME", config_base().string());
  ScopedEnvVar const profile_var("QUORIX_CHAT_PROFILE_DIR", std::nullopt);
  ScopedEnvVar const app_name_var("APP_NAME", "Env Named");
  // Build machines often set CI; with the value "e2e" no file would be written and the existence
  // check below would fail.
  ScopedEnvVar const ci_var("CI", std::nullopt);

  SettingsContext const context;  // the process environment
  EXPECT_EQ(get_configuration_file_path(context).value(), settings_file().string());
  EXPECT_EQ(default_data_folder_path(context), (config_base() / "Env Named" / "data").string());
  ASSERT_TRUE(get_app_configurations(context).has_value());
  EXPECT_TRUE(fs::exists(settings_file()));

  // A second guard on the same variable. It is destroyed first and puts back the unset state,
  // after which the earlier guard restores the original value.
  ScopedEnvVar const valid_profile_var("QUORIX_CHAT_PROFILE_DIR", (m_tmp.path() / "p").string());
  EXPECT_EQ(default_data_folder_path(context), (m_tmp.path() / "p" / "data").string());
}

}  // namespace
}  // namespace qc::app

/*
 * Drives the configure and disconnect functions of both editors against settings files in a test
 * home, then parses those files back from disk. Most tests follow one path: seed a user's file,
 * configure, check what was added, disconnect, and check that the user's own choices are back. The
 * lock test instead calls the ZCode lock directly with a clock that advances only when asked to
 * wait, so eight seconds of retrying take no real time.
 */
#include "core/system/agents/zed_zcode.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace qc::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

struct EditorFiles : ::testing::Test {
  testing::AgentHome h;
  fs::path zed() const { return h.tmp.path() / "config/zed/settings.json"; }
  fs::path zcode() const { return h.home() / ".zcode/v2/provider_config.json"; }
  // Parses strictly, so a settings file that still held comments or trailing commas would make the
  // test throw.
  Json read(fs::path const& p) const { return Json::parse(read_text(p)); }
  static ConfigureArgs args(std::optional<std::uint32_t> c = std::nullopt, std::string model = "m") {
    return {"http://127.0.0.1:1337/v1", std::move(model), std::nullopt, c};
  }
};

// A length of 0 counts as no length and gives the same 32768 and 8192 as an absent one. The output
// limit never reaches zero, so 3 gives 1, and a large context such as 100000 still gets 8192.
TEST_F(EditorFiles, ZedLimitsFollowTheContextLength) {
  struct Case {
    std::optional<std::uint32_t> c;
    std::uint32_t max, output;
  };
  // The cases share one home, so each pass after the first also checks that configuring again
  // replaces the earlier entry: index 0 must show the new limits.
  for (auto const& c :
       {Case{3u, 3, 1}, Case{0u, 32768, 8192}, Case{std::nullopt, 32768, 8192}, Case{100000u, 100000, 8192}}) {
    ASSERT_TRUE(configure_zed(*h.env, args(c.c)));
    Json const model = read(zed())["language_models"]["openai_compatible"]["Quorix Chat"]["available_models"][0];
    EXPECT_EQ(model["max_tokens"], c.max);
    EXPECT_EQ(model["max_output_tokens"], c.output);
    EXPECT_EQ(model["capabilities"]["tools"], true);
  }
}

TEST_F(EditorFiles, ZedKeepsTheUsersDefaultModel) {
  // The comment and the trailing comma are not plain JSON, yet configuring has to accept them.
  // Mode 0640 is set so that the later check can tell a kept mode from a default one.
  write_text(
      zed(),
      "// mine\n{\"agent\": {\"default_model\": {\"provider\": \"openai\", \"model\": \"gpt\"},}, \"theme\": 1}\n",
      0640);
  ASSERT_TRUE(configure_zed(*h.env, args()));
  EXPECT_EQ(read(zed())["agent"]["default_model"], (Json{{"provider", "Quorix Chat"}, {"model", "m"}}));
  EXPECT_EQ(testing::mode_of(zed()), 0640u);
  // By now the default model is the Quorix Chat one. Were this second run to record it as the
  // user's, the disconnect below would not bring back openai.
  ASSERT_TRUE(configure_zed(*h.env, args()));  // the record still holds the user's model
  ASSERT_TRUE(disconnect_zed(*h.env));
  // Comparing the whole document also shows that the provider entry is gone and that the unrelated
  // theme key survived.
  EXPECT_EQ(read(zed()),
            (Json{{"agent", {{"default_model", {{"provider", "openai"}, {"model", "gpt"}}}}}, {"theme", 1}}));
  EXPECT_FALSE(fs::exists(backup_file_path(zed())));

  // Without a model: an empty model list and no default model.
  ASSERT_TRUE(configure_zed(*h.env, {"u", std::nullopt, std::nullopt, std::nullopt}));
  Json const doc = read(zed());
  EXPECT_EQ(doc["language_models"]["openai_compatible"]["Quorix Chat"]["available_models"], Json::array());
  EXPECT_EQ(doc["agent"]["default_model"]["provider"], "openai");
  // Valid JSON whose root is an array is refused with an error, since there is no object to add
  // keys to.
  write_text(zed(), "[1]");
  EXPECT_EQ(configure_zed(*h.env, args()).error(), "settings.json is not a JSON object");
}

// A file with nothing but whitespace is treated as a fresh start at schemaVersion 1, whereas real
// content with another version, or none, is refused.
TEST_F(EditorFiles, ZcodeBlankFileAndSchemaVersions) {
  write_text(zcode(), "  \n");
  ASSERT_TRUE(configure_zcode(*h.env, args(3u)));
  Json const doc = read(zcode());
  EXPECT_EQ(doc["schemaVersion"], 1);
  // args() supplies no key, so the placeholder is written in its place.
  EXPECT_EQ(doc["config"]["providerConfigRules"]["providerRules"][0]["config"]["access"]["apiKey"], "quorix");
  Json const rule = doc["config"]["modelConfigRules"]["providerModelRules"][0];
  EXPECT_EQ(rule["config"]["optionSpecs"]["maxOutputTokens"]["max"], 1);
  EXPECT_EQ(rule["config"]["properties"]["contextWindow"], 3);
  EXPECT_EQ(doc["config"]["defaultModelSelection"]["modelId"], "m");
  // The blank file held nothing to restore, so no backup is made. The lock must be gone as soon as
  // the call returns.
  EXPECT_FALSE(fs::exists(zcode().string() + ".quorix-backup"));
  EXPECT_FALSE(fs::exists(zcode().string() + ".lock"));

  std::string const v2 = R"({"schemaVersion": 2, "config": {}})";
  write_text(zcode(), v2);
  EXPECT_EQ(
      configure_zcode(*h.env, args()).error(),
      "ZCode's provider_config.json uses schemaVersion 2, which this version of Quorix Chat does not know. Update "
      "Quorix Chat, or add the provider in ZCode's Model Settings.");
  EXPECT_EQ(disconnect_zcode(*h.env).error(),
            "ZCode's provider_config.json is in a format this version of Quorix Chat does not know. Remove the Quorix "
            "Chat provider in ZCode's Model Settings.");
  // Both refusals must leave the text byte for byte as it was, and must also release the lock on
  // their error path.
  EXPECT_EQ(read_text(zcode()), v2);
  EXPECT_FALSE(fs::exists(zcode().string() + ".lock"));
  write_text(zcode(), R"({"config": {}})");
  EXPECT_TRUE(configure_zcode(*h.env, args()).error().starts_with("ZCode's provider_config.json has no schemaVersion"));
  // The version is right here, but an object stands where the rules array belongs. That gives an
  // error naming the path instead of overwriting the value.
  write_text(zcode(), R"({"schemaVersion": 1, "config": {"modelConfigRules": {"providerModelRules": {}}}})");
  EXPECT_EQ(configure_zcode(*h.env, args()).error(),
            "config.modelConfigRules.providerModelRules in provider_config.json is not an array");
}

TEST_F(EditorFiles, ZcodeUndoKeepsTheUsersLaterChoice) {
  Json const user{{"schemaVersion", 1},
                  {"config",
                   {{"providerOrder", {"openai"}},
                    {"defaultModelSelection", {{"providerId", "openai"}, {"modelId", "gpt"}}},
                    {"providerConfigRules", {{"providerRules", {{{"providerId", "openai"}}}}}}}}};
  write_text(zcode(), user.dump(2));
  ASSERT_TRUE(configure_zcode(*h.env, args()));
  Json doc = read(zcode());
  // The new provider goes in front of the user's order, and the backup keeps the exact text from
  // before the change.
  EXPECT_EQ(doc["config"]["providerOrder"], (Json{"quorix-chat", "openai"}));
  EXPECT_EQ(read_text(zcode().string() + ".quorix-backup"), user.dump(2));
  ASSERT_TRUE(disconnect_zcode(*h.env));
  EXPECT_EQ(read(zcode())["config"]["defaultModelSelection"], user["config"]["defaultModelSelection"]);
  EXPECT_EQ(read(zcode())["config"]["providerOrder"], (Json{"openai"}));

  ASSERT_TRUE(configure_zcode(*h.env, args()));
  doc = read(zcode());
  // Stands for the user picking another model after connecting. Disconnecting must then leave that
  // choice alone and not put back the older openai selection, while still removing its own rules.
  doc["config"]["defaultModelSelection"] = {{"providerId", "anthropic"}, {"modelId", "c"}};
  write_text(zcode(), doc.dump());
  ASSERT_TRUE(disconnect_zcode(*h.env));
  doc = read(zcode());
  EXPECT_EQ(doc["config"]["defaultModelSelection"]["providerId"], "anthropic");
  EXPECT_EQ(doc["config"]["providerConfigRules"]["providerRules"].size(), 1u);
  EXPECT_EQ(doc["config"]["modelConfigRules"]["providerModelRules"], Json::array());
}

// A clock that only moves when the lock waits.
struct FakeClock {
  // Starts at the real time because the lock's age is measured against file times on disk.
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  std::vector<std::chrono::milliseconds> waits;
  // Both functions capture this object, so it has to outlive the returned clock and stay where it
  // is.
  LockClock clock() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d) {
              waits.push_back(d);
              t += d;
            }};
  }
};

// Moves the access and modification times of a path into the past. Call it after the last write
// inside a folder, because creating an entry there renews the folder's own modification time.
void age(fs::path const& p, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(EditorFiles, ZcodeLockIsReclaimedWhenStaleAndGivenUpAfterEightSeconds) {
  fs::path const lock = zcode().string() + ".lock";
  fs::create_directories(lock);
  write_text(lock / "owner-1-2-quorix-chat.json", "{}");
  // The owner file and the folder are both 61 seconds old, which is enough for the lock to be
  // taken over at once, without a single wait.
  age(lock / "owner-1-2-quorix-chat.json", 61s);
  age(lock, 61s);
  FakeClock fake;
  {
    // The inner scope ends the guard's life before the check that the folder is gone.
    auto guard = acquire_zcode_lock(zcode(), fake.clock());
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(fake.waits.empty());
    ASSERT_TRUE(fs::is_directory(lock));
    auto const owner = fs::directory_iterator(lock)->path();
    Json const record = Json::parse(read_text(owner));
    EXPECT_EQ(record["pid"], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(owner.filename().string(), "owner-" + record["token"].get<std::string>() + ".json");
    EXPECT_TRUE(record["token"].get<std::string>().ends_with("-quorix-chat"));
  }
  EXPECT_FALSE(fs::exists(lock));

  fs::create_directories(lock);
  // Ten seconds is too fresh to take over, and remains so while the fake time moves on by about
  // eight seconds per attempt.
  age(lock, 10s);
  FakeClock waiting;
  auto refused = acquire_zcode_lock(zcode(), waiting.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ZCode is saving its model settings right now. Try again in a moment.");
  ASSERT_GE(waiting.waits.size(), 5u);
  // The pauses double from 25 to 400 ms, 775 ms in all. If they then stay at 400, nineteen more
  // make 8375 ms, inside the bounds checked below.
  EXPECT_EQ(std::vector(waiting.waits.begin(), waiting.waits.begin() + 5),
            (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms, 200ms, 400ms}));
  auto total = std::chrono::milliseconds(0);
  for (auto w : waiting.waits) total += w;
  EXPECT_GE(total, 8s);
  EXPECT_LT(total, 8s + 400ms);
  EXPECT_TRUE(fs::exists(lock));  // somebody else's lock stays
  // The configure step gives the same answer and writes nothing.
  EXPECT_EQ(configure_zcode(*h.env, args(), waiting.clock()).error(), refused.error());
  EXPECT_FALSE(fs::exists(zcode()));
}

}  // namespace
}  // namespace qc::agents

// The version comparison, the manifest reader, the endpoint list and the package-managed rules.

#include "core/updater/commands.h"
#include "core/updater/custom_updater.h"
#include "core/updater/hmac_client.h"
#include "core/updater/minisign.h"
#include "core/updater/update_info.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace qc::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(VersionComparisonTest, NumbersComparePieceByPiece) {
  struct Case {
    std::string_view current, latest;
    bool newer;
  };
  Case const cases[] = {
      {"v1.2.3", "1.2.4", true},
      {"1.2", "1.2.0", false},
      {"1.9.0", "1.10.0", true},
      {"1.10.0", "1.9.0", false},
      {"1.2.3", "1.2.4-rc.1", false},
      {"1.2.3-beta", "1.2.3", true},
      {"", "", false},
      {"abc", "x.y", false},
      {"vv2", "1.9", false},
      {"vv2", "2.0.1", true},
      {"V2", "1", true},
      {"1.4294967296", "1.5", true},
      {"1. 2", "1.1", true},
      {"1.2.3", "1.2.3", false},
      {"0.9", "0.10", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.latest));
    EXPECT_EQ(is_newer_version(c.current, c.latest), c.newer);
  }
}

// Unknown members are ignored, but a known member of the wrong type refuses the whole manifest.
// Only the version is required.
TEST(UpdateInfoTest, ReadsTheManifestStrictly) {
  auto full =
      read_update_info(R"({"version":"1.4.0","notes":"Fixes","pub_date":"2025-02-01T10:00:00Z","platforms":["linux"],)"
                       R"("url":"https://example.com/q.AppImage","signature":"c2ln","extra":{"a":1}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(to_json(*full).dump(),
            R"({"version":"1.4.0","notes":"Fixes","pub_date":"2025-02-01T10:00:00Z","platforms":["linux"],)"
            R"("url":"https://example.com/q.AppImage","signature":"c2ln"})");
  // A member that is null and one that is absent give the same result, and the platforms may be
  // any JSON value, here plain text.
  auto bare = read_update_info(R"({"version":"2","notes":null,"platforms":"any text"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(to_json(*bare).dump(),
            R"({"version":"2","notes":null,"pub_date":null,"platforms":"any text","url":null,"signature":null})");

  // Beyond wrong types, these pin cases that a lenient JSON parser might accept: the same key
  // given twice, and text after the closing brace.
  std::string_view const bad[] = {
      R"({"notes":"no version"})",
      R"({"version":1})",
      R"({"version":"1","version":"2"})",
      R"({"version":"1","url":5})",
      R"({"version":"1"} trailing)",
      R"(["version"])",
      "",
      "<html>busy</html>",
  };
  for (std::string_view body : bad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_update_info(body));
  }
}

// Elements that are not text are skipped, and the others keep their order. Settings without a
// usable list all give the same error, whether the list is absent, holds no text or is not an
// array.
TEST(UpdaterEndpointsTest, OnlyTextElementsCount) {
  auto listed = updater_endpoints(Json::parse(R"({"endpoints":["https://a/x.json",7,null,"https://b/y.json"]})"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"https://a/x.json", "https://b/y.json"}));
  for (char const* settings : {R"({})", R"({"endpoints":[1,2]})", R"({"endpoints":"https://a"})", "null"}) {
    SCOPED_TRACE(settings);
    auto none = updater_endpoints(Json::parse(settings));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No updater endpoints configured in context.cpp");
  }
  // The shipped settings name one endpoint and carry a readable public key.
  auto shipped = updater_endpoints(builtin_updater_plugin_settings());
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->size(), 1u);
  EXPECT_TRUE(read_minisign_public_key(builtin_update_public_key()));
}

// An installation counts as package-managed if the variable says so or a marker file lies beside
// the executable or the AppImage. Either one is enough.
TEST(PackageManagedTest, EnvironmentAndMarkers) {
  std::string pattern = (fs::temp_directory_path() / "qc-pkgmgd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path const dir = pattern;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "image");
  fs::create_directories(dir / "marked");
  // The marker is an empty file, so only its presence matters.
  std::ofstream(dir / "marked" / "quorix-chat-package-managed");

  struct Case {
    std::string_view name;
    std::optional<std::string> variable;
    fs::path executable;
    std::optional<std::string> appimage;
    bool managed;
  };
  // The accepted words are trimmed and compared without regard to case. Other values, such as "0"
  // or "enabled", do not say yes, but they do not override a marker either. The executables and
  // AppImages named here are never created; only their folders exist.
  std::vector<Case> const cases = {
      {"nothing", std::nullopt, dir / "bin" / "quorix-chat", std::nullopt, false},
      {"yes with spaces", " Yes\t", dir / "bin" / "quorix-chat", std::nullopt, true},
      {"1", "1", dir / "bin" / "quorix-chat", std::nullopt, true},
      {"TRUE", "TRUE", dir / "bin" / "quorix-chat", std::nullopt, true},
      {"on", "on", dir / "bin" / "quorix-chat", std::nullopt, true},
      {"0", "0", dir / "bin" / "quorix-chat", std::nullopt, false},
      {"false", "false", dir / "bin" / "quorix-chat", std::nullopt, false},
      {"enabled", "enabled", dir / "bin" / "quorix-chat", std::nullopt, false},
      {"not UTF-8", "\xff", dir / "bin" / "quorix-chat", std::nullopt, false},
      {"marker beside the executable", "0", dir / "marked" / "quorix-chat", std::nullopt, true},
      {"marker beside the AppImage", "enabled", dir / "bin" / "quorix-chat", (dir / "marked" / "Q.AppImage").string(),
       true},
      {"AppImage without marker", std::nullopt, dir / "bin" / "quorix-chat", (dir / "image" / "Q.AppImage").string(),
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so that no variable carries over from the case before.
    platform::FakeEnvironment env;
    if (c.variable) env.set("QUORIX_CHAT_PACKAGE_MANAGED", *c.variable);
    if (c.appimage) env.set("APPIMAGE", *c.appimage);
    UpdaterSettings s;
    s.environment = &env;
    s.executable = c.executable;
    EXPECT_EQ(is_package_managed_install(s), c.managed);
  }
  fs::remove_all(dir);
}

TEST(UpdaterSettingsTest, DeploymentSettingsReplaceTheBuiltInKeys) {
  std::string pattern = (fs::temp_directory_path() / "qc-updset-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path const dir = pattern;
  platform::FakeEnvironment env;
  // The profile folder is where deployment.json is looked for. HOME points into the temporary
  // folder too, at a path that is not created.
  env.set("QUORIX_CHAT_PROFILE_DIR", dir.string()).set("HOME", (dir / "home").string());
  app::SettingsContext ctx;
  ctx.environment = &env;

  // No deployment.json exists yet, so both keys must be the built-in ones.
  UpdaterSettings const shipped = updater_settings(ctx);
  EXPECT_EQ(shipped.signing_key, kBuiltinSigningKey);
  // Pins the key's length, so an edit that adds or drops a character fails here.
  EXPECT_EQ(kBuiltinSigningKey.size(), 37u);
  EXPECT_EQ(shipped.public_key, builtin_update_public_key());

  // The same context is read a second time, which shows that the file is looked up on each call
  // and not remembered from the first.
  std::ofstream(dir / "deployment.json") << R"({"updater_signing_key":"own-key","updater_pubkey":"own-pub"})";
  UpdaterSettings const own = updater_settings(ctx);
  EXPECT_EQ(own.signing_key, "own-key");
  EXPECT_EQ(own.public_key, "own-pub");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qc::updater

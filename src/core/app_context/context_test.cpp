/*
 * Builds the start-up record over the fixture asset set and checks its identity, main window,
 * security and plugin settings, then feeds the version parser accepted and refused texts. Each
 * context test builds its own record, so none depends on another.
 */
#include "core/app_context/context.h"

#include "embedded/fixture_assets.h"

#include <gtest/gtest.h>

namespace qc::app_context {
namespace {

TEST(GeneratedContextTest, HoldsTheConfiguredIdentityAndMainWindow) {
  GeneratedContext const ctx = build_generated_context(embedded::fixture_assets());
  EXPECT_EQ(ctx.config.product_name, "Quorix Chat");
  EXPECT_EQ(ctx.config.product_name.size(), 11u);
  EXPECT_EQ(ctx.config.identifier.size(), 15u);
  EXPECT_EQ(std::count(ctx.config.identifier.begin(), ctx.config.identifier.end(), '.'), 2);
  EXPECT_FALSE(ctx.config.identifier.ends_with(".ai.app")) << "the data-folder rule leaves it whole";
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  shell::WindowConfig const& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Quorix Chat");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 1024);
  EXPECT_EQ(main.min_height, 740);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible) << "created hidden: nothing shows until the program shows it";
  // Compares addresses: the record points at the caller's set and holds no copy. The check also
  // needs fixture_assets to return the same object on each call.
  EXPECT_EQ(ctx.assets, &embedded::fixture_assets());
  // 32 by 32 pixels with 4 bytes each.
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_EQ(ctx.package.name, "Quorix Chat");
  EXPECT_EQ(ctx.package.package_name, "Quorix-Chat");
  EXPECT_EQ(ctx.package.authors.size(), 33u);
  EXPECT_EQ(ctx.authority.allowed.size(), 206u);
  // The plugin settings have no "deep-link" member, so the lookup ends at its first step.
  EXPECT_TRUE(ctx.deep_link_schemes().empty());
}

TEST(GeneratedContextTest, PluginSettingsComeInTheirOrder) {
  GeneratedContext const ctx = build_generated_context(embedded::fixture_assets());
  std::vector<std::string> keys;
  for (auto it = ctx.config.plugins.begin(); it != ctx.config.plugins.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "updater"}));
  EXPECT_EQ(ctx.config.plugins["os"], (shell::Json{{"version", "latest"}, {"resolve", true}}));
  auto const& updater = ctx.config.plugins["updater"];
  std::vector<std::string> ukeys;
  for (auto it = updater.begin(); it != updater.end(); ++it) ukeys.push_back(it.key());
  // This order is not alphabetical, so it holds only if the JSON type keeps members as they were
  // inserted; a sorting object would put "endpoints" first.
  EXPECT_EQ(ukeys, (std::vector<std::string>{"pubkey", "endpoints", "windows"}));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("releases/latest/download/latest.json"));
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  // The names follow the order of capabilities(), as the builder copies them in one pass.
  EXPECT_EQ(ctx.config.security.capabilities,
            (std::vector<std::string>{"default", "log-app-window", "logs-window", "system-monitor-window"}));
  EXPECT_EQ(ctx.config.security.asset_scope_allow, (std::vector<std::string>{"**/*"}));
}

TEST(SemanticVersionTest, ParsesReleaseAndPreReleaseForms) {
  auto v = parse_semantic_version("2.3.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 5u);
  // The text is split at '+' first and then at '-', so both optional parts come back without their
  // marks but with their inner dots.
  auto p = parse_semantic_version("1.0.0-beta.2+build.7");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pre, "beta.2");
  EXPECT_EQ(p->build, "build.7");
  // The texts cover too few parts, a letter, a leading zero, an empty pre-release part, an empty
  // middle number and a fourth part.
  for (std::string_view bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
}

}  // namespace
}  // namespace qc::app_context

#pragma once

// The application context: a read-only record built once at start-up from constants (identity,
// the main window, the security settings with the content security policy and the permission
// table, build, packaging and plugin settings, package information, the default window icon) and
// the asset set of the embedded front end. Nothing in it is read from disk or the environment.

#include "core/app_context/asset_table.h"
#include "core/app_context/capabilities.h"
#include "core/app_context/csp.h"
#include "platform/shell/answer.h"
#include "platform/shell/window.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qc::app_context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
};

// MAJOR.MINOR.PATCH with an optional "-pre" and "+build"; nullopt for anything else.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  CspMap csp;
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> asset_scope_deny;
  std::vector<std::string> capabilities;
  std::string ipc_pattern;  // "brownfield": the page talks to the host directly
  bool with_global_api = false;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<shell::WindowConfig> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  // One member per plugin: "os", then "updater".
  shell::Json plugins;
};

inline constexpr int kIconSize = 32;

struct GeneratedContext {
  Configuration config;
  AssetSet const* assets = nullptr;  // the caller's, outlives the context
  std::array<unsigned char, kIconSize * kIconSize * 4> default_window_icon{};
  PackageInfo package;
  PermissionTable authority;

  // The deep-link schemes of the desktop (the plugin settings name none).
  [[nodiscard]] std::vector<std::string> deep_link_schemes() const;
};

// The identity the context carries.
inline constexpr std::string_view kProductName = "Quorix Chat";
inline constexpr std::string_view kIdentifier = "app.quorix.chat";

// Builds the record over the caller's asset set. Called once, on the context thread.
[[nodiscard]] GeneratedContext build_generated_context(AssetSet const& assets);

}  // namespace qc::app_context

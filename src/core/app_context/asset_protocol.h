#pragma once

// The shell's asset protocol: local files the page loads by their path (the modules of installed
// front-end extensions), as both back-ends serve them. The desktop answers
// asset://localhost/<percent-encoded path>; the headless server answers the same files under its
// own origin, behind the application token (platform/headless/server.h).
//
// A file is served only when its path matches the configured asset scope (allow patterns, no deny
// pattern) and, with links resolved, lies inside the data folder: the scope "**/*" alone would
// hand any file of the user to any script of the page.

#include "core/app_context/page_server.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qc::app_context {

// The asset scope of the built-in configuration: every path, none denied.
inline constexpr std::string_view kAssetScopeAllow = "**/*";

// Files larger than this are refused (413): a module, not a model.
inline constexpr std::size_t kMaxAssetBytes = 64u * 1024u * 1024u;

// The asset scope's pattern language: "**" matches any run of characters, "/" included; "*" any
// run without "/"; "?" one character other than "/"; everything else itself.
[[nodiscard]] bool asset_glob_matches(std::string_view pattern, std::string_view path);

struct AssetScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // The folder every served file must lie in (links resolved).
  std::filesystem::path data_folder;
};

// The scope of the built-in configuration over `data_folder`.
[[nodiscard]] AssetScope configured_asset_scope(std::filesystem::path data_folder);

// The answer to a request for `path` (decoded, absolute). 400 for a relative path, 403 "asset is
// outside the asset scope: <path>" outside the scope or the data folder, 404 "asset not found:
// <path>" for what is not a readable regular file, 413 past kMaxAssetBytes. A served file carries
// its content type, "Cache-Control: no-store" and "Referrer-Policy: no-referrer"; every answer
// carries "Access-Control-Allow-Origin" when `allow_origin` is not empty (a page of another
// scheme imports modules through CORS).
[[nodiscard]] PageResponse serve_asset(AssetScope const& scope, std::string_view path,
                                       std::string_view allow_origin = {});

}  // namespace qc::app_context

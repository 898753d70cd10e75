/*
 * Assembles the application's start-up record from constants, compile-time settings and a
 * caller-owned asset set. build_generated_context fills the configuration first, with the main
 * window, the base policy and the capability names, then derives the package version from the
 * configured version text, and finally attaches the permission table, the asset pointer and a
 * drawn icon. The version parser is strict and returns nothing for text that lacks the
 * three-number form. deep_link_schemes reads the finished plugin settings and gives an empty list
 * when they name no schemes.
 */
#include "core/app_context/context.h"

#include "core/app_context/asset_protocol.h"

#include <charconv>
#include <cmath>

namespace qc::app_context {

namespace {

// Reads one version number in full. "0" is accepted but "01" is not; a sign, a trailing letter as
// in "2x" or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // checked as well: "3.4" would otherwise read as 3.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts dot-separated identifiers of letters, digits and dashes, none of them empty.
bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // Running one step past the last character lets the end close an identifier just as a dot does.
  // For "beta." the dot sets start to 5 and i reaches 5 at the end, so the empty last part is
  // refused.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    char const c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// The application's own mark: a ring in the brand colour on transparent ground, anti-aliased.
std::array<unsigned char, kIconSize * kIconSize * 4> draw_default_icon() {
  std::array<unsigned char, kIconSize * kIconSize * 4> px{};
  // The centre lies between the two middle pixels, at 15.5 for 32 pixels, which keeps the ring
  // symmetric.
  float const c = (kIconSize - 1) / 2.0F;
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      // The distance from the centre decides the coverage: 9 gives 0.5, 9.5 to 13.5 gives 1, 14
      // gives 0.5 again, and 14.5 or more gives 0.
      float const d = std::hypot(static_cast<float>(x) - c, static_cast<float>(y) - c);
      // Ring between radius 9 and 14, with one pixel of soft edge on both sides.
      float cover = std::min(std::clamp(14.5F - d, 0.0F, 1.0F), std::clamp(d - 8.5F, 0.0F, 1.0F));
      // The tail of the "Q": a short stroke towards the lower right.
      if (x >= 20 && y >= 20 && x <= 28 && y <= 28 && std::abs(x - y) <= 1) cover = 1.0F;
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      p[0] = 59;
      p[1] = 130;
      p[2] = 246;
      // The colour is the same in every pixel and only alpha varies, so half coverage stores 128
      // beside unchanged colour values.
      p[3] = static_cast<unsigned char>(std::lround(cover * 255.0F));
    }
  return px;
}

// The label is what permission entries are matched against, so changing it changes which plugin
// commands this window may call.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.create_at_start = true;
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1200;
  w.height = 800;
  w.min_width = 1024;
  w.min_height = 740;
  w.center = true;
  w.resizable = true;
  // Created hidden: the setup step shows it.
  w.visible = false;
  return w;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off before the dash is looked for, since it may contain dashes itself:
  // "1.0.0+a-b" has the build "a-b" and no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto const d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto const d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto const a = number(core.substr(0, d1));
  auto const b = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto const c = number(core.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Walks down through "deep-link", "desktop" and "schemes" and gives up with an empty list at the
// first missing level. Items that are not strings are skipped.
std::vector<std::string> GeneratedContext::deep_link_schemes() const {
  std::vector<std::string> out;
  auto const it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return out;
  auto const desktop = it->find("desktop");
  if (desktop == it->end()) return out;
  auto const schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (auto const& s : *schemes)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

GeneratedContext build_generated_context(AssetSet const& assets) {
  GeneratedContext ctx;
  Configuration& c = ctx.config;
  // Identity.
  c.product_name = std::string(kProductName);
  c.version = QC_APP_VERSION;
  c.identifier = std::string(kIdentifier);
  // The main window.
  c.windows.push_back(main_window());
  // Security: the policy, the asset protocol scope, the capabilities.
  c.security.csp = configured_csp();
  c.security.asset_scope_allow = {std::string(kAssetScopeAllow)};
  // Only the names are kept here; the window patterns take effect through the table stored in
  // ctx.authority.
  for (Capability const& cap : capabilities()) c.security.capabilities.emplace_back(cap.identifier);
  c.security.ipc_pattern = "brownfield";
  // Build settings.
  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../web-app/dist";
  // Packaging.
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_bin = {"resources/bin/bun", "resources/bin/uv", "resources/bin/cloudflared"};
  // Plugin settings: "os" first, then "updater".
  c.plugins = shell::Json::object();
  c.plugins["os"] = shell::Json{{"version", "latest"}, {"resolve", true}};
  shell::Json updater = shell::Json::object();
  updater["pubkey"] = QC_UPDATER_PUBKEY;
  updater["endpoints"] = shell::Json::array({QC_UPDATER_ENDPOINT});
  updater["windows"] = shell::Json{{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);
  // Package information.
  ctx.package.name = std::string(kProductName);
  // Needs c.version to be set already. A text the parser refuses becomes version 0.0.0 and does
  // not stop the start.
  ctx.package.version = parse_semantic_version(c.version).value_or(SemanticVersion{});
  ctx.package.authors = "Quorix Labs <team@quorix.example>";
  ctx.package.description =
      "Local AI app and inference engine for agents. Run open-weight LLMs locally, private, on your machine.";
  ctx.package.package_name = "Quorix-Chat";
  // The resolved permissions, then the caller's asset set and the icon.
  ctx.authority = resolve_permission_table();
  ctx.assets = &assets;
  ctx.default_window_icon = draw_default_icon();
  return ctx;
}

}  // namespace qc::app_context

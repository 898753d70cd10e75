// AMD GPU memory use. On Linux the amdgpu driver publishes it in sysfs
// (/sys/class/drm/card<N>/device/mem_info_vram_used, in bytes); the adapters found there go
// through the same combining rule as the adapter records of AMD's display library.

#include "plugins/hardware/vendor.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/text.h"

#include <charconv>
#include <cstdio>
#include <mutex>

namespace qc::hardware {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAmdTarget = "plugin_hardware::vendor::amd";

std::mutex g_amd_mutex;  // serialises whole AMD queries; guards no data
// Spent by the first failed query; later failures in this process are not logged, even when their
// text differs.
std::once_flag g_amd_failure_logged;

// Accepts the file only if the whole trimmed text is one number: an unreadable or empty file,
// trailing characters and values beyond 64 bits all give nullopt. With base 16, "0x1002" and a
// newline reads as 4098.
std::optional<std::uint64_t> read_number(fs::path const& file, int base) {
  auto text = utils::read_file(file);
  if (!text) return std::nullopt;
  std::string_view t = utils::trim_whitespace(*text);
  // std::from_chars does not accept a 0x prefix itself; it would stop at the x and the end check
  // below would reject the text.
  if (base == 16 && (t.starts_with("0x") || t.starts_with("0X"))) t.remove_prefix(2);
  std::uint64_t v = 0;
  auto const [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// An error surfaces only when no adapter gave a figure: one good and one failed adapter yield a
// map of one entry, and the failure is dropped.
tl::expected<std::map<std::string, std::uint64_t>, std::string> combine_amd_adapters(
    std::vector<AmdAdapter> const& adapters) {
  std::map<std::string, std::uint64_t> map;
  std::optional<std::string> last_error;
  for (AmdAdapter const& a : adapters) {
    if (a.active_status != 0) {
      last_error = "ADL2 active-adapter query failed with status " + std::to_string(a.active_status);
      continue;
    }
    // Inactive adapters are not errors, so a list of nothing but these gives an empty map as a
    // success.
    if (!a.active) continue;
    if (a.vram_status != 0 || a.vram_mib < 0) {
      last_error = "ADL2 dedicated VRAM query returned status " + std::to_string(a.vram_status) + " and value " +
                   std::to_string(a.vram_mib);
      continue;
    }
    map.insert_or_assign(utils::to_utf8_lossy(a.name), static_cast<std::uint64_t>(a.vram_mib));
  }
  // Several failures leave just the last one to report; no adapters at all leave none, and the
  // empty map is returned.
  if (!map.empty() || !last_error) return map;
  return tl::make_unexpected(*last_error);
}

std::vector<AmdAdapter> amd_adapters_from_sysfs(fs::path const& root) {
  std::vector<AmdAdapter> out;
  std::error_code ec;
  // The right-hand path must stay relative: joining an absolute path would replace root.
  fs::path const drm = root / "sys/class/drm";
  // The error_code overloads keep a missing or unreadable folder from throwing; the loop then ends
  // with what was found so far.
  for (fs::directory_iterator it(drm, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string const name = it->path().filename().string();
    // card0, card1, ...: not the connector entries such as card0-DP-1.
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    fs::path const device = it->path() / "device";
    auto const vendor = read_number(device / "vendor", 16);
    if (!vendor || *vendor != 0x1002) continue;
    auto const id = read_number(device / "device", 16);
    if (!id) continue;
    char key[32];
    // Pads to at least four digits, so device 0x15 becomes "pci:0x0015". Even a full 64-bit id
    // takes 22 characters and the terminator, which fits the buffer.
    std::snprintf(key, sizeof key, "pci:0x%04llx", static_cast<unsigned long long>(*id));
    AmdAdapter a;
    a.name = key;
    a.active = true;
    if (auto const used = read_number(device / "mem_info_vram_used", 10)) {
      // Bytes to whole MiB, rounded down: 1,610,612,736 becomes 1536.
      a.vram_mib = static_cast<long long>(*used / 1'048'576);
    } else {
      // The adapter is kept with a failed status instead of being skipped, so that
      // combine_amd_adapters can report the unreadable file.
      a.vram_status = -1;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, std::uint64_t> amd_vram_usage_by_adapter(fs::path const& root) {
  std::lock_guard const lock(g_amd_mutex);
  auto combined = combine_amd_adapters(amd_adapters_from_sysfs(root));
  if (!combined) {
    std::call_once(g_amd_failure_logged,
                   [&] { QC_LOG_DEBUG(kAmdTarget, "Failed to get AMD GPU memory usage: {}", combined.error()); });
    return {};
  }
  return *combined;
}

}  // namespace qc::hardware

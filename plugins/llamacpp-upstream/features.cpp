// Hardware records as the plugins read them, and the features and backends that suit a machine.

#include "plugins/llamacpp-upstream/backend.h"

#include "utils/log.h"
#include "utils/text.h"

#include <algorithm>
#include <array>

namespace qc::llamacpp {

// Pieces are compared as numbers, not as text, so "535.54" ranks above "535.9" because 54 > 9. The
// shorter version is padded with zeros, which makes "580" equal to "580.0", and the first
// differing piece decides.
std::strong_ordering compare_driver_versions(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
      auto const dot = s.find('.', start);
      // With no dot left, the piece runs to the end of the string. An empty string or a trailing
      // dot still yields an empty piece, so the result has at least one element. The pieces are
      // views into the argument and must not outlive it.
      out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto const pa = pieces(a), pb = pieces(b);
  std::size_t const n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A piece that does not read as a number counts as 0, the same as a missing one, so the
    // comparison has no failure path.
    std::uint32_t const x = i < pa.size() ? parse_u32(pa[i]).value_or(0) : 0;
    std::uint32_t const y = i < pb.size() ? parse_u32(pb[i]).value_or(0) : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

namespace {

// An absent optional field reads as false, but a field that is present must be a boolean. An
// explicit null is therefore an error even for an optional field, unlike in opt_text_field.
tl::expected<bool, std::string> bool_field(Json const& j, char const* key, bool required) {
  auto const it = j.find(key);
  if (it == j.end()) {
    if (required) return tl::make_unexpected(std::string("missing field `") + key + "`");
    return false;
  }
  if (!it->is_boolean())
    return tl::make_unexpected(std::string("invalid type for field `") + key + "`, expected a boolean");
  return it->get<bool>();
}

// Absent or null: nothing. Otherwise a string.
tl::expected<std::optional<std::string>, std::string> opt_text_field(Json const& j, char const* key) {
  auto const it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return tl::make_unexpected(std::string("invalid type for field `") + key + "`, expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// The checks run from top to bottom and the first failure is returned, so their order decides
// which message a record with several bad fields gives.
tl::expected<GpuView, std::string> gpu_view_from_json(Json const& j, Scheme const& scheme) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct GpuInfo"));
  GpuView g;
  auto const dv = j.find("driver_version");
  if (dv == j.end()) return tl::make_unexpected(std::string("missing field `driver_version`"));
  if (!dv->is_string())
    return tl::make_unexpected(std::string("invalid type for field `driver_version`, expected a string"));
  g.driver_version = dv->get<std::string>();
  auto vendor = opt_text_field(j, "vendor");
  if (!vendor) return tl::make_unexpected(vendor.error());
  g.vendor = std::move(*vendor);
  if (auto const it = j.find("nvidia_info"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return tl::make_unexpected(std::string("invalid type for field `nvidia_info`, expected struct NvidiaInfo"));
    auto cc = opt_text_field(*it, "compute_capability");
    if (!cc) return tl::make_unexpected(cc.error());
    // The view is set even when the capability is absent, with an empty string in its place. Its
    // presence is what makes get_supported_features test the driver against the CUDA minimums.
    g.nvidia_info = NvidiaView{cc->value_or("")};
  }
  if (auto const it = j.find("vulkan_info"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return tl::make_unexpected(std::string("invalid type for field `vulkan_info`, expected struct VulkanInfo"));
    VulkanView v;
    auto const api = it->find("api_version");
    if (api == it->end()) return tl::make_unexpected(std::string("missing field `api_version`"));
    if (!api->is_string())
      return tl::make_unexpected(std::string("invalid type for field `api_version`, expected a string"));
    v.api_version = api->get<std::string>();
    // Where the scheme does not read the id, the key is not looked at, so a malformed value there
    // is no error.
    if (scheme.reads_vulkan_device_id) {
      if (auto const id = it->find("device_id"); id != it->end() && !id->is_null()) {
        // The type test must come first, because converting a negative number to an unsigned type
        // would turn it into a large positive one. 4294967295 is accepted and 4294967296 is
        // refused.
        if (!id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
          return tl::make_unexpected(std::string("invalid value for field `device_id`, expected u32"));
        v.device_id = id->get<std::uint32_t>();
      }
    }
    g.vulkan_info = std::move(v);
  }
  return g;
}

// PCI device ids of the AMD GPUs for which a Windows ROCm build is offered, with their targets.
struct RocmEntry {
  std::uint32_t device_id;
  std::string_view target;
};
// The size must match the number of rows. A larger one would pad the array with zeroed entries,
// and device id 0 would then count as listed. Row order does not matter, since in_rocm_table scans
// from the start.
constexpr std::array<RocmEntry, 22> kRocmTable = {{
    {0x7448, "gfx1100"}, {0x7449, "gfx1100"}, {0x744A, "gfx1100"}, {0x744B, "gfx1100"}, {0x744C, "gfx1100"},
    {0x745E, "gfx1100"}, {0x7460, "gfx1101"}, {0x7461, "gfx1101"}, {0x7470, "gfx1101"}, {0x747E, "gfx1101"},
    {0x73F0, "gfx1102"}, {0x7480, "gfx1102"}, {0x7481, "gfx1102"}, {0x7483, "gfx1102"}, {0x7487, "gfx1102"},
    {0x7489, "gfx1102"}, {0x748B, "gfx1102"}, {0x7499, "gfx1102"}, {0x749F, "gfx1102"}, {0x7590, "gfx1200"},
    {0x7550, "gfx1201"}, {0x7551, "gfx1201"},
}};

bool in_rocm_table(std::uint32_t id) {
  return std::any_of(kRocmTable.begin(), kRocmTable.end(), [id](RocmEntry const& e) { return e.device_id == id; });
}

// Compute capability 7.5 (Turing) or newer; nothing when the major number does not read.
std::optional<bool> capability_passes(std::string_view capability) {
  std::string_view const text = utils::trim_whitespace(capability);
  auto const dot = text.find('.');
  std::string_view const major_text = utils::trim_whitespace(text.substr(0, dot));
  auto const major = parse_u32(major_text);
  if (!major) return std::nullopt;
  // A capability without a dot has minor 0, so "8" passes and "7" does not.
  std::string_view minor_text = "0";
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    // Text after a second dot is dropped: "7.5.1" is judged as 7.5.
    minor_text = utils::trim_whitespace(rest.substr(0, rest.find('.')));
  }
  auto const minor = parse_u32(minor_text);
  // A minor that does not read matters only for major 7, where it fails the test. A larger major
  // passes whatever follows it.
  return *major > 7 || (*major == 7 && minor && *minor >= 5);
}

}  // namespace

tl::expected<SystemFeatures, std::string> system_features_from_json(Json const& j, Scheme const& scheme) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct SystemFeatures"));
  SystemFeatures f;
  // Writes to the output only on success and hands the message back otherwise, so the calls below
  // stop at the first bad field.
  auto read = [&](char const* key, bool required, bool& out) -> tl::expected<void, std::string> {
    auto v = bool_field(j, key, required);
    if (!v) return tl::make_unexpected(v.error());
    out = *v;
    return {};
  };
  if (auto r = read("cuda11", scheme.cuda11_required, f.cuda11); !r) return tl::make_unexpected(r.error());
  if (auto r = read("cuda12", true, f.cuda12); !r) return tl::make_unexpected(r.error());
  if (auto r = read("cuda13", true, f.cuda13); !r) return tl::make_unexpected(r.error());
  if (auto r = read("vulkan", true, f.vulkan); !r) return tl::make_unexpected(r.error());
  if (auto r = read("rocm", false, f.rocm); !r) return tl::make_unexpected(r.error());
  // For a scheme without OpenCL the key is ignored, whatever its value, and the flag keeps its
  // default.
  if (scheme.reads_opencl) {
    if (auto r = read("opencl", false, f.opencl); !r) return tl::make_unexpected(r.error());
  }
  return f;
}

// All or nothing: one bad record fails the whole list, and the records before it are discarded. An
// empty array gives an empty list.
tl::expected<std::vector<GpuView>, std::string> gpu_views_from_json(Json const& j, Scheme const& scheme) {
  if (!j.is_array()) return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  std::vector<GpuView> out;
  for (auto const& e : j) {
    auto g = gpu_view_from_json(e, scheme);
    if (!g) return tl::make_unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

SupportedFeatures get_supported_features(std::string_view os_type, std::vector<std::string> const& cpu_extensions,
                                         std::vector<GpuView> const& gpus, Scheme const& scheme) {
  SupportedFeatures f;
  // The match is exact and case-sensitive, unlike the vendor test below, so extension names must
  // arrive in lower case.
  auto has = [&](std::string_view e) {
    return std::find(cpu_extensions.begin(), cpu_extensions.end(), e) != cpu_extensions.end();
  };
  f.avx = has("avx");
  f.avx2 = has("avx2");
  f.avx512 = has("avx512");
  // On other systems only the CPU flags are filled in, and the GPU records are not examined.
  if (os_type != "linux" && os_type != "windows") return f;

  bool const windows = os_type == "windows";
  std::string_view const min11 = windows ? "452.39" : "450.80.02";
  std::string_view const min12 = windows ? scheme.cuda12_windows_minimum : "525.60.13";
  std::string_view const min13 = windows ? "581.15" : "580";
  // The two CUDA 13 conditions combine differently: one GPU with a new enough driver sets
  // driver13, while one GPU with too low a capability clears capability13 for the whole machine.
  bool driver13 = false;
  bool capability13 = true;
  bool amd = false;
  std::vector<std::uint32_t> amd_ids;
  for (GpuView const& g : gpus) {
    if (g.vendor && utils::ascii_iequals(*g.vendor, "amd")) {
      amd = true;
      if (g.vulkan_info && g.vulkan_info->device_id) amd_ids.push_back(*g.vulkan_info->device_id);
    }
    if (g.nvidia_info) {
      if (compare_driver_versions(g.driver_version, min11) >= 0) f.cuda11 = true;
      if (compare_driver_versions(g.driver_version, min12) >= 0) f.cuda12 = true;
      if (compare_driver_versions(g.driver_version, min13) >= 0) driver13 = true;
      // A capability whose major number does not read leaves capability13 as it was, so it does
      // not block CUDA 13.
      auto const passes = capability_passes(g.nvidia_info->compute_capability);
      if (passes && !*passes) {
        capability13 = false;
        QC_LOG_INFO(scheme.target("backend"),
                    "[get_supported_features] CUDA 13 disabled: GPU compute capability {} is below {}.{} (Turing)",
                    g.nvidia_info->compute_capability, 7, 5);
      }
    }
    if (g.vulkan_info) f.vulkan = true;
  }
  // With capabilities 8.9 and 6.1 in one machine, cuda13 stays off however new the driver is. The
  // cuda11 and cuda12 flags depend on the driver alone and are unaffected.
  f.cuda13 = driver13 && capability13;
  // The ids come from Vulkan records, and gpu_view_from_json fills them in only under
  // reads_vulkan_device_id. A scheme that uses the table on such records needs that flag too, or
  // amd_ids stays empty and rocm false.
  if (scheme.rocm_from_windows_amd_table)
    f.rocm = windows && amd && std::any_of(amd_ids.begin(), amd_ids.end(), in_rocm_table);
  // The llamacpp plugin offers its Linux ROCm build only when the caller asks for it through
  // `features`; an AMD GPU alone does not turn `rocm` on here.
  return f;
}

// The choice belongs to the scheme. Its list or error is returned unchanged.
tl::expected<std::vector<std::string>, std::string> determine_supported_backends(std::string_view os_type,
                                                                                 std::string_view arch,
                                                                                 SystemFeatures const& features,
                                                                                 Scheme const& scheme) {
  return scheme.supported_backends(os_type, arch, features);
}

}  // namespace qc::llamacpp

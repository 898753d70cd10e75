/*
 * Supplies the rules that make the shared backend code behave as the bundled plugin: the names
 * offered per system, how older names map to them, how entries rank and which categories are
 * preferred. The functions are gathered with the plugin's settings into a single scheme object,
 * and the shared code calls them through it. Category keywords link two parts, since the
 * preference lists and the classifier have to spell them alike. The functions keep no state, so
 * the scheme can be shared freely once it is built.
 */
#include "plugins/llamacpp/bundled_scheme.h"

#include <algorithm>

namespace qc::llamacpp {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Both the short and the long prefix occur in names, and the ranking has to treat them as the same
// system.
bool is_bundled_windows_name(std::string_view name) { return name.starts_with("win-") || name.starts_with("windows-"); }

// Most wanted first. Each string must equal a result of bundled_backend_type_keyword, or the
// category is never matched.
constexpr std::array<std::string_view, 12> kWithGpu = {"cuda-cu13.0", "cuda-cu12.0", "cuda-cu11.7", "rocm",
                                                       "vulkan",      "common_cpus", "avx512",      "avx2",
                                                       "avx",         "noavx",       "arm64",       "x64"};
// Without enough GPU memory, rocm and vulkan drop behind the CPU categories, while the CUDA ones
// stay in front.
constexpr std::array<std::string_view, 12> kWithoutGpu = {"cuda-cu13.0", "cuda-cu12.0", "cuda-cu11.7", "common_cpus",
                                                          "avx512",      "avx2",        "avx",         "noavx",
                                                          "arm64",       "x64",         "rocm",        "vulkan"};

std::span<std::string_view const> bundled_preference(bool has_enough_gpu_memory) {
  return has_enough_gpu_memory ? std::span<std::string_view const>(kWithGpu)
                               : std::span<std::string_view const>(kWithoutGpu);
}

// Lists the backend names for a system and architecture, with the features adding GPU builds. On
// windows-x86_64 with only vulkan set the result is windows-x64-cpu and windows-x64-vulkan. A pair
// not named here is an error.
tl::expected<std::vector<std::string>, std::string> bundled_supported_backends(std::string_view os,
                                                                               std::string_view arch,
                                                                               SystemFeatures const& f) {
  std::string const key = std::string(os) + "-" + std::string(arch);
  std::vector<std::string> out;
  auto add = [&out](bool when, char const* name) {
    if (when) out.emplace_back(name);
  };
  if (key == "windows-x86_64") {
    add(true, "windows-x64-cpu");
    add(f.cuda12, "windows-x64-cuda-12.4");
    add(f.cuda13, "windows-x64-cuda-13.3");
    add(f.vulkan, "windows-x64-vulkan");
  } else if (key == "windows-aarch64" || key == "windows-arm64") {
    add(true, "windows-arm64");
  } else if (key == "linux-x86_64" || key == "linux-x86") {
    add(true, "linux-x64-cpu");
    add(f.cuda12, "linux-x64-cuda-12.4");
    add(f.cuda13, "linux-x64-cuda-13.3");
    add(f.rocm, "linux-x64-rocm");
    // Offered whatever the Vulkan feature says, unlike on Windows, where it depends on that flag.
    add(true, "linux-x64-vulkan");
  } else if (key == "linux-aarch64" || key == "linux-arm64") {
    // There is no unconditional entry for this system, so without cuda13 the result is an empty
    // list and not an error.
    add(f.cuda13, "linux-arm64-cuda-13.3");
  } else if (key == "macos-x86_64" || key == "macos-x86") {
    add(true, "macos-x64");
  } else if (key == "macos-aarch64" || key == "macos-arm64") {
    add(true, "macos-arm64");
  } else {
    return tl::make_unexpected("Unsupported system type: " + key);
  }
  return out;
}

}  // namespace

// Accepts b, a build number, a dash and exactly three numbers separated by dots: b6325-1.2.3 gives
// 6325, 1, 2, 3. A plain b6325 has no dash and gives no key, which the ranking treats as a
// separate case.
std::optional<BuildKey> parse_bundled_build_key(std::string_view version) {
  if (!version.starts_with('b')) return std::nullopt;
  std::string_view const rest = version.substr(1);
  auto const dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto const build = parse_u32(rest.substr(0, dash));
  if (!build) return std::nullopt;
  std::string_view tail = rest.substr(dash + 1);
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto const dot = tail.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto const n = parse_u32(tail.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (dot != std::string_view::npos) tail = tail.substr(dot + 1);
  }
  return BuildKey{*build, parts[0], parts[1], parts[2]};
}

// Less means ranked first. Entries with a full build key come before those without, and a higher
// key comes before a lower one, which is why the operands are swapped in that comparison. Equal
// keys, or none on both sides, leave the decision to the shared comparison.
std::strong_ordering compare_bundled_backend_entries(BackendInfo const& a, BackendInfo const& b) {
  auto const ka = parse_bundled_build_key(a.version);
  auto const kb = parse_bundled_build_key(b.version);
  if (ka && !kb) return std::strong_ordering::less;
  if (!ka && kb) return std::strong_ordering::greater;
  if (ka && kb && *ka != *kb) return *kb <=> *ka;
  return compare_after_build(a, b, &is_bundled_windows_name);
}

std::string map_bundled_backend_name(std::string_view name) {
  std::string const cleaned = clean_name(name);
  // Current names are returned before the pattern rules run, so mapping a name that is already
  // current does not change it.
  if (std::find(kBundledBackendNames.begin(), kBundledBackendNames.end(), cleaned) != kBundledBackendNames.end())
    return cleaned;
  if (cleaned.starts_with("win-") || cleaned.starts_with("windows-")) {
    // Both spellings of a CUDA version are recognised: win-avx2-cuda-cu12.0-x64 contains cu12.0
    // and becomes windows-x64-cuda-12.4.
    if (contains(cleaned, "cuda-13") || contains(cleaned, "cu13.0")) return "windows-x64-cuda-13.3";
    if (contains(cleaned, "cuda-12") || contains(cleaned, "cu12.0")) return "windows-x64-cuda-12.4";
    // The scheme offers no CUDA 11 build, so such names move to the CPU one.
    if (contains(cleaned, "cuda-11") || contains(cleaned, "cu11.7")) return "windows-x64-cpu";
    if (contains(cleaned, "vulkan")) return "windows-x64-vulkan";
    return "windows-x64-cpu";
  }
  if (cleaned.starts_with("linux-")) {
    // ARM names are kept as they are, because the default below is an x64 build and would not run
    // there.
    if (contains(cleaned, "arm64") || contains(cleaned, "aarch64")) return cleaned;
    return "linux-x64-vulkan";
  }
  return cleaned;
}

// The first match wins, so the order of the tests matters. GPU markers are tried before CPU
// features because a name may hold both: win-avx2-cuda-cu12.0-x64 belongs to cuda-cu12.0.
std::optional<std::string_view> bundled_backend_type_keyword(std::string_view n) {
  if (contains(n, "cuda-13") || contains(n, "cu13.0")) return "cuda-cu13.0";
  if (contains(n, "cuda-12") || contains(n, "cu12.0")) return "cuda-cu12.0";
  if (contains(n, "cuda-11") || contains(n, "cu11.7")) return "cuda-cu11.7";
  if (contains(n, "rocm")) return "rocm";
  if (contains(n, "vulkan")) return "vulkan";
  // Tested before the architecture endings, so that win-cpu-x64 counts as a common CPU build and
  // not as x64.
  if (contains(n, "common_cpus") || contains(n, "-cpu")) return "common_cpus";
  if (contains(n, "avx512")) return "avx512";
  if (contains(n, "avx2")) return "avx2";
  // Has to stand before the plain avx test, since noavx contains avx; the same holds for avx512
  // and avx2 above.
  if (contains(n, "noavx")) return "noavx";
  if (contains(n, "avx")) return "avx";
  if (n.ends_with("arm64")) return "arm64";
  if (n.ends_with("x64")) return "x64";
  return std::nullopt;
}

// Built on first use and kept until the program ends, so callers may hold the reference. The
// initialisers must follow the order in which the fields are declared.
Scheme const& bundled_scheme() {
  static Scheme const scheme{
      .plugin = "llamacpp",
      .log_prefix = "plugin_llamacpp",
      .map_backend_name = &map_bundled_backend_name,
      .compare = &compare_bundled_backend_entries,
      .backend_type_keyword = &bundled_backend_type_keyword,
      .preference = &bundled_preference,
      .supported_backends = &bundled_supported_backends,
      .cuda11_required = true,
      .reads_opencl = false,
      .reads_vulkan_device_id = false,
      .cuda12_windows_minimum = "527.41",
      .rocm_from_windows_amd_table = false,
      .resource_paths = {"resources/llamacpp-backend", "llamacpp-backend"},
      .dev_fallback = "../../resources/llamacpp-backend",
      .probe_shipped_version = false,
      .incomplete = IncompleteInstall::WarnThenBackfill,
  };
  return scheme;
}

// Gives a folder only when assertions are enabled and the build defines the source path; otherwise
// the result is empty.
std::optional<std::filesystem::path> bundled_dev_source_dir() {
#if !defined(NDEBUG) && defined(QC_LLAMACPP_SOURCE_DIR)
  return std::filesystem::path(QC_LLAMACPP_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace qc::llamacpp

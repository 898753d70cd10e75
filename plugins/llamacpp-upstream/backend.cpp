/*
 * Converts backend records to and from JSON and holds the naming and ranking rules of the upstream
 * llama.cpp builds. upstream_scheme bundles those rules as function pointers, and sort_backends
 * ranks a list through whichever Scheme it is given. Ranking starts with the build number and
 * leaves ties to compare_after_build. Release names are mapped to the names used for installs, and
 * a name is reduced to a type keyword that the preference lists put in order. Apart from the
 * constant scheme and tables there is no shared state.
 */
#include "plugins/llamacpp-upstream/backend.h"

#include "utils/text.h"

#include <algorithm>
#include <charconv>

namespace qc::llamacpp {

// --- records ------------------------------------------------------------------------------------

Json to_json(BackendInfo const& info) {
  Json j;
  j["version"] = info.version;
  j["backend"] = info.backend;
  j["order"] = info.order;
  return j;
}

namespace {

// A missing key and a value of another type give different errors; an explicit null counts as the
// wrong type.
tl::expected<std::string, std::string> text_field(Json const& j, char const* key) {
  auto const it = j.find(key);
  if (it == j.end()) return tl::make_unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string())
    return tl::make_unexpected(std::string("invalid type for field `") + key + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

// version and backend are required, checked in that order, and unknown keys are ignored. Without
// an order key, info keeps its default.
tl::expected<BackendInfo, std::string> backend_info_from_json(Json const& j) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct BackendInfo"));
  BackendInfo info;
  auto version = text_field(j, "version");
  if (!version) return tl::make_unexpected(version.error());
  auto backend = text_field(j, "backend");
  if (!backend) return tl::make_unexpected(backend.error());
  info.version = std::move(*version);
  info.backend = std::move(*backend);
  if (auto const it = j.find("order"); it != j.end()) {
    // The range is tested on the 64-bit value, since reading it as 32 bits first would silently
    // cut it. 4294967295 passes; 4294967296, -1, 1.5 and null are refused.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return tl::make_unexpected(std::string("invalid value for field `order`, expected u32"));
    info.order = it->get<std::uint32_t>();
  }
  return info;
}

// All or nothing: the first bad element's error is returned and the records read before it are
// dropped.
tl::expected<std::vector<BackendInfo>, std::string> backend_infos_from_json(Json const& j) {
  if (!j.is_array()) return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  std::vector<BackendInfo> out;
  out.reserve(j.size());
  for (auto const& e : j) {
    auto info = backend_info_from_json(e);
    if (!info) return tl::make_unexpected(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

// Version first, as in "b4567/win-cpu-x64".
std::string backend_string(BackendInfo const& info) { return info.version + "/" + info.backend; }

Json to_json(SupportedFeatures const& f) {
  Json j;
  j["avx"] = f.avx;
  j["avx2"] = f.avx2;
  j["avx512"] = f.avx512;
  j["cuda11"] = f.cuda11;
  j["cuda12"] = f.cuda12;
  j["cuda13"] = f.cuda13;
  j["vulkan"] = f.vulkan;
  j["rocm"] = f.rocm;
  return j;
}

std::string Scheme::target(std::string_view module) const {
  return std::string(log_prefix) + "::" + std::string(module);
}

// --- text helpers -------------------------------------------------------------------------------

std::string remove_bom(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  std::size_t i = 0;
  while (i < text.size()) {
    // Removes the three-byte mark wherever it occurs, not just at the start. Near the end substr
    // returns fewer bytes, which cannot equal the mark, so they are copied as they are.
    if (text.substr(i, 3) == bom) {
      i += 3;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string clean_name(std::string_view text) {
  // Marks go first: whitespace that follows a leading mark is only at the edge, and so trimmed,
  // once the mark is gone.
  std::string const no_bom = remove_bom(text);
  return std::string(utils::trim_whitespace(no_bom));
}

// The entire text must be decimal digits within 32 bits. A sign, a space, trailing characters or
// 4294967296 give nullopt rather than a partial value.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto const [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// --- names, versions and ordering ---------------------------------------------------------------

std::optional<std::uint32_t> parse_backend_build_number(std::string_view version) {
  // "b4567" gives 4567; "b", "4567" and "b4567-rc1" give nothing.
  if (!version.starts_with('b')) return std::nullopt;
  return parse_u32(version.substr(1));
}

std::uint32_t version_digits(std::string_view version) {
  // Skips any prefix up to the first digit, then needs digits to the very end: "v120" gives 120,
  // while "v1.2" and text without digits give 0.
  auto const first = std::find_if(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (first == version.end()) return 0;
  return parse_u32(version.substr(static_cast<std::size_t>(first - version.begin()))).value_or(0);
}

// Ranks entries that the build number did not separate; less means a comes first. Operands are
// swapped where the larger value should lead. Step 4 compares bytes, not numbers, so "v9" precedes
// "v10" there, whereas two Windows names are already decided by step 2, with 120 ahead of 9. The
// predicate lets each scheme say what a Windows name looks like.
std::strong_ordering compare_after_build(BackendInfo const& a, BackendInfo const& b,
                                         bool (*is_windows_name)(std::string_view)) {
  // 2. Windows names: the version's digits, larger first.
  if (is_windows_name(a.backend) && is_windows_name(b.backend)) {
    if (auto const c = version_digits(b.version) <=> version_digits(a.version); c != 0) return c;
  }
  // 3. order, larger first.
  if (auto const c = b.order <=> a.order; c != 0) return c;
  // 4. version bytes, larger first.
  if (auto const c = b.version.compare(a.version) <=> 0; c != 0) return c;
  // 5. backend bytes, smaller first.
  return a.backend.compare(b.backend) <=> 0;
}

namespace {

bool is_upstream_windows_name(std::string_view name) { return name.starts_with("win-"); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Empty text is refused, so a name with a bare dot, such as "win-cuda-13.-arm64", does not pass
// is_cuda13_arm_name.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// P + "-cuda-13" + ("" | "." digits) + "-arm64", the whole name.
bool is_cuda13_arm_name(std::string_view name, std::string_view prefix, bool require_dot) {
  // For "ubuntu-cuda-13.1-arm64" the head is "ubuntu-cuda-13" and the middle ".1", which passes.
  // Without a minor version the middle is empty, and require_dot decides.
  std::string const head = std::string(prefix) + "-cuda-13";
  constexpr std::string_view tail = "-arm64";
  // The size test guarantees that the subtraction in the next statement cannot wrap around.
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() < head.size() + tail.size()) return false;
  std::string_view const middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (middle.empty()) return !require_dot;
  return middle.front() == '.' && all_digits(middle.substr(1));
}

}  // namespace

// "b5000" precedes "b4999", and either precedes "v9999", which has no build number. With equal
// numbers, or none on both sides, the later rules decide.
std::strong_ordering compare_backend_entries(BackendInfo const& a, BackendInfo const& b) {
  auto const ba = parse_backend_build_number(a.version);
  auto const bb = parse_backend_build_number(b.version);
  // 1. Having a build number ranks first; the larger one first.
  if (ba && !bb) return std::strong_ordering::less;
  if (!ba && bb) return std::strong_ordering::greater;
  if (ba && bb && *ba != *bb) return *bb <=> *ba;
  return compare_after_build(a, b, &is_upstream_windows_name);
}

// The tests run from exact names to broad families, and the first match wins, so their order is
// part of the result.
std::string map_upstream_backend_name(std::string_view name) {
  // A name that does not mention arm64 is treated as x64.
  std::string const arch = contains(name, "-arm64") ? "arm64" : "x64";
  if (name.starts_with("ubuntu-")) {
    // Seven is the length of "ubuntu-": "ubuntu-cuda-13.1-arm64" becomes "linux-cuda-13.1-arm64",
    // keeping its minor version.
    if (is_cuda13_arm_name(name, "ubuntu", true)) return "linux-" + std::string(name.substr(7));
    if (contains(name, "vulkan")) return "linux-vulkan-" + arch;
    return "linux-cpu-" + arch;
  }
  if (name.starts_with("win-")) {
    static constexpr std::array<std::string_view, 5> kept = {"win-cpu-x64", "win-cuda-13-x64", "win-vulkan-x64",
                                                             "win-cpu-arm64", "win-opencl-adreno-arm64"};
    // Names already in final form must leave before the family rules, which would otherwise turn
    // "win-cuda-13-x64" into "win-cuda-13.3-x64".
    if (std::find(kept.begin(), kept.end(), name) != kept.end() || contains(name, "cuda-12.4") ||
        contains(name, "cuda-13.3") || contains(name, "rocm") || is_cuda13_arm_name(name, "win", false))
      return std::string(name);
    // CUDA is tested before the CPU features because older names carry both:
    // "win-avx2-cuda-cu12.0-x64" must become "win-cuda-12.4-x64", not "win-cpu-x64". CUDA 11 names
    // are mapped to the 12.4 build as well.
    if (contains(name, "cuda-13") || contains(name, "cu13")) return "win-cuda-13.3-" + arch;
    if (contains(name, "cuda-12") || contains(name, "cu12")) return "win-cuda-12.4-" + arch;
    if (contains(name, "cuda-11") || contains(name, "cu11")) return "win-cuda-12.4-" + arch;
    if (contains(name, "vulkan")) return "win-vulkan-" + arch;
    if (contains(name, "common_cpus") || contains(name, "avx512") || contains(name, "avx2") ||
        contains(name, "avx-x64") || contains(name, "noavx-x64"))
      return "win-cpu-" + arch;
    // An unrecognised Windows name is returned unchanged, whereas the Linux branches fall back to
    // the CPU name.
    return std::string(name);
  }
  if (name.starts_with("linux-")) {
    static constexpr std::array<std::string_view, 4> kept = {"linux-cpu-x64", "linux-vulkan-x64", "linux-cpu-arm64",
                                                             "linux-vulkan-arm64"};
    if (std::find(kept.begin(), kept.end(), name) != kept.end() || is_cuda13_arm_name(name, "linux", false))
      return std::string(name);
    if (contains(name, "vulkan")) return "linux-vulkan-" + arch;
    return "linux-cpu-" + arch;
  }
  // Names without a platform prefix: "avx2-x64" becomes "common_cpus-x64", while "macos-arm64"
  // matches nothing and stays.
  if (contains(name, "avx512") || contains(name, "avx2") || contains(name, "avx-x64") || contains(name, "noavx-x64"))
    return "common_cpus-" + arch;
  return std::string(name);
}

// First match wins, so GPU families come before CPU features and the architecture suffix comes
// last: "linux-vulkan-arm64" is "vulkan", not "arm64". The returned views refer to string literals
// and stay valid.
std::optional<std::string_view> upstream_backend_type_keyword(std::string_view n) {
  if (contains(n, "cuda-13.")) return "cuda-cu13";
  if (contains(n, "cuda-12.4")) return "cuda-cu12.4";
  if (contains(n, "cuda-13-common_cpus") || contains(n, "cu13.0")) return "cuda-cu13.0";
  if (contains(n, "cuda-12-common_cpus") || contains(n, "cu12.0")) return "cuda-cu12.0";
  if (contains(n, "cuda-11-common_cpus") || contains(n, "cu11.7")) return "cuda-cu11.7";
  if (contains(n, "rocm") || contains(n, "hip")) return "rocm";
  if (contains(n, "vulkan")) return "vulkan";
  if (contains(n, "opencl")) return "opencl";
  if (n == "win-cpu-x64" || n == "win-cpu-arm64" || n.starts_with("win-cpu-")) return "cpu";
  if (contains(n, "common_cpus")) return "common_cpus";
  if (contains(n, "avx512")) return "avx512";
  if (contains(n, "avx2")) return "avx2";
  // Must precede the plain "avx" test, which "noavx" also contains; the same goes for avx512 and
  // avx2 above.
  if (contains(n, "noavx")) return "noavx";
  if (contains(n, "avx")) return "avx";
  if (n.ends_with("arm64")) return "arm64";
  // "linux-cpu-x64" ends up here as "x64", because the "cpu" keyword is given to win-cpu- names
  // only.
  if (n.ends_with("x64")) return "x64";
  return std::nullopt;
}

// Stable, so entries the scheme ranks equal keep the order they came in.
void sort_backends(std::vector<BackendInfo>& list, Scheme const& scheme) {
  std::stable_sort(list.begin(), list.end(),
                   [&scheme](BackendInfo const& a, BackendInfo const& b) { return scheme.compare(a, b) < 0; });
}

namespace {

// Both lists hold the same 16 keywords, spelled as upstream_backend_type_keyword returns them; a
// new keyword belongs in all three places.
constexpr std::array<std::string_view, 16> kUpstreamWithGpu = {
    "cuda-cu13",   "cuda-cu13.0", "cuda-cu12.4", "cuda-cu12.0", "cuda-cu11.7", "rocm",  "vulkan", "opencl",
    "common_cpus", "cpu",         "avx512",      "avx2",        "avx",         "noavx", "arm64",  "x64"};
// With too little GPU memory, rocm and vulkan drop behind every CPU entry, while the CUDA entries
// and opencl stay in front.
constexpr std::array<std::string_view, 16> kUpstreamWithoutGpu = {
    "cuda-cu13", "cuda-cu13.0", "cuda-cu12.4", "cuda-cu12.0", "cuda-cu11.7", "opencl", "common_cpus", "cpu",
    "avx512",    "avx2",        "avx",         "noavx",       "arm64",       "x64",    "rocm",        "vulkan"};

// The spans point at constants with static storage, so callers may keep them.
std::span<std::string_view const> upstream_preference(bool has_enough_gpu_memory) {
  return has_enough_gpu_memory ? std::span<std::string_view const>(kUpstreamWithGpu)
                               : std::span<std::string_view const>(kUpstreamWithoutGpu);
}

// Lists the builds this machine can run, the CPU or plain macOS build first and unconditionally,
// so a known system never gets an empty list. Windows on x86_64 with cuda12 and vulkan gives
// win-cpu-x64, win-cuda-12.4-x64 and win-vulkan-x64. map_upstream_backend_name leaves all names
// used here unchanged; keep that true when adding one, or the two stop matching.
tl::expected<std::vector<std::string>, std::string> upstream_supported_backends(std::string_view os,
                                                                                std::string_view arch,
                                                                                SystemFeatures const& f) {
  std::string const key = std::string(os) + "-" + std::string(arch);
  std::vector<std::string> out;
  auto add = [&out](bool when, char const* name) {
    if (when) out.emplace_back(name);
  };
  if (key == "windows-x86_64") {
    add(true, "win-cpu-x64");
    add(f.cuda12, "win-cuda-12.4-x64");
    add(f.cuda13, "win-cuda-13-x64");
    add(f.rocm, "win-rocm-x64");
    add(f.vulkan, "win-vulkan-x64");
  } else if (key == "windows-aarch64" || key == "windows-arm64") {
    add(true, "win-cpu-arm64");
    add(f.opencl, "win-opencl-adreno-arm64");
    add(f.cuda13, "win-cuda-13-arm64");
  } else if (key == "linux-x86_64" || key == "linux-x86") {
    add(true, "linux-cpu-x64");
    add(f.vulkan, "linux-vulkan-x64");
  } else if (key == "linux-aarch64" || key == "linux-arm64") {
    add(true, "linux-cpu-arm64");
    add(f.vulkan, "linux-vulkan-arm64");
    add(f.cuda13, "linux-cuda-13-arm64");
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

// Built once on first use and constant from then on, so the reference can be held and shared
// between threads.
Scheme const& upstream_scheme() {
  static Scheme const scheme{
      .plugin = "llamacpp-upstream",
      .log_prefix = "plugin_llamacpp_upstream",
      .map_backend_name = &map_upstream_backend_name,
      .compare = &compare_backend_entries,
      .backend_type_keyword = &upstream_backend_type_keyword,
      .preference = &upstream_preference,
      .supported_backends = &upstream_supported_backends,
      .cuda11_required = false,
      .reads_opencl = true,
      .reads_vulkan_device_id = true,
      .cuda12_windows_minimum = "551.61",
      .rocm_from_windows_amd_table = true,
      .resource_paths = {"resources/llamacpp-backend-upstream", "llamacpp-backend-upstream"},
      .dev_fallback = "../../resources/llamacpp-backend-upstream",
      .probe_shipped_version = true,
      .incomplete = IncompleteInstall::BackfillThenProbe,
  };
  return scheme;
}

}  // namespace qc::llamacpp

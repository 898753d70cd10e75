#pragma once

// Backends of the llama.cpp plugins: one llama.cpp server build for one kind of hardware, named
// by a release version and a backend name ("b6000" and "win-cuda-12.4-x64"). Both plugins share
// this code; what differs between them (naming scheme, ranking, keywords, tables, thresholds,
// the shipped backend's place) is a Scheme. This module defines the upstream scheme; the
// `llamacpp` plugin defines its own in plugins/llamacpp.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::llamacpp {

using Json = nlohmann::ordered_json;

// One available or installed backend.
struct BackendInfo {
  std::string version;
  std::string backend;
  std::uint32_t order = 0;
  bool operator==(BackendInfo const&) const = default;
};

// {"version", "backend", "order"}.
[[nodiscard]] Json to_json(BackendInfo const& info);
// `version` and `backend` required, `order` 0 when absent; other keys ignored. The error says
// which key is wrong.
[[nodiscard]] tl::expected<BackendInfo, std::string> backend_info_from_json(Json const& j);
[[nodiscard]] tl::expected<std::vector<BackendInfo>, std::string> backend_infos_from_json(Json const& j);

// "<version>/<backend>".
[[nodiscard]] std::string backend_string(BackendInfo const& info);

// The GPU feature summary passed to determine_supported_backends.
struct SystemFeatures {
  bool cuda11 = false;
  bool cuda12 = false;
  bool cuda13 = false;
  bool vulkan = false;
  bool rocm = false;
  bool opencl = false;
};

// GPU records as the backend plugins read them from their arguments.
struct NvidiaView {
  std::string compute_capability;  // empty when absent
};
struct VulkanView {
  std::string api_version;
  std::optional<std::uint32_t> device_id;  // upstream only
};
struct GpuView {
  std::string driver_version;
  std::optional<std::string> vendor;
  std::optional<NvidiaView> nvidia_info;
  std::optional<VulkanView> vulkan_info;
};

// The eight features of get_supported_features, serialised in this order.
struct SupportedFeatures {
  bool avx = false, avx2 = false, avx512 = false, cuda11 = false, cuda12 = false, cuda13 = false, vulkan = false,
       rocm = false;
};
[[nodiscard]] Json to_json(SupportedFeatures const& f);

// What to do when the shipped backend is installed but its tree lacks files.
enum class IncompleteInstall {
  BackfillThenProbe,  // copy, warn "…is incomplete; backfilled missing files", then probe
  WarnThenBackfill,   // warn "…present but incomplete; backfilling missing files", copy, done
};

struct Scheme {
  std::string_view plugin;      // "llamacpp-upstream"
  std::string_view log_prefix;  // "plugin_llamacpp_upstream"

  // Naming and ranking (see backend.cpp for the upstream rules).
  std::string (*map_backend_name)(std::string_view name);
  std::strong_ordering (*compare)(BackendInfo const& a, BackendInfo const& b);
  std::optional<std::string_view> (*backend_type_keyword)(std::string_view name);
  std::span<std::string_view const> (*preference)(bool has_enough_gpu_memory);
  tl::expected<std::vector<std::string>, std::string> (*supported_backends)(std::string_view os_type,
                                                                            std::string_view arch,
                                                                            SystemFeatures const& f);

  // Hardware records.
  bool cuda11_required;         // SystemFeatures.cuda11 must be present
  bool reads_opencl;            // SystemFeatures.opencl is read
  bool reads_vulkan_device_id;  // VulkanInfo.device_id is read
  std::string_view cuda12_windows_minimum;
  bool rocm_from_windows_amd_table;

  // The shipped backend.
  std::array<std::string_view, 2> resource_paths;
  std::string_view dev_fallback;  // relative to the plugin's source folder
  bool probe_shipped_version;
  IncompleteInstall incomplete;

  [[nodiscard]] std::string target(std::string_view module) const;  // "<prefix>::<module>"
};

[[nodiscard]] Scheme const& upstream_scheme();

// --- names, versions and ordering (upstream) -------------------------------------------------

// "b<digits>" as an unsigned 32-bit number; nothing otherwise (a lone "b", "6000", "b6000-x").
[[nodiscard]] std::optional<std::uint32_t> parse_backend_build_number(std::string_view version);
// The version from its first ASCII digit to its end as an unsigned 32-bit number; 0 otherwise.
[[nodiscard]] std::uint32_t version_digits(std::string_view version);
// Less: `a` ranks before `b` (newest first).
[[nodiscard]] std::strong_ordering compare_backend_entries(BackendInfo const& a, BackendInfo const& b);
// The steps after the build comparison, shared by both schemes; `win_prefix` tells a Windows name.
[[nodiscard]] std::strong_ordering compare_after_build(BackendInfo const& a, BackendInfo const& b,
                                                       bool (*is_windows_name)(std::string_view));
[[nodiscard]] std::string map_upstream_backend_name(std::string_view name);
[[nodiscard]] std::optional<std::string_view> upstream_backend_type_keyword(std::string_view name);

// Sorts best first with the scheme's ranking.
void sort_backends(std::vector<BackendInfo>& list, Scheme const& scheme);

// --- hardware records --------------------------------------------------------------------------

// Dotted versions compared piece by piece; a missing or unreadable piece counts as 0.
[[nodiscard]] std::strong_ordering compare_driver_versions(std::string_view a, std::string_view b);

[[nodiscard]] tl::expected<SystemFeatures, std::string> system_features_from_json(Json const& j, Scheme const& scheme);
[[nodiscard]] tl::expected<std::vector<GpuView>, std::string> gpu_views_from_json(Json const& j, Scheme const& scheme);

[[nodiscard]] SupportedFeatures get_supported_features(std::string_view os_type,
                                                       std::vector<std::string> const& cpu_extensions,
                                                       std::vector<GpuView> const& gpus, Scheme const& scheme);
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> determine_supported_backends(
    std::string_view os_type, std::string_view arch, SystemFeatures const& features, Scheme const& scheme);

// --- selection, migration and the backend setting --------------------------------------------

struct BestBackendResult {
  std::string backend_string;
  std::string version;
  std::string backend_type;
};
[[nodiscard]] Json to_json(BestBackendResult const& r);

struct SettingUpdateResult {
  bool backend_type_updated = false;
  std::optional<std::string> effective_backend_type;
  bool needs_backend_installation = false;
  std::optional<std::string> version;
  std::optional<std::string> backend;
};
[[nodiscard]] Json to_json(SettingUpdateResult const& r);

[[nodiscard]] tl::expected<BestBackendResult, std::string> prioritize_backends(std::vector<BackendInfo> const& list,
                                                                               bool has_enough_gpu_memory,
                                                                               Scheme const& scheme);
// The best-ranked entry whose mapped backend equals `backend_type`, as a backend string.
[[nodiscard]] std::optional<std::string> find_latest_version_for_backend(std::vector<BackendInfo> const& list,
                                                                         std::string_view backend_type,
                                                                         Scheme const& scheme);
[[nodiscard]] std::optional<std::string> should_migrate_backend(std::string_view stored,
                                                                std::vector<BackendInfo> const& list,
                                                                Scheme const& scheme);
[[nodiscard]] tl::expected<SettingUpdateResult, std::string> handle_setting_update(
    std::string_view key, std::string_view value, std::optional<std::string> const& current_stored,
    Scheme const& scheme);

// --- lists and update check ------------------------------------------------------------------

struct UpdateCheckResult {
  bool update_needed = false;
  std::string new_version = "0";
  std::optional<std::string> target_backend;
};
[[nodiscard]] Json to_json(UpdateCheckResult const& r);

[[nodiscard]] std::vector<BackendInfo> list_supported_backends(std::vector<BackendInfo> const& remote,
                                                               std::vector<BackendInfo> const& local,
                                                               Scheme const& scheme);
[[nodiscard]] tl::expected<UpdateCheckResult, std::string> check_backend_for_updates(
    std::string_view current, std::vector<BackendInfo> const& list, Scheme const& scheme);

// --- text helpers shared by both schemes -------------------------------------------------------

// Every U+FEFF removed.
[[nodiscard]] std::string remove_bom(std::string_view text);
// U+FEFF removed, then white space trimmed at both ends.
[[nodiscard]] std::string clean_name(std::string_view text);
// A plain unsigned 32-bit decimal number (digits only, no sign, no blanks).
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace qc::llamacpp

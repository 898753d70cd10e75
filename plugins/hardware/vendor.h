#pragma once

// The vendor back ends of the hardware report: NVIDIA's management library (NVML), the Vulkan
// loader, and AMD memory use (amdgpu's sysfs files on Linux). Libraries are loaded by soname
// through dlopen, never by a path relative to the working folder; the few entry points used are
// declared here by hand.

#include "plugins/hardware/hardware.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qc::hardware {

inline constexpr char const* kNvmlSoname = "libnvidia-ml.so.1";
inline constexpr char const* kVulkanSoname = "libvulkan.so.1";
inline constexpr char const* kVulkanApplicationName = "Velmo GPU Detection";

// --- NVML ---------------------------------------------------------------------------------------

struct NvmlDevice;  // opaque nvmlDevice_t
struct NvmlMemory {
  unsigned long long total = 0;
  unsigned long long free = 0;
  unsigned long long used = 0;
};

// The NVML entry points used; each answers NVML's status (0 is success).
struct NvmlApi {
  int (*device_count)(unsigned int* count) = nullptr;
  int (*driver_version)(char* text, unsigned int length) = nullptr;
  int (*handle_by_index)(unsigned int index, NvmlDevice** device) = nullptr;
  int (*memory_info)(NvmlDevice* device, NvmlMemory* memory) = nullptr;
  int (*compute_capability)(NvmlDevice* device, int* major, int* minor) = nullptr;
  int (*uuid)(NvmlDevice* device, char* text, unsigned int length) = nullptr;
  int (*name)(NvmlDevice* device, char* text, unsigned int length) = nullptr;
  char const* (*error_string)(int status) = nullptr;
  [[nodiscard]] std::string error_text(int status) const;
};

// Loads and initialises NVML (nvmlInit_v2); the error describes the first failure.
using NvmlLoader = std::function<tl::expected<NvmlApi, std::string>()>;
[[nodiscard]] tl::expected<NvmlApi, std::string> load_system_nvml();

// The process-wide NVML state: uninitialised, then unavailable or ready for good.
class NvmlState {
 public:
  explicit NvmlState(NvmlLoader loader) : m_loader(std::move(loader)) {}
  // Runs `fn` with the API (initialising NVML on first use), or with null when unavailable.
  void with_api(std::function<void(NvmlApi const*)> const& fn);

 private:
  enum class State { Uninitialised, Unavailable, Ready };
  NvmlLoader m_loader;
  std::shared_mutex m_mutex;  // guards m_state and m_api
  State m_state = State::Uninitialised;
  NvmlApi m_api;
};

[[nodiscard]] NvmlState& shared_nvml();

[[nodiscard]] std::vector<GpuInfo> nvidia_gpu_infos(NvmlApi const* api);

// Memory use of one NVML device; zeros (with a warning the first time per index, trace lines
// afterwards) when the query fails.
class NvidiaUsage {
 public:
  explicit NvidiaUsage(NvmlState& nvml) : m_nvml(nvml) {}
  [[nodiscard]] GpuUsage memory_usage(std::uint32_t index, std::string const& uuid);

 private:
  NvmlState& m_nvml;   // owned by whoever made this (the process, a test)
  std::mutex m_mutex;  // guards m_failed
  std::set<std::uint32_t> m_failed;
};

[[nodiscard]] GpuUsage zero_gpu_usage(std::string const& uuid);

// --- Vulkan -----------------------------------------------------------------------------------

// One physical device as the loader reports it.
struct VulkanDevice {
  std::uint32_t api_version = 0;
  std::uint32_t driver_version = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::int32_t device_type = 0;  // 0 other, 1 integrated, 2 discrete, 3 virtual, 4 CPU
  std::string name;
  std::array<std::uint8_t, 16> uuid{};
  struct Heap {
    std::uint64_t size = 0;
    bool device_local = false;
  };
  std::vector<Heap> heaps;
};

// Every physical device, CPU-type ones included, in the loader's order.
[[nodiscard]] tl::expected<std::vector<VulkanDevice>, std::string> enumerate_vulkan_devices();

// The GPU list from the devices: CPU-type devices left out (their positions still counted).
[[nodiscard]] std::vector<GpuInfo> vulkan_gpu_infos(std::vector<VulkanDevice> const& devices);

// The devices' GPU list; a failure is logged once per process and gives an empty list.
[[nodiscard]] std::vector<GpuInfo> enumerate_vulkan_gpus();

// "1.3.280" from a packed Vulkan version.
[[nodiscard]] std::string vulkan_version_text(std::uint32_t version);
// 8-4-4-4-12 lower-case hexadecimal.
[[nodiscard]] std::string uuid_text(std::array<std::uint8_t, 16> const& bytes);

// --- AMD --------------------------------------------------------------------------------------

// One adapter as a vendor query reports it, for the combining rule below.
struct AmdAdapter {
  std::string name;
  int active_status = 0;  // non-zero: the active query failed
  bool active = false;
  int vram_status = 0;  // non-zero: the usage query failed
  long long vram_mib = 0;
};

// The map of adapter name to MiB in use from the active adapters (a later name replaces an
// earlier one); the last recorded error when the map is empty and an error was recorded.
[[nodiscard]] tl::expected<std::map<std::string, std::uint64_t>, std::string> combine_amd_adapters(
    std::vector<AmdAdapter> const& adapters);

// amdgpu's sysfs view: each /sys/class/drm/card<N>/device with vendor 0x1002 and a
// mem_info_vram_used file, keyed "pci:0x<device id>".
[[nodiscard]] std::vector<AmdAdapter> amd_adapters_from_sysfs(std::filesystem::path const& root);

// The usage map under the AMD lock; a failure is logged once per process (debug) and gives
// an empty map.
[[nodiscard]] std::map<std::string, std::uint64_t> amd_vram_usage_by_adapter(std::filesystem::path const& root);

}  // namespace qc::hardware

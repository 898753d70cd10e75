#pragma once

// The hardware report of the `hardware` plugin: operating system, processor, memory and GPUs
// (NVML and Vulkan, merged by UUID), cached once per process; and live usage samples. Memory
// figures are whole MiB (bytes / 1,048,576, rounded down).
//
// On Linux the figures come from /proc (meminfo, cpuinfo, stat), /sys (CPU topology, amdgpu),
// /etc/os-release, uname and cpuid; GPUs from libnvidia-ml.so.1 and libvulkan.so.1 when they can
// be loaded. Nothing is required to exist: what is missing gives an empty list or zeros.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qc::hardware {

using Json = nlohmann::ordered_json;

struct CpuStaticInfo {
  std::string name;
  std::uint64_t core_count = 0;
  std::string arch;
  std::vector<std::string> extensions;
  bool operator==(CpuStaticInfo const&) const = default;
};

struct NvidiaInfo {
  std::uint32_t index = 0;
  std::string compute_capability;
  bool operator==(NvidiaInfo const&) const = default;
};

struct VulkanInfo {
  std::uint64_t index = 0;
  std::string device_type;  // "IntegratedGpu", "DiscreteGpu", "VirtualGpu", "Other"
  std::string api_version;  // "1.3.280"
  std::uint32_t device_id = 0;
  bool operator==(VulkanInfo const&) const = default;
};

// "AMD", "NVIDIA", "Intel" or "Unknown (vendor_id: <decimal>)".
struct GpuVendor {
  enum class Kind { Amd, Nvidia, Intel, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t vendor_id = 0;  // Unknown only
  [[nodiscard]] std::string text() const;
  [[nodiscard]] static GpuVendor from_pci_id(std::uint32_t id);
  bool operator==(GpuVendor const&) const = default;
};

struct GpuInfo {
  std::string name;
  std::uint64_t total_memory = 0;
  GpuVendor vendor;
  std::string uuid;
  std::string driver_version;
  std::optional<NvidiaInfo> nvidia_info;
  std::optional<VulkanInfo> vulkan_info;
  bool operator==(GpuInfo const&) const = default;
};

struct SystemInfo {
  CpuStaticInfo cpu;
  std::string os_type;
  std::string os_name;
  std::uint64_t total_memory = 0;
  std::vector<GpuInfo> gpus;
  bool operator==(SystemInfo const&) const = default;
};

struct GpuUsage {
  std::string uuid;
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
  bool operator==(GpuUsage const&) const = default;
};

struct SystemUsage {
  float cpu = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
  std::vector<GpuUsage> gpus;
};

[[nodiscard]] Json to_json(GpuInfo const& g);
[[nodiscard]] Json to_json(SystemInfo const& s);
[[nodiscard]] Json to_json(SystemUsage const& u);

// --- pure rules -------------------------------------------------------------------------------

// Merges the NVML and Vulkan lists by UUID: NVML entries first (a later one replaces an earlier
// one of the same UUID); a Vulkan entry whose UUID is known only adds its vulkan_info, others
// are added whole. The answer is in UUID order.
[[nodiscard]] std::vector<GpuInfo> merge_gpu_lists(std::vector<GpuInfo> const& nvml,
                                                   std::vector<GpuInfo> const& vulkan);

// The Windows product name rule: with a readable build number of 22000 or more, every
// "Windows 10 " becomes "Windows 11 ". The build number reads as decimal digits with an optional
// leading "+"; anything else is unreadable.
[[nodiscard]] std::string windows_product_name(std::optional<std::string> const& product_name,
                                               std::optional<std::string> const& current_build_number);
// The Windows processor architecture codes: 0 x86, 1 mips, 2 alpha, 3 powerpc, 5/13 arm,
// 6 ia64, 7 alpha64, 9 x86_64, 10/14 ia32, 12 arm64, anything else x86_64.
[[nodiscard]] std::string windows_arch_name(std::uint32_t code);
// uname's machine word as the report writes it.
[[nodiscard]] std::string linux_arch_name(std::string_view machine);

// The raw cpuid words the extension list is made from.
struct CpuidWords {
  std::uint32_t leaf1_ecx = 0, leaf1_edx = 0;
  std::uint32_t leaf7_ebx = 0, leaf7_ecx = 0, leaf7_edx = 0;
  std::uint64_t xcr0 = 0;  // 0 when the OS does not offer XGETBV
  bool has_leaf7 = false;
};
// The 27 extensions in their fixed order, as far as the words report them.
[[nodiscard]] std::vector<std::string> extensions_from_cpuid(CpuidWords const& w);
// This processor's words (zeros on other architectures).
[[nodiscard]] CpuidWords read_cpuid_words();

// /proc and /etc parsers.
[[nodiscard]] std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key);
[[nodiscard]] std::optional<std::string> os_release_pretty_name(std::string_view os_release);
[[nodiscard]] std::string cpu_name_from_cpuinfo(std::string_view cpuinfo);
// Busy time and total time of each "cpuN" line of /proc/stat, in order.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] std::vector<CpuTimes> parse_proc_stat_cpus(std::string_view stat);
// Mean busy percentage over the interval between two readings.
[[nodiscard]] float mean_cpu_load(std::vector<CpuTimes> const& before, std::vector<CpuTimes> const& after);

// --- the report ----------------------------------------------------------------------------------

// Where the report reads from. Tests point `root` at a folder of fixture files and replace the
// vendor back ends.
struct HardwareSources {
  std::filesystem::path root = "/";
  std::function<std::vector<GpuInfo>()> nvidia_gpus;
  std::function<std::vector<GpuInfo>()> vulkan_gpus;
  std::function<GpuUsage(std::uint32_t index, std::string const& uuid)> nvidia_usage;
  // Dedicated memory in use (MiB) of AMD GPUs, by adapter key (see amd_usage_key).
  std::function<std::map<std::string, std::uint64_t>()> amd_usage;
  std::function<std::vector<std::string>()> cpu_extensions;
  std::function<std::string()> machine;
  std::function<std::optional<std::string>()> kernel;  // "Linux 6.1.0-18-amd64", for os_name
  std::chrono::milliseconds sample_interval{200};
};

// The machine's own sources (the real vendor libraries).
[[nodiscard]] HardwareSources system_sources();

// The key under which an AMD GPU's usage is found: its PCI device id from Vulkan ("pci:0x744c"),
// else its name.
[[nodiscard]] std::string amd_usage_key(GpuInfo const& gpu);

class HardwareReport {
 public:
  explicit HardwareReport(HardwareSources sources);

  // The cached report, or a new one that is then cached. The cache lock is not held while
  // collecting, so two callers that both miss collect twice and the later store wins.
  [[nodiscard]] SystemInfo collect_system_info();
  // Samples processor load over the interval, memory, and each GPU of the report.
  [[nodiscard]] SystemUsage collect_system_usage();
  void refresh_system_info();

 private:
  SystemInfo collect_fresh();

  HardwareSources m_sources;
  std::shared_mutex m_mutex;  // guards m_cached
  std::optional<SystemInfo> m_cached;
};

// The process-wide report that the plugin's commands and the model-fit estimate share.
[[nodiscard]] HardwareReport& shared_report();
[[nodiscard]] SystemInfo collect_system_info();
[[nodiscard]] SystemUsage collect_system_usage();
void refresh_system_info();

}  // namespace qc::hardware

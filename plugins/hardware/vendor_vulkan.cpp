// GPUs seen by the Vulkan loader (libvulkan.so.1), bound at run time with our own declarations
// of the few entry points and records used.
//
// https://registry.khronos.org/vulkan/specs/1.3/html/vkspec.html

#include "plugins/hardware/vendor.h"

#include "utils/log.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace qc::hardware {

namespace {

constexpr std::string_view kVulkanTarget = "plugin_hardware::vendor::vulkan";

// --- declarations -------------------------------------------------------------------------------
// Dispatchable handles are pointers; structures carry only the members this file reads or sets,
// and the property queries write into buffers larger than the records they fill.

struct VkInstanceT;
// Left incomplete on purpose of the handle's role: the loader owns these objects, and the code
// just passes the pointers back.
struct VkPhysicalDeviceT;
using VkInstance = VkInstanceT*;
using VkPhysicalDevice = VkPhysicalDeviceT*;
using VkResult = std::int32_t;
using VkVoidFunction = void (*)();
using GetInstanceProcAddr = VkVoidFunction (*)(VkInstance, char const*);

// Structure type tags as Vulkan numbers them. The loader and drivers identify a record by its tag,
// so each must match the struct it is set on.
constexpr std::int32_t kStructureTypeApplicationInfo = 0;
constexpr std::int32_t kStructureTypeInstanceCreateInfo = 1;
constexpr std::int32_t kStructureTypePhysicalDeviceProperties2 = 1000059001;
constexpr std::int32_t kStructureTypePhysicalDeviceIdProperties = 1000071004;
// Version 1.1.0 in Vulkan's packing, 4,194,304 + 4,096 = 4,198,400; packed versions compare as
// plain integers.
constexpr std::uint32_t kApiVersion11 = (1u << 22) | (1u << 12);
constexpr std::uint32_t kHeapDeviceLocalBit = 0x1;
constexpr std::int32_t kPhysicalDeviceTypeCpu = 4;

// Layout and member order are those of the C API, because the loader reads this memory directly.
// Members must not be reordered, dropped or resized, here or in the records below.
struct VkApplicationInfo {
  std::int32_t sType;
  void const* pNext;
  char const* pApplicationName;
  std::uint32_t applicationVersion;
  char const* pEngineName;
  std::uint32_t engineVersion;
  std::uint32_t apiVersion;
};

struct VkInstanceCreateInfo {
  std::int32_t sType;
  void const* pNext;
  std::uint32_t flags;
  VkApplicationInfo const* pApplicationInfo;
  std::uint32_t enabledLayerCount;
  char const* const* ppEnabledLayerNames;
  std::uint32_t enabledExtensionCount;
  char const* const* ppEnabledExtensionNames;
};

// The leading members of VkPhysicalDeviceProperties (824 bytes in all on 64-bit).
struct VkPhysicalDevicePropertiesHead {
  std::uint32_t apiVersion;
  std::uint32_t driverVersion;
  std::uint32_t vendorID;
  std::uint32_t deviceID;
  std::int32_t deviceType;
  char deviceName[256];
};
constexpr std::size_t kPropertiesSize = 824;

// Chained to VkPhysicalDeviceProperties2 through pNext to receive the device UUID. The UUID, LUID
// and mask members after deviceUUID are not read, but the driver writes them, so their space is
// needed.
struct VkPhysicalDeviceIdProperties {
  std::int32_t sType;
  void* pNext;
  std::uint8_t deviceUUID[16];
  std::uint8_t driverUUID[16];
  std::uint8_t deviceLUID[8];
  std::uint32_t deviceNodeMask;
  std::uint32_t deviceLUIDValid;
};

struct VkPhysicalDeviceProperties2 {
  std::int32_t sType;
  void* pNext;
  // Raw space for the properties record, which contains 64-bit members; the alignment puts it at
  // offset 16, where the driver writes it.
  alignas(8) unsigned char properties[kPropertiesSize];
};

struct VkMemoryHeap {
  std::uint64_t size;
  std::uint32_t flags;
};
// The arrays have Vulkan's fixed sizes of 32 types and 16 heaps. The type entries are unused and
// only keep the heaps at their offset: 4 + 256 + 4 = 264 bytes, then 16 heaps of 16 bytes make
// 520.
struct VkPhysicalDeviceMemoryProperties {
  std::uint32_t memoryTypeCount;
  std::uint32_t memoryTypes[32][2];
  std::uint32_t memoryHeapCount;
  VkMemoryHeap memoryHeaps[16];
};
// These checks stop the build if padding or an edit moves a hand-written layout away from the
// 64-bit one.
static_assert(sizeof(VkPhysicalDeviceMemoryProperties) == 520);
static_assert(offsetof(VkPhysicalDeviceProperties2, properties) == 16);
static_assert(sizeof(VkPhysicalDeviceIdProperties) == 64);

using CreateInstance = VkResult (*)(VkInstanceCreateInfo const*, void const*, VkInstance*);
using DestroyInstance = void (*)(VkInstance, void const*);
using EnumerateInstanceVersion = VkResult (*)(std::uint32_t*);
using EnumeratePhysicalDevices = VkResult (*)(VkInstance, std::uint32_t*, VkPhysicalDevice*);
using GetProperties = void (*)(VkPhysicalDevice, void*);
using GetProperties2 = void (*)(VkPhysicalDevice, VkPhysicalDeviceProperties2*);
using GetMemoryProperties = void (*)(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties*);

std::string result_text(VkResult r) { return "VkResult " + std::to_string(r); }

// The static keeps a failed load too, so a loader installed while the process runs is not picked
// up until a restart.
tl::expected<GetInstanceProcAddr, std::string> loader() {
  // Loaded once by soname and kept: drivers do not all survive being unloaded.
  static void* const lib = ::dlopen(kVulkanSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return tl::make_unexpected(std::string("cannot load ") + kVulkanSoname);
  auto const gipa = reinterpret_cast<GetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  if (!gipa) return tl::make_unexpected(std::string("vkGetInstanceProcAddr is missing"));
  return gipa;
}

// A null instance is for the functions that exist before any instance does. An unknown name gives
// null, so results must be checked before use.
template <class F>
F proc(GetInstanceProcAddr gipa, VkInstance instance, char const* name) {
  return reinterpret_cast<F>(gipa(instance, name));
}

std::once_flag g_failure_logged;

}  // namespace

// Seven bits of major, ten of minor and twelve of patch; the variant in the top three bits is
// dropped. 4,206,872 is 4,194,304 + 3 * 4,096 + 280, hence "1.3.280".
std::string vulkan_version_text(std::uint32_t v) {
  return std::to_string((v >> 22) & 0x7F) + "." + std::to_string((v >> 12) & 0x3FF) + "." + std::to_string(v & 0xFFF);
}

std::string uuid_text(std::array<std::uint8_t, 16> const& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes. Each byte
    // prints its high half first, so 0xA5 becomes "a5".
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xF]);
  }
  return out;
}

// Creates a temporary instance, copies what is needed out of each physical device, and destroys
// the instance again. Handles die with the instance, so the result holds plain values only.
tl::expected<std::vector<VulkanDevice>, std::string> enumerate_vulkan_devices() {
  auto gipa = loader();
  if (!gipa) return tl::make_unexpected(gipa.error());
  auto const create = proc<CreateInstance>(*gipa, nullptr, "vkCreateInstance");
  auto const version_query = proc<EnumerateInstanceVersion>(*gipa, nullptr, "vkEnumerateInstanceVersion");
  if (!create) return tl::make_unexpected(std::string("vkCreateInstance is missing"));

  // Ask for 1.1 (device UUIDs) where the loader offers it; a 1.0 loader gets the default.
  std::uint32_t instance_version = 0;
  // vkEnumerateInstanceVersion does not exist in a 1.0 loader; a missing or failing query counts
  // as version 0.
  if (version_query && version_query(&instance_version) != 0) instance_version = 0;
  VkApplicationInfo app{};
  app.sType = kStructureTypeApplicationInfo;
  app.pApplicationName = kVulkanApplicationName;
  // A newer loader is still asked for 1.1 only. Zero means 1.0 to Vulkan, and also keeps
  // properties2 null below.
  app.apiVersion = instance_version >= kApiVersion11 ? kApiVersion11 : 0;
  VkInstanceCreateInfo info{};
  info.sType = kStructureTypeInstanceCreateInfo;
  info.pApplicationInfo = &app;
  VkInstance instance = nullptr;
  if (VkResult const r = create(&info, nullptr, &instance); r != 0 || !instance)
    return tl::make_unexpected("vkCreateInstance failed: " + result_text(r));

  auto const destroy = proc<DestroyInstance>(*gipa, instance, "vkDestroyInstance");
  auto const enumerate = proc<EnumeratePhysicalDevices>(*gipa, instance, "vkEnumeratePhysicalDevices");
  auto const properties = proc<GetProperties>(*gipa, instance, "vkGetPhysicalDeviceProperties");
  auto const properties2 =
      app.apiVersion ? proc<GetProperties2>(*gipa, instance, "vkGetPhysicalDeviceProperties2") : nullptr;
  auto const memory = proc<GetMemoryProperties>(*gipa, instance, "vkGetPhysicalDeviceMemoryProperties");
  // Once the instance exists, every return must go through this, or the instance would leak.
  auto finish = [&](auto result) {
    if (destroy) destroy(instance, nullptr);
    return result;
  };
  using Answer = tl::expected<std::vector<VulkanDevice>, std::string>;
  if (!enumerate || !properties || !memory)
    return finish(Answer(tl::unexpect, "a Vulkan instance entry point is missing"));

  // Vulkan's two-call pattern: the first call reports the count, the second fills an array of that
  // size.
  std::uint32_t count = 0;
  if (VkResult const r = enumerate(instance, &count, nullptr); r != 0)
    return finish(Answer(tl::unexpect, "vkEnumeratePhysicalDevices failed: " + result_text(r)));
  std::vector<VkPhysicalDevice> handles(count);
  // VK_INCOMPLETE means more devices turned up between the two calls; the handles that were
  // written are still valid and are used.
  if (VkResult const r = enumerate(instance, &count, handles.data()); r != 0 && r != 5 /* VK_INCOMPLETE */)
    return finish(Answer(tl::unexpect, "vkEnumeratePhysicalDevices failed: " + result_text(r)));
  // The second call sets count to the handles it wrote, which may be fewer than before; the rest
  // would be null.
  handles.resize(count);

  std::vector<VulkanDevice> out;
  for (VkPhysicalDevice handle : handles) {
    VulkanDevice d;
    VkPhysicalDeviceProperties2 props2{};
    VkPhysicalDeviceIdProperties ids{};
    VkPhysicalDevicePropertiesHead head{};
    // The driver writes the full 824-byte record, so it goes into this larger buffer and just the
    // leading part is copied to head.
    alignas(8) unsigned char plain[kPropertiesSize + 256] = {};
    properties(handle, plain);
    std::memcpy(&head, plain, sizeof head);
    // Both sides must offer 1.1: the instance, through the pointer, and this device, through its
    // own version. Otherwise the UUID stays all zeros.
    if (properties2 && head.apiVersion >= kApiVersion11) {
      props2.sType = kStructureTypePhysicalDeviceProperties2;
      ids.sType = kStructureTypePhysicalDeviceIdProperties;
      // The tags and the link must be in place before the call, as the driver follows pNext to
      // find the record to fill.
      props2.pNext = &ids;
      properties2(handle, &props2);
      std::memcpy(d.uuid.data(), ids.deviceUUID, 16);
    }
    d.api_version = head.apiVersion;
    d.driver_version = head.driverVersion;
    d.vendor_id = head.vendorID;
    d.device_id = head.deviceID;
    d.device_type = head.deviceType;
    d.name = std::string(head.deviceName, strnlen(head.deviceName, sizeof head.deviceName));
    VkPhysicalDeviceMemoryProperties mem{};
    memory(handle, &mem);
    // The bound of 16 keeps the loop inside memoryHeaps whatever count the driver reports.
    for (std::uint32_t h = 0; h < mem.memoryHeapCount && h < 16; ++h)
      d.heaps.push_back({mem.memoryHeaps[h].size, (mem.memoryHeaps[h].flags & kHeapDeviceLocalBit) != 0});
    out.push_back(std::move(d));
  }
  return finish(Answer(std::move(out)));
}

std::vector<GpuInfo> vulkan_gpu_infos(std::vector<VulkanDevice> const& devices) {
  static constexpr char const* kTypes[] = {"Other", "IntegratedGpu", "DiscreteGpu", "VirtualGpu"};
  std::vector<GpuInfo> out;
  for (std::size_t j = 0; j < devices.size(); ++j) {
    VulkanDevice const& d = devices[j];
    // Skipped devices still advance j, so v.index matches the loader's order: a CPU device
    // followed by a discrete GPU gives one entry with index 1.
    if (d.device_type == kPhysicalDeviceTypeCpu) continue;
    GpuInfo g;
    g.name = d.name;
    // Only device-local heaps count as GPU memory, each rounded down to MiB before adding.
    for (auto const& heap : d.heaps)
      if (heap.device_local) g.total_memory += heap.size / 1'048'576;
    g.uuid = uuid_text(d.uuid);
    g.vendor = GpuVendor::from_pci_id(d.vendor_id);
    // Printed undecoded, unlike api_version, because each vendor packs its driver version in its
    // own way.
    g.driver_version = std::to_string(d.driver_version);
    VulkanInfo v;
    v.index = j;
    // The range check protects the table lookup; a type number Vulkan may add later reads as
    // "Other".
    v.device_type = d.device_type >= 0 && d.device_type <= 3 ? kTypes[d.device_type] : "Other";
    v.api_version = vulkan_version_text(d.api_version);
    v.device_id = d.device_id;
    g.vulkan_info = std::move(v);
    out.push_back(std::move(g));
  }
  return out;
}

// Each call enumerates afresh; only the warning is limited to the first failure.
std::vector<GpuInfo> enumerate_vulkan_gpus() {
  auto devices = enumerate_vulkan_devices();
  if (!devices) {
    std::call_once(g_failure_logged, [&] {
      QC_LOG_WARN(
          kVulkanTarget,
          "Failed to enumerate Vulkan GPUs (most likely the Vulkan loader is not installed \u2014 `vulkan-1.dll` on "
          "Windows / `libvulkan.so` on Linux): {}",
          devices.error());
    });
    return {};
  }
  return vulkan_gpu_infos(*devices);
}

}  // namespace qc::hardware

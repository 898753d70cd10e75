/*
 * Checks the hardware plugin's rules on fixed input, so the results do not depend on the machine.
 * The first tests feed text, register words and records to the pure parsing, merging and JSON
 * functions. The vendor tests then replace the NVML library with a table of static functions,
 * hand-build Vulkan and AMD records, and write a small sysfs tree into a temporary directory. The
 * last group builds a whole HardwareReport from fake files and callbacks and follows its caching
 * from the first collection through a refresh. Tests that count log lines clear the shared
 * LogCapture first.
 */
#include "plugins/hardware/hardware.h"
#include "plugins/hardware/vendor.h"

#include "plugins/hardware/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace qc::hardware {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::write_text;

// Builds a GPU record with a fixed driver version; by default it is an NVIDIA card with 8192 MiB,
// so a test spells out only what it cares about.
GpuInfo gpu(std::string uuid, std::string name, std::optional<NvidiaInfo> nv, std::optional<VulkanInfo> vk,
            GpuVendor vendor = {GpuVendor::Kind::Nvidia, 0}, std::uint64_t mem = 8192) {
  return {std::move(name), mem, vendor, std::move(uuid), "581.15", std::move(nv), std::move(vk)};
}

// Entries with the same UUID become one GPU: "aa" keeps the name and the 8192 MiB from the first
// list, not the 100 from the second, and gains the Vulkan details. "bb" exists only in the second
// list and is appended without NVIDIA details.
TEST(HardwareRulesTest, MergeByUuid) {
  VulkanInfo const vk{0, "DiscreteGpu", "1.3.280", 0x2684};
  auto const merged = merge_gpu_lists(
      {gpu("aa", "RTX (NVML)", NvidiaInfo{0, "8.9"}, std::nullopt)},
      {gpu("aa", "RTX (Vulkan)", std::nullopt, vk, {GpuVendor::Kind::Nvidia, 0}, 100),
       gpu("bb", "Intel", std::nullopt, VulkanInfo{1, "IntegratedGpu", "1.3.0", 1}, {GpuVendor::Kind::Intel, 0})});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].name, "RTX (NVML)");
  EXPECT_EQ(merged[0].total_memory, 8192u);
  EXPECT_EQ(merged[0].nvidia_info->compute_capability, "8.9");
  EXPECT_EQ(merged[0].vulkan_info, vk);
  EXPECT_FALSE(merged[1].nvidia_info);

  // Two Vulkan devices with the same (zero) UUID: the first's name and memory, the second's info.
  std::string const zero = "00000000-0000-0000-0000-000000000000";
  auto const two = merge_gpu_lists({}, {gpu(zero, "first", std::nullopt, VulkanInfo{0, "Other", "1.0.0", 1}, {}, 10),
                                        gpu(zero, "second", std::nullopt, VulkanInfo{1, "Other", "1.0.0", 2}, {}, 20)});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].name, "first");
  EXPECT_EQ(two[0].total_memory, 10u);
  // Unlike name and memory, the Vulkan details are overwritten by each later match, so index 1
  // replaces index 0.
  EXPECT_EQ(two[0].vulkan_info->index, 1u);
  EXPECT_TRUE(merge_gpu_lists({}, {}).empty());
}

TEST(HardwareRulesTest, WindowsNameAndArchitectureRules) {
  struct Case {
    std::optional<std::string> product, build;
    std::string out;
  };
  // Build 22000 already counts as Windows 11 while 19045 does not. The build must be a whole
  // number, with a leading plus accepted, so "22631a" changes nothing. The product must start with
  // "Windows 10", but then each occurrence in it is replaced. A missing product gives "Unknown"
  // whatever the build.
  for (Case const& c : std::vector<Case>{{"Windows 10 Pro", "22631", "Windows 11 Pro"},
                                         {"Windows 10 Pro", "19045", "Windows 10 Pro"},
                                         {"Windows 10 Pro", "+22000", "Windows 11 Pro"},
                                         {"Windows 10 Pro", "22631a", "Windows 10 Pro"},
                                         {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
                                         {"My Windows 10", "22631", "My Windows 10"},
                                         {"Windows 10 Home Windows 10 X", "26100", "Windows 11 Home Windows 11 X"},
                                         {std::nullopt, "22631", "Unknown"}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(windows_product_name(c.product, c.build), c.out);
  }
  EXPECT_EQ(windows_arch_name(9), "x86_64");
  EXPECT_EQ(windows_arch_name(12), "arm64");
  EXPECT_EQ(windows_arch_name(13), "arm");
  EXPECT_EQ(windows_arch_name(14), "ia32");
  // A code outside the known ones falls back to x86_64 instead of failing.
  EXPECT_EQ(windows_arch_name(77), "x86_64");
  EXPECT_EQ(linux_arch_name("x86_64"), "x86_64");
  EXPECT_EQ(linux_arch_name("aarch64"), "arm64");
  EXPECT_EQ(linux_arch_name("i686"), "x86");
  EXPECT_EQ(linux_arch_name("armv7l"), "arm");
}

TEST(HardwareRulesTest, ExtensionsFromCpuid) {
  CpuidWords none;
  // With no CPUID bit set, fpu, sse, sse2 and sse3 are still listed, so these four do not depend
  // on the words passed in.
  EXPECT_EQ(extensions_from_cpuid(none), (std::vector<std::string>{"fpu", "sse", "sse2", "sse3"}));
  CpuidWords w;
  w.leaf1_edx = 1u << 23;  // mmx
  // In order: ssse3, sse4_1, sse4_2, pclmulqdq, avx, aes and f16c. OSXSAVE, bit 27, is left out on
  // purpose and added further down.
  w.leaf1_ecx = (1u << 9) | (1u << 19) | (1u << 20) | (1u << 1) | (1u << 28) | (1u << 25) | (1u << 29);
  w.has_leaf7 = true;
  w.leaf7_ebx = (1u << 5) | (1u << 16) | (1u << 30);  // avx2, avx512f, avx512bw
  w.leaf7_edx = 1u << 8;                              // vp2intersect
  // Without OSXSAVE the OS has not enabled AVX state: no AVX family at all.
  auto const no_state = extensions_from_cpuid(w);
  EXPECT_EQ(std::count(no_state.begin(), no_state.end(), "avx"), 0);
  // f16c works on AVX registers and so disappears along with avx, while aes has SSE forms and
  // stays listed.
  EXPECT_EQ(std::count(no_state.begin(), no_state.end(), "f16c"), 0);
  EXPECT_EQ(std::count(no_state.begin(), no_state.end(), "aes"), 1);
  // Bit 27 is OSXSAVE: the OS has enabled XSAVE, and XCR0 tells which register states it manages.
  w.leaf1_ecx |= 1u << 27;
  // 0x6 sets bits 1 and 2, the SSE and AVX states. The AVX-512 CPUID bits are still set in w, yet
  // none of those extensions may appear.
  w.xcr0 = 0x6;  // AVX but not AVX-512 state
  auto const avx_only = extensions_from_cpuid(w);
  EXPECT_EQ(avx_only, (std::vector<std::string>{"fpu", "mmx", "sse", "sse2", "sse3", "ssse3", "sse4_1", "sse4_2",
                                                "pclmulqdq", "avx", "avx2", "aes", "f16c"}));
  // 0xE7 adds bits 5, 6 and 7, the three AVX-512 states, to the lower ones; the AVX-512 names,
  // vp2intersect among them, now join the list. The comparison also fixes the order of the names,
  // which is not the order of the bits.
  w.xcr0 = 0xE7;
  auto const full = extensions_from_cpuid(w);
  EXPECT_EQ(full,
            (std::vector<std::string>{"fpu", "mmx", "sse", "sse2", "sse3", "ssse3", "sse4_1", "sse4_2", "pclmulqdq",
                                      "avx", "avx2", "avx512_f", "avx512_bw", "avx512_vp2intersect", "aes", "f16c"}));
}

TEST(HardwareRulesTest, ProcAndEtcParsers) {
  std::string const meminfo =
      "MemTotal:       16318516 kB\nMemFree:  1 kB\nMemAvailable:   12000000 kB\nMemTotalX: 5 kB\n";
  // The value is returned in the file's own unit, with no conversion to MiB here. A missing key
  // gives nullopt, not zero, so a caller can tell the two apart.
  EXPECT_EQ(meminfo_kib(meminfo, "MemTotal"), 16318516u);
  EXPECT_EQ(meminfo_kib(meminfo, "MemAvailable"), 12000000u);
  EXPECT_EQ(meminfo_kib(meminfo, "Nope"), std::nullopt);
  EXPECT_EQ(os_release_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // The quotes around the value are optional and are stripped when present.
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(os_release_pretty_name("NAME=x\n"), std::nullopt);
  EXPECT_EQ(cpu_name_from_cpuinfo(
                "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
                "processor\t: 1\nmodel name\t: other\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // Only the first processor block is consulted. It has no model name here, so the answer is built
  // from its number, "cpu0", and the "late" name in the second block is ignored. Empty text gives
  // "unknown".
  EXPECT_EQ(cpu_name_from_cpuinfo("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nmodel name\t: late\n"), "cpu0");
  EXPECT_EQ(cpu_name_from_cpuinfo(""), "unknown");

  // The columns are user, nice, system, idle, iowait and so on, counted since boot, so a load
  // needs the difference of two samples. For cpu0 the total goes from 100 to 200 and idle from 80
  // to 130.
  std::string const a =
      "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\ncpu1 0 0 0 100 0 0 0 0 0 0\nintr 5\n";
  std::string const b = "cpu  0 0 0 0\ncpu0 60 0 10 130 0 0 0 0 0 0\ncpu1 0 0 0 150 50 0 0 0 0 0\n";
  auto const before = parse_proc_stat_cpus(a), after = parse_proc_stat_cpus(b);
  // Two entries, for cpu0 and cpu1: the aggregate "cpu" line and the "intr" line are not
  // processors and must not enter the mean.
  ASSERT_EQ(before.size(), 2u);
  // cpu0: 100 ticks, 50 idle -> 50 %; cpu1: 100 ticks, all idle or iowait -> 0 %.
  EXPECT_FLOAT_EQ(mean_cpu_load(before, after), 25.0f);
  // No processors at all gives 0, not a division by zero.
  EXPECT_FLOAT_EQ(mean_cpu_load({}, {}), 0.0f);
}

TEST(HardwareRulesTest, JsonShapes) {
  SystemInfo s;
  s.cpu = {"cpu", 4, "x86_64", {"fpu"}};
  s.os_type = "linux";
  s.os_name = "Debian";
  s.total_memory = 100;
  // 0x1234 is no known vendor, so the text carries the id in decimal, 4660.
  s.gpus = {gpu("u", "g", NvidiaInfo{1, "8.6"}, std::nullopt, GpuVendor::from_pci_id(0x1234), 5)};
  // Comparing the dumped text, not parsed values, also pins the key order and the explicit null
  // for the absent Vulkan details.
  EXPECT_EQ(
      to_json(s).dump(),
      R"J({"cpu":{"name":"cpu","core_count":4,"arch":"x86_64","extensions":["fpu"]},"os_type":"linux","os_name":"Debian",)J"
      R"J("total_memory":100,"gpus":[{"name":"g","total_memory":5,"vendor":"Unknown (vendor_id: 4660)","uuid":"u",)J"
      R"J("driver_version":"581.15","nvidia_info":{"index":1,"compute_capability":"8.6"},"vulkan_info":null}]})J");
  EXPECT_EQ(GpuVendor::from_pci_id(0x1002).text(), "AMD");
  EXPECT_EQ(GpuVendor::from_pci_id(0x10DE).text(), "NVIDIA");
  EXPECT_EQ(GpuVendor::from_pci_id(0x8086).text(), "Intel");
}

// --- NVML with a fake library ---------------------------------------------------------------------

struct FakeNvml {
  // Index of the GPU whose memory query fails, or -1 for none. It is static because the NVML
  // entries are plain function pointers without a context argument, so a test that sets it must
  // set it back.
  static inline int fail_memory_for = -1;
  static int count(unsigned* n) {
    *n = 2;
    return 0;
  }
  static int driver(char* t, unsigned len) {
    std::strncpy(t, "581.15", len);
    return 0;
  }
  // Encodes the index as a pointer value, plus one so that GPU 0 does not get a null handle.
  // memory() and uuid() decode it again; the pointer is never dereferenced.
  static int handle(unsigned i, NvmlDevice** d) {
    *d = reinterpret_cast<NvmlDevice*>(static_cast<std::uintptr_t>(i + 1));
    return 0;
  }
  static int memory(NvmlDevice* d, NvmlMemory* m) {
    auto const i = static_cast<int>(reinterpret_cast<std::uintptr_t>(d)) - 1;
    if (i == fail_memory_for) return 999;
    // One byte over 8 GiB: the expected 8192 MiB shows that the conversion rounds down.
    m->total = (8ull << 30) + 1;
    m->used = 3ull << 30;
    m->free = m->total - m->used;
    return 0;
  }
  static int capability(NvmlDevice*, int* major, int* minor) {
    *major = 8;
    *minor = 6;
    return 0;
  }
  static int uuid(NvmlDevice* d, char* t, unsigned len) {
    auto const i = reinterpret_cast<std::uintptr_t>(d);
    // Device 0 carries NVML's "GPU-" prefix, which the list must strip so that the UUID can match
    // the one from Vulkan; device 1 shows that text without the prefix passes unchanged.
    std::strncpy(t, i == 1 ? "GPU-12345678-aaaa-bbbb-cccc-123456789abc" : "plain-uuid", len);
    return 0;
  }
  static int name(NvmlDevice*, char* t, unsigned len) {
    std::strncpy(t, "NVIDIA GeForce RTX 4090", len);
    return 0;
  }
  static char const* error(int rc) { return rc == 999 ? "Unknown Error" : "error"; }
  // The initialiser is positional, so the order must match the members of NvmlApi.
  static NvmlApi api() { return {&count, &driver, &handle, &memory, &capability, &uuid, &name, &error}; }
};

TEST(NvmlTest, InitialisationFailureIsWarnedOnceAndNotRetried) {
  std::atomic<int> attempts{0};
  // The loader is injected, so each try to open the library is counted. A failed try is
  // remembered: later with_api() calls receive a null pointer without loading again.
  NvmlState state([&]() -> tl::expected<NvmlApi, std::string> {
    ++attempts;
    return tl::make_unexpected(std::string("libnvidia-ml.so.1: cannot open shared object file"));
  });
  LogCapture::get().clear();
  for (int i = 0; i < 3; ++i) state.with_api([](NvmlApi const* api) { EXPECT_EQ(api, nullptr); });
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(
      LogCapture::get().count("[plugin_hardware::vendor::nvidia][WARN] Unable to initialize NVML: libnvidia-ml.so.1"),
      1u);
  NvidiaUsage usage(state);
  // Without NVML the sample keeps the caller's UUID and reports zeros, so the GPU stays in the
  // list.
  EXPECT_EQ(usage.memory_usage(0, "u"), (GpuUsage{"u", 0, 0}));
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(LogCapture::get().count("Unable to initialize NVML"), 1u);
}

TEST(NvmlTest, GpuListAndUsageFailures) {
  NvmlState state([] { return tl::expected<NvmlApi, std::string>(FakeNvml::api()); });
  std::vector<GpuInfo> list;
  state.with_api([&](NvmlApi const* api) { list = nvidia_gpu_infos(api); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uuid, "12345678-aaaa-bbbb-cccc-123456789abc");
  EXPECT_EQ(list[1].uuid, "plain-uuid");
  EXPECT_EQ(list[0].total_memory, 8192u);
  EXPECT_EQ(list[0].nvidia_info->compute_capability, "8.6");
  EXPECT_EQ(list[1].nvidia_info->index, 1u);
  EXPECT_EQ(list[0].vendor.text(), "NVIDIA");
  EXPECT_EQ(list[0].driver_version, "581.15");

  NvidiaUsage usage(state);
  // 3 GiB used becomes 3072 MiB, and the UUID is the one passed in, not the one the library
  // reports.
  EXPECT_EQ(usage.memory_usage(0, "a"), (GpuUsage{"a", 3072, 8192}));
  FakeNvml::fail_memory_for = 1;
  LogCapture::get().clear();
  // Three failures produce one warning and two trace lines, which keeps a periodically sampled GPU
  // from flooding the log.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(usage.memory_usage(1, "b"), (GpuUsage{"b", 0, 0}));
  EXPECT_EQ(LogCapture::get().count("[WARN] Failed to get memory usage for NVIDIA GPU 1: Unknown Error: (further "
                                    "failures for this GPU are logged at trace level)"),
            1u);
  EXPECT_EQ(LogCapture::get().count("[TRACE] Failed to get memory usage for NVIDIA GPU 1: Unknown Error"), 2u);
  // The warning is limited per GPU: GPU 0 still gets its own although GPU 1 has already used up
  // its one.
  FakeNvml::fail_memory_for = 0;
  LogCapture::get().clear();
  (void)usage.memory_usage(0, "a");
  EXPECT_EQ(LogCapture::get().count("[WARN] Failed to get memory usage for NVIDIA GPU 0"), 1u);
  // Puts the shared static back so that later users of FakeNvml see no failure.
  FakeNvml::fail_memory_for = -1;

  std::vector<GpuInfo> none;
  LogCapture::get().clear();
  EXPECT_TRUE(nvidia_gpu_infos(nullptr).empty());
  EXPECT_EQ(LogCapture::get().count("NVML not available"), 1u);
}

// --- Vulkan records --------------------------------------------------------------------------------

TEST(VulkanTest, DevicesBecomeGpus) {
  VulkanDevice cpu;
  cpu.device_type = 4;
  cpu.name = "llvmpipe";
  VulkanDevice dgpu;
  dgpu.device_type = 2;
  dgpu.name = "Radeon";
  dgpu.vendor_id = 0x1002;
  dgpu.device_id = 0x744C;
  // Vulkan's packed version: major from bit 22, minor from bit 12, patch in the low 12 bits, which
  // reads as 1.3.280.
  dgpu.api_version = (1u << 22) | (3u << 12) | 280;
  dgpu.driver_version = 8388831;
  dgpu.uuid = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb};
  // 8,191.5 MiB and 256.7 MiB device-local, plus a host-visible-only heap.
  dgpu.heaps = {{8191ull * 1048576 + 524288, true}, {256ull * 1048576 + 734003, true}, {32ull << 30, false}};
  VulkanDevice other;
  // 9 lies outside Vulkan's device types and has to come out as "Other". This device also leaves
  // its UUID unset.
  other.device_type = 9;
  other.vendor_id = 0x5143;
  auto const gpus = vulkan_gpu_infos({cpu, dgpu, other});
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].vulkan_info->index, 1u);  // the CPU device still counts
  // Each heap is rounded down to whole MiB before adding: 8191 + 256 = 8447, where rounding the
  // sum of about 8448.2 would give 8448. The 32 GiB heap is not device-local and does not count.
  EXPECT_EQ(gpus[0].total_memory, 8447u);
  EXPECT_EQ(gpus[0].uuid, "deadbeef-0001-0203-0405-060708090a0b");
  EXPECT_EQ(gpus[0].vendor.text(), "AMD");
  // The driver version is printed as the raw decimal number, because its packing differs between
  // vendors.
  EXPECT_EQ(gpus[0].driver_version, "8388831");
  EXPECT_EQ(gpus[0].vulkan_info->api_version, "1.3.280");
  EXPECT_EQ(gpus[0].vulkan_info->device_type, "DiscreteGpu");
  EXPECT_EQ(gpus[0].vulkan_info->device_id, 0x744Cu);
  EXPECT_EQ(gpus[1].vulkan_info->device_type, "Other");
  EXPECT_EQ(gpus[1].vendor.text(), "Unknown (vendor_id: 20803)");
  EXPECT_EQ(gpus[1].uuid, "00000000-0000-0000-0000-000000000000");
}

// --- AMD -------------------------------------------------------------------------------------------

TEST(AmdTest, CombiningRule) {
  // "A" appears twice and ends up with 150, not the sum of 250. "B" is skipped for its false flag
  // and "C" for its non-zero first status, neither of them causing an error.
  auto ok = combine_amd_adapters(
      {{"A", 0, true, 0, 100}, {"A", 0, true, 0, 150}, {"B", 0, false, 0, 9}, {"C", 7, true, 0, 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::map<std::string, std::uint64_t>{{"A", 150}}));
  // A bad first status merely drops "A", but a failed memory query on "B" turns the whole result
  // into an error.
  auto err = combine_amd_adapters({{"A", 3, true, 0, 1}, {"B", 0, true, 2, -1}});
  EXPECT_EQ(err.error(), "ADL2 dedicated VRAM query returned status 2 and value -1");
  EXPECT_TRUE(combine_amd_adapters({})->empty());
}

TEST(AmdTest, SysfsAdapters) {
  TempDir root;
  auto card = [&](std::string name, std::string vendor, std::string device, std::optional<std::string> used) {
    auto const d = root.path() / "sys/class/drm" / name / "device";
    write_text(d / "vendor", vendor + "\n");
    write_text(d / "device", device + "\n");
    if (used) write_text(d / "mem_info_vram_used", *used + "\n");
  };
  // Counts by its vendor id 0x1002. The key is made from the device id, and 3 GiB in bytes becomes
  // 3072 MiB.
  card("card0", "0x1002", "0x744c", std::to_string(3ull << 30));
  card("card1", "0x10de", "0x2684", "1");
  // A connector entry, not a card. It has the same device id as card0, so reading it would put its
  // 5 bytes under the same key.
  card("card0-DP-1", "0x1002", "0x744c", "5");
  auto const map = amd_vram_usage_by_adapter(root.path());
  EXPECT_EQ(map, (std::map<std::string, std::uint64_t>{{"pci:0x744c", 3072}}));
}

// --- the report with fake sources ------------------------------------------------------------------

struct FakeMachine : ::testing::Test {
  TempDir root;
  std::atomic<int> nvml_lists{0};
  HardwareSources sources;
  void SetUp() override {
    // 16777216 kB is 16384 MiB in total; less the available 4194304 kB, 12288 MiB are in use.
    write_text(root.path() / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 4194304 kB\n");
    write_text(root.path() / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\n");
    write_text(root.path() / "proc/stat", "cpu0 1 1 1 1\n");
    write_text(root.path() / "etc/os-release", "PRETTY_NAME=\"Test Linux 1\"\n");
    // Four logical processors in one package with core ids 0, 0, 1, 1, so the report must count
    // two cores.
    for (int c = 0; c < 4; ++c) {
      auto const t = root.path() / ("sys/devices/system/cpu/cpu" + std::to_string(c)) / "topology";
      write_text(t / "physical_package_id", "0");
      write_text(t / "core_id", std::to_string(c / 2));
    }
    sources.root = root.path();
    // Counts its calls, which lets the tests tell a cached report from a newly collected one.
    sources.nvidia_gpus = [this] {
      ++nvml_lists;
      return std::vector<GpuInfo>{gpu("n1", "RTX", NvidiaInfo{0, "8.6"}, std::nullopt)};
    };
    sources.vulkan_gpus = [] {
      return std::vector<GpuInfo>{gpu("a1", "Radeon", std::nullopt, VulkanInfo{0, "DiscreteGpu", "1.3.0", 0x744c},
                                      {GpuVendor::Kind::Amd, 0}, 16384),
                                  gpu("i1", "Intel", std::nullopt, VulkanInfo{1, "IntegratedGpu", "1.3.0", 1},
                                      {GpuVendor::Kind::Intel, 0}, 1024)};
    };
    sources.nvidia_usage = [](std::uint32_t, std::string const& uuid) { return GpuUsage{uuid, 100, 8192}; };
    // The key has to match the Vulkan device id of the Radeon above, 0x744c; that is how a usage
    // figure finds its GPU.
    sources.amd_usage = [] { return std::map<std::string, std::uint64_t>{{"pci:0x744c", 2048}}; };
    sources.cpu_extensions = [] { return std::vector<std::string>{"fpu", "avx2"}; };
    sources.machine = [] { return std::string("aarch64"); };
    // Keeps the CPU load sample from slowing the tests down.
    sources.sample_interval = std::chrono::milliseconds(1);
  }
};

TEST_F(FakeMachine, ReportIsAssembledAndCached) {
  HardwareReport report(sources);
  auto const a = report.collect_system_info();
  EXPECT_EQ(a.os_type, "linux");
  EXPECT_EQ(a.os_name, "Test Linux 1");
  EXPECT_EQ(a.total_memory, 16384u);
  EXPECT_EQ(a.cpu.name, "Test CPU");
  EXPECT_EQ(a.cpu.core_count, 2u);
  EXPECT_EQ(a.cpu.arch, "arm64");
  EXPECT_EQ(a.cpu.extensions, (std::vector<std::string>{"fpu", "avx2"}));
  EXPECT_EQ(a.gpus.size(), 3u);
  auto const b = report.collect_system_info();
  EXPECT_EQ(a, b);
  // Equal reports alone would not prove caching, since the sources are constant; the call count
  // does.
  EXPECT_EQ(nvml_lists.load(), 1);
  report.refresh_system_info();
  (void)report.collect_system_info();
  EXPECT_EQ(nvml_lists.load(), 2);
}

TEST_F(FakeMachine, UsageFollowsTheReportsGpus) {
  HardwareReport report(sources);
  auto const info = report.collect_system_info();
  auto const usage = report.collect_system_usage();
  EXPECT_EQ(usage.total_memory, 16384u);
  EXPECT_EQ(usage.used_memory, 12288u);
  ASSERT_EQ(usage.gpus.size(), info.gpus.size());
  for (std::size_t i = 0; i < info.gpus.size(); ++i) {
    SCOPED_TRACE(info.gpus[i].name);
    EXPECT_EQ(usage.gpus[i].uuid, info.gpus[i].uuid);
    // The expected value is chosen by name, so the test does not depend on the order in which the
    // report lists the GPUs. The Radeon's total comes from the report, because the AMD source
    // gives only the used amount. The Intel GPU has no usage source and reports zeros for both,
    // although the report knows its 1024 MiB.
    GpuUsage expected;
    if (info.gpus[i].name == "RTX") expected = {"n1", 100, 8192};
    if (info.gpus[i].name == "Radeon") expected = {"a1", 2048, 16384};
    if (info.gpus[i].name == "Intel") expected = {"i1", 0, 0};
    EXPECT_EQ(usage.gpus[i], expected);
  }
  // An AMD GPU that the usage source does not know reports zeros.
  sources.amd_usage = [] { return std::map<std::string, std::uint64_t>{{"pci:0x1111", 5}}; };
  HardwareReport other(sources);
  // No report was requested from this object before, so the sample has to collect one itself to
  // learn the GPUs.
  for (auto const& g : other.collect_system_usage().gpus) {
    if (g.uuid == "a1") {
      EXPECT_EQ(g, (GpuUsage{"a1", 0, 0}));
    }
  }
  // A refresh before the sample makes the sample collect a new report.
  int const before = nvml_lists.load();
  report.refresh_system_info();
  (void)report.collect_system_usage();
  EXPECT_EQ(nvml_lists.load(), before + 1);
}

TEST_F(FakeMachine, NothingAtAll) {
  // Only the root and the interval are set, and the root is an empty directory. Missing files must
  // lead to zeros and placeholder names, not to a failure.
  HardwareSources empty;
  TempDir nothing;
  empty.root = nothing.path();
  empty.sample_interval = std::chrono::milliseconds(1);
  HardwareReport report(empty);
  auto const info = report.collect_system_info();
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.os_name, "Unknown");
  EXPECT_EQ(info.cpu.name, "unknown");
  EXPECT_EQ(info.cpu.core_count, 0u);
  EXPECT_EQ(info.total_memory, 0u);
  auto const usage = report.collect_system_usage();
  EXPECT_TRUE(usage.gpus.empty());
  EXPECT_EQ(usage.cpu, 0.0f);
}

}  // namespace
}  // namespace qc::hardware

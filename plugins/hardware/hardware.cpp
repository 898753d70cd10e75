/*
 * Gathers a description of the machine and short samples of its load, and turns both into JSON.
 * Text parsers and mapping rules take their input as arguments and touch no files, while
 * HardwareReport feeds them with files below a configurable root and with the callbacks of
 * HardwareSources. A full collection is kept in m_cached until a refresh drops it. A usage sample
 * reads the processor counters twice with a sleep between, then walks the GPU list of that cached
 * report, so it also fills the cache when it is empty. Missing input turns into empty lists, zeros
 * or fallback names instead of an error.
 */
#include "plugins/hardware/hardware.h"

#include "plugins/hardware/vendor.h"
#include "utils/file.h"
#include "utils/text.h"

#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

namespace qc::hardware {

namespace fs = std::filesystem;

// --- records ------------------------------------------------------------------------------------

std::string GpuVendor::text() const {
  switch (kind) {
    case Kind::Amd:
      return "AMD";
    case Kind::Nvidia:
      return "NVIDIA";
    case Kind::Intel:
      return "Intel";
    case Kind::Unknown:
      break;
  }
  // Reached for Kind::Unknown, with the id written in decimal: an id of 0x1414 reads "Unknown
  // (vendor_id: 5140)".
  return "Unknown (vendor_id: " + std::to_string(vendor_id) + ")";
}

// Keeps the id for unknown vendors only. Known vendors get vendor_id 0, so two values of the same
// known kind compare equal under the defaulted operator==.
GpuVendor GpuVendor::from_pci_id(std::uint32_t id) {
  switch (id) {
    case 0x1002:
      return {Kind::Amd, 0};
    case 0x10DE:
      return {Kind::Nvidia, 0};
    case 0x8086:
      return {Kind::Intel, 0};
    default:
      return {Kind::Unknown, id};
  }
}

// Json is an ordered type, so the order of these assignments is the order of the keys in the
// output. Both vendor blocks are written as an explicit null when absent, which keeps the set of
// keys the same for every GPU.
Json to_json(GpuInfo const& g) {
  Json j;
  j["name"] = g.name;
  j["total_memory"] = g.total_memory;
  j["vendor"] = g.vendor.text();
  j["uuid"] = g.uuid;
  j["driver_version"] = g.driver_version;
  if (g.nvidia_info) {
    Json n;
    n["index"] = g.nvidia_info->index;
    n["compute_capability"] = g.nvidia_info->compute_capability;
    j["nvidia_info"] = std::move(n);
  } else {
    j["nvidia_info"] = nullptr;
  }
  if (g.vulkan_info) {
    Json v;
    v["index"] = g.vulkan_info->index;
    v["device_type"] = g.vulkan_info->device_type;
    v["api_version"] = g.vulkan_info->api_version;
    v["device_id"] = g.vulkan_info->device_id;
    j["vulkan_info"] = std::move(v);
  } else {
    j["vulkan_info"] = nullptr;
  }
  return j;
}

Json to_json(SystemInfo const& s) {
  Json cpu;
  cpu["name"] = s.cpu.name;
  cpu["core_count"] = s.cpu.core_count;
  cpu["arch"] = s.cpu.arch;
  cpu["extensions"] = s.cpu.extensions;
  Json j;
  j["cpu"] = std::move(cpu);
  j["os_type"] = s.os_type;
  j["os_name"] = s.os_name;
  j["total_memory"] = s.total_memory;
  // Set to an array before the loop so that a machine without GPUs gives [] and not null.
  j["gpus"] = Json::array();
  for (auto const& g : s.gpus) j["gpus"].push_back(to_json(g));
  return j;
}

// The GPU entries carry the uuid but no name; a reader matches them by uuid with the entries of
// the system info.
Json to_json(SystemUsage const& u) {
  Json j;
  j["cpu"] = u.cpu;
  j["used_memory"] = u.used_memory;
  j["total_memory"] = u.total_memory;
  j["gpus"] = Json::array();
  for (auto const& g : u.gpus) {
    Json e;
    e["uuid"] = g.uuid;
    e["used_memory"] = g.used_memory;
    e["total_memory"] = g.total_memory;
    j["gpus"].push_back(std::move(e));
  }
  return j;
}

// --- pure rules -----------------------------------------------------------------------------------

std::vector<GpuInfo> merge_gpu_lists(std::vector<GpuInfo> const& nvml, std::vector<GpuInfo> const& vulkan) {
  // The map is keyed by UUID, which both removes duplicates and gives the sorted output order. The
  // NVML list has to go in first, because the Vulkan pass decides by lookup whether to extend an
  // entry or add one. If two Vulkan entries share a UUID that NVML lacks, the first is added whole
  // and the second replaces just its vulkan_info.
  std::map<std::string, GpuInfo> by_uuid;
  for (GpuInfo const& g : nvml) by_uuid.insert_or_assign(g.uuid, g);
  for (GpuInfo const& g : vulkan) {
    auto const it = by_uuid.find(g.uuid);
    if (it != by_uuid.end()) {
      it->second.vulkan_info = g.vulkan_info;
    } else {
      by_uuid.emplace(g.uuid, g);
    }
  }
  std::vector<GpuInfo> out;
  out.reserve(by_uuid.size());
  for (auto& [k, g] : by_uuid) out.push_back(std::move(g));
  return out;
}

// Without a product name the answer is "Unknown", whatever the build. For example "Windows 10 Pro"
// with build "22631" gives "Windows 11 Pro", while build "19045" leaves the name as it is.
std::string windows_product_name(std::optional<std::string> const& product, std::optional<std::string> const& build) {
  if (!product) return "Unknown";
  std::optional<std::uint32_t> number;
  if (build) {
    std::string_view t = *build;
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint32_t v = 0;
    auto const [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed, so "22631x", an empty string, a lone "+" and a number too
    // large for 32 bits all leave the build unreadable, and the product name is returned
    // unchanged.
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) number = v;
  }
  if (!number || *number < 22000) return *product;
  std::string out;
  std::string_view rest = *product;
  constexpr std::string_view from = "Windows 10 ", to = "Windows 11 ";
  // Copies the text piece by piece and continues after each match, so replaced text is not
  // searched again. The pattern ends in a space, so a name that ends in "Windows 10" is not
  // changed.
  for (;;) {
    auto const at = rest.find(from);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(to);
    rest.remove_prefix(at + from.size());
  }
  out.append(rest);
  return out;
}

std::string windows_arch_name(std::uint32_t code) {
  switch (code) {
    case 0:
      return "x86";
    case 1:
      return "mips";
    case 2:
      return "alpha";
    case 3:
      return "powerpc";
    case 5:
    case 13:
      return "arm";
    case 6:
      return "ia64";
    case 7:
      return "alpha64";
    case 9:
      return "x86_64";
    case 10:
    case 14:
      return "ia32";
    case 12:
      return "arm64";
    default:
      return "x86_64";
  }
}

// The exact "arm64" test has to stay ahead of the "arm" prefix test, or 64-bit machines would be
// reported as "arm"; a word such as "armv7l" is meant for the prefix. Words that match nothing,
// including the empty one used when the machine source is absent or fails, give "x86_64".
std::string linux_arch_name(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine.starts_with("arm")) return "arm";
  if (machine == "ia64") return "ia64";
  if (machine.starts_with("mips")) return "mips";
  if (machine.starts_with("ppc") || machine.starts_with("powerpc")) return "powerpc";
  if (machine == "alpha") return "alpha";
  return "x86_64";
}

std::vector<std::string> extensions_from_cpuid(CpuidWords const& w) {
  auto bit = [](std::uint32_t word, int n) { return ((word >> n) & 1u) != 0; };
  // Bit 27 says that the OS has enabled XGETBV. Without it xcr0 carries no information, so both
  // vector states below count as off.
  bool const osxsave = bit(w.leaf1_ecx, 27);
  // AVX state (XMM and YMM) and AVX-512 state (also opmask and ZMM) enabled by the OS.
  bool const avx_state = osxsave && (w.xcr0 & 0x6) == 0x6;
  // Mask 0x6 is bits 1 and 2, and 0xE6 adds bits 5, 6 and 7. With xcr0 = 0x7 the AVX entries can
  // appear but no avx512 one; with 0xE7 both groups can.
  bool const avx512_state = avx_state && (w.xcr0 & 0xE6) == 0xE6;
  // These three helpers tie every leaf 7 bit to has_leaf7, so a processor without that leaf
  // reports none of its features.
  auto l7b = [&](int n) { return w.has_leaf7 && bit(w.leaf7_ebx, n); };
  auto l7c = [&](int n) { return w.has_leaf7 && bit(w.leaf7_ecx, n); };
  auto l7d = [&](int n) { return w.has_leaf7 && bit(w.leaf7_edx, n); };
  struct Entry {
    char const* name;
    bool present;
  };
  // The table order is the output order. The vector entries need both the processor's feature bit
  // and the matching OS state, because using those registers without OS support would fault even
  // though the processor offers them.
  Entry const entries[] = {
      {"fpu", true},
      {"mmx", bit(w.leaf1_edx, 23)},
      {"sse", true},
      {"sse2", true},
      {"sse3", true},
      {"ssse3", bit(w.leaf1_ecx, 9)},
      {"sse4_1", bit(w.leaf1_ecx, 19)},
      {"sse4_2", bit(w.leaf1_ecx, 20)},
      {"pclmulqdq", bit(w.leaf1_ecx, 1)},
      {"avx", avx_state && bit(w.leaf1_ecx, 28)},
      {"avx2", avx_state && l7b(5)},
      {"avx512_f", avx512_state && l7b(16)},
      {"avx512_dq", avx512_state && l7b(17)},
      {"avx512_ifma", avx512_state && l7b(21)},
      {"avx512_pf", avx512_state && l7b(26)},
      {"avx512_er", avx512_state && l7b(27)},
      {"avx512_cd", avx512_state && l7b(28)},
      {"avx512_bw", avx512_state && l7b(30)},
      {"avx512_vl", avx512_state && l7b(31)},
      {"avx512_vbmi", avx512_state && l7c(1)},
      {"avx512_vbmi2", avx512_state && l7c(6)},
      {"avx512_vnni", avx512_state && l7c(11)},
      {"avx512_bitalg", avx512_state && l7c(12)},
      {"avx512_vpopcntdq", avx512_state && l7c(14)},
      {"avx512_vp2intersect", avx512_state && l7d(8)},
      {"aes", bit(w.leaf1_ecx, 25)},
      {"f16c", avx_state && bit(w.leaf1_ecx, 29)},
  };
  std::vector<std::string> out;
  for (auto const& e : entries)
    if (e.present) out.emplace_back(e.name);
  return out;
}

CpuidWords read_cpuid_words() {
  CpuidWords w;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The highest supported leaf is checked before each query, since the result of asking for a leaf
  // above it does not describe that leaf.
  unsigned const max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
    w.leaf1_ecx = c;
    w.leaf1_edx = d;
  }
  if (max_leaf >= 7) {
    // This macro runs the instruction without checking the leaf itself, so the test around it is
    // required. The 0 is the subleaf, which leaf 7 needs to have set.
    __cpuid_count(7, 0, a, b, c, d);
    w.has_leaf7 = true;
    w.leaf7_ebx = b;
    w.leaf7_ecx = c;
    w.leaf7_edx = d;
  }
  // XGETBV raises an invalid-opcode fault when the OS has not enabled it, so the bit 27 test must
  // come first. Register 0 is selected through ecx, and its 64 bits come back split between edx
  // (high) and eax (low).
  if ((w.leaf1_ecx >> 27) & 1u) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    w.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
#endif
  return w;
}

// Returns the first number after "key:" and ignores the unit word, so "MemTotal: 16316412 kB"
// gives 16316412. The first line with the key decides: if its value is missing or not a pure
// number, the answer is nothing and later lines are not tried.
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  std::size_t start = 0;
  while (start < meminfo.size()) {
    auto const lf = meminfo.find('\n', start);
    std::string_view line = meminfo.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? meminfo.size() : lf + 1;
    // The colon must follow the key directly, so a longer key that merely starts with this one
    // does not match. The size test comes first because it keeps the index within the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    auto const words = utils::split_whitespace(line.substr(key.size() + 1));
    if (words.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto const [p, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), v);
    if (ec != std::errc() || p != words[0].data() + words[0].size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The first PRETTY_NAME line decides. An empty name counts as absent, which lets collect_fresh
// fall back to the kernel's name.
std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto const lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = utils::trim_whitespace(line.substr(12));
    // Quotes are removed only as a matching pair, and the size test keeps a single quote character
    // from being taken as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it is kept literally, so \" becomes ". A
      // backslash at the very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Prefers the first non-empty "model name". Otherwise the first "processor" line supplies a
// generic name, so "processor : 0" gives "cpu0", and text with neither gives "unknown".
std::string cpu_name_from_cpuinfo(std::string_view text) {
  std::optional<std::string> first_processor;
  std::size_t start = 0;
  while (start < text.size()) {
    auto const lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A blank line ends the first processor's block.
      if (first_processor && utils::trim_whitespace(line).empty()) break;
      continue;
    }
    std::string_view const key = utils::trim_whitespace(line.substr(0, colon));
    std::string_view const value = utils::trim_whitespace(line.substr(colon + 1));
    if (key == "processor" && !first_processor) first_processor = "cpu" + std::string(value);
    if (key == "model name" && !value.empty()) return std::string(value);
  }
  // No brand string: the processor's generic name, else nothing is listed at all.
  return first_processor.value_or("unknown");
}

std::vector<CpuTimes> parse_proc_stat_cpus(std::string_view stat) {
  std::vector<CpuTimes> out;
  std::size_t start = 0;
  while (start < stat.size()) {
    auto const lf = stat.find('\n', start);
    std::string_view line = stat.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? stat.size() : lf + 1;
    // "cpuN ..." lines only; the "cpu " summary line is not one processor.
    if (!line.starts_with("cpu") || line.size() < 4 || !(line[3] >= '0' && line[3] <= '9')) continue;
    // Word 0 is the "cpuN" label, so the counters start at index 1.
    auto const words = utils::split_whitespace(line);
    CpuTimes t;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
      // Stays 0 when the word is not a number, so a bad field adds nothing to either sum.
      std::uint64_t v = 0;
      std::from_chars(words[i].data(), words[i].data() + words[i].size(), v);
      t.total += v;
      // Fields 4 and 5, idle and iowait, both count as not busy. For "cpu0 100 0 50 800 50 0 0 0"
      // the total is 1000 and the idle part 850.
      if (i == 4 || i == 5) t.idle += v;
    }
    out.push_back(t);
  }
  return out;
}

// Averages the busy share of each processor, pairing the two readings by position up to the
// shorter list. With total and idle growing by 20 and 15 on one processor, and by 20 and 5 on
// another, the shares are 25 and 75 and the result is 50.
float mean_cpu_load(std::vector<CpuTimes> const& before, std::vector<CpuTimes> const& after) {
  std::size_t const n = std::min(before.size(), after.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The counters are unsigned, so a value that went backwards would wrap to a huge difference;
    // it is treated as no change instead.
    std::uint64_t const total = after[i].total >= before[i].total ? after[i].total - before[i].total : 0;
    std::uint64_t const idle = after[i].idle >= before[i].idle ? after[i].idle - before[i].idle : 0;
    // Avoids a division by zero. The processor still counts in n, so it enters the mean as 0
    // percent.
    if (total == 0) continue;
    double const busy = 100.0 * (1.0 - static_cast<double>(std::min(idle, total)) / static_cast<double>(total));
    sum += busy;
  }
  // With no processors the divisor becomes 1, which gives 0 instead of NaN.
  return static_cast<float>(sum / static_cast<double>(n == 0 ? 1 : n));
}

// --- Linux sources -------------------------------------------------------------------------------

namespace {

// An unreadable file becomes empty text, which the parsers treat like a file without the wanted
// key.
std::string read_text(fs::path const& p) {
  auto t = utils::read_file(p);
  return t ? std::move(*t) : std::string();
}

std::uint64_t core_count(fs::path const& root) {
  // Distinct (package, core) pairs of the CPU topology.
  std::set<std::pair<std::string, std::string>> cores;
  // With the error code passed in, a missing folder or a failed step ends the loop instead of
  // throwing.
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys/devices/system/cpu", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string const name = it->path().filename().string();
    // Accepts "cpu0" or "cpu12" and rejects siblings such as "cpufreq". The length test is needed
    // because a bare "cpu" has no characters left to check and would pass the digit test.
    if (name.size() < 4 || !name.starts_with("cpu") || !std::all_of(name.begin() + 3, name.end(), ::isdigit)) continue;
    fs::path const topo = it->path() / "topology";
    auto package = utils::read_file(topo / "physical_package_id");
    auto core = utils::read_file(topo / "core_id");
    if (!package || !core) continue;
    // Hardware threads of one core share both ids and collapse into one entry, so eight logical
    // processors with two threads per core count as four.
    cores.emplace(std::string(utils::trim_whitespace(*package)), std::string(utils::trim_whitespace(*core)));
  }
  if (!cores.empty()) return cores.size();
  // Without sysfs topology: the (physical id, core id) pairs of /proc/cpuinfo.
  std::string const info = read_text(root / "proc/cpuinfo");
  // The package id is remembered from line to line, because cpuinfo lists "physical id" ahead of
  // "core id" within a processor's block. The pair is stored when the core id arrives. If no line
  // has one, the count is 0.
  std::string physical, core;
  std::size_t start = 0;
  while (start < info.size()) {
    auto const lf = info.find('\n', start);
    std::string_view line =
        std::string_view(info).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? info.size() : lf + 1;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view const key = utils::trim_whitespace(line.substr(0, colon));
    std::string const value(utils::trim_whitespace(line.substr(colon + 1)));
    if (key == "physical id") physical = value;
    if (key == "core id") {
      core = value;
      cores.emplace(physical, core);
    }
  }
  return cores.size();
}

}  // namespace

std::string amd_usage_key(GpuInfo const& gpu) {
  if (gpu.vulkan_info) {
    char key[32];
    // The key must be spelled exactly as in the map from the amd_usage source, including lower
    // case and padding to four digits: device 0x67 gives "pci:0x0067". The longest result, with
    // eight digits, fits the buffer easily.
    std::snprintf(key, sizeof key, "pci:0x%04x", gpu.vulkan_info->device_id);
    return key;
  }
  return gpu.name;
}

// Only assembles callbacks; no GPU library or cpuid query runs until a callback is called.
HardwareSources system_sources() {
  HardwareSources s;
  s.root = "/";
  s.nvidia_gpus = [] {
    std::vector<GpuInfo> out;
    shared_nvml().with_api([&out](NvmlApi const* api) { out = nvidia_gpu_infos(api); });
    return out;
  };
  s.vulkan_gpus = [] { return enumerate_vulkan_gpus(); };
  s.nvidia_usage = [](std::uint32_t index, std::string const& uuid) {
    // Created on the first call and then shared by every copy of this callback for the rest of the
    // process.
    static NvidiaUsage usage(shared_nvml());
    return usage.memory_usage(index, uuid);
  };
  // The path is fixed here and does not follow s.root, so pointing root at another folder also
  // calls for replacing this callback.
  s.amd_usage = [] { return amd_vram_usage_by_adapter("/"); };
  s.cpu_extensions = [] { return extensions_from_cpuid(read_cpuid_words()); };
  s.machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
  };
  s.kernel = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.sysname) + " " + u.release;
  };
  return s;
}

HardwareReport::HardwareReport(HardwareSources sources) : m_sources(std::move(sources)) {}

// Builds a complete report without touching m_cached or its lock, which lets collect_system_info
// call it unlocked. Each callback may be empty, in which case its part gets an empty or fallback
// value.
SystemInfo HardwareReport::collect_fresh() {
  SystemInfo info;
  fs::path const& root = m_sources.root;
  std::string const meminfo = read_text(root / "proc/meminfo");
  // The file counts in KiB and the report in MiB: 16316412 KiB becomes 15933.
  info.total_memory = meminfo_kib(meminfo, "MemTotal").value_or(0) / 1024;
  auto const nvml = m_sources.nvidia_gpus ? m_sources.nvidia_gpus() : std::vector<GpuInfo>{};
  auto const vulkan = m_sources.vulkan_gpus ? m_sources.vulkan_gpus() : std::vector<GpuInfo>{};
  info.gpus = merge_gpu_lists(nvml, vulkan);
  info.os_type = "linux";
  if (auto pretty = os_release_pretty_name(read_text(root / "etc/os-release"))) {
    info.os_name = std::move(*pretty);
  } else if (auto kernel = m_sources.kernel ? m_sources.kernel() : std::nullopt) {
    info.os_name = std::move(*kernel);
  } else {
    info.os_name = "Unknown";
  }
  info.cpu.name = cpu_name_from_cpuinfo(read_text(root / "proc/cpuinfo"));
  info.cpu.core_count = core_count(root);
  info.cpu.arch = linux_arch_name(m_sources.machine ? m_sources.machine() : std::string());
  info.cpu.extensions = m_sources.cpu_extensions ? m_sources.cpu_extensions() : std::vector<std::string>{};
  return info;
}

SystemInfo HardwareReport::collect_system_info() {
  {
    // The shared lock must end with this block. A shared_mutex cannot be upgraded, so taking the
    // unique lock below while still holding the shared one would deadlock. The result is returned
    // by value, so callers keep no reference into the cache.
    std::shared_lock const read(m_mutex);
    if (m_cached) return *m_cached;
  }
  SystemInfo info = collect_fresh();
  std::unique_lock const write(m_mutex);
  m_cached = info;
  return info;
}

// Only drops the cached report; the cost of collecting falls on the next caller that needs it.
void HardwareReport::refresh_system_info() {
  std::unique_lock const write(m_mutex);
  m_cached.reset();
}

// Blocks the calling thread for at least sample_interval, because processor load exists only as
// the difference between two readings. No lock is held during the sleep.
SystemUsage HardwareReport::collect_system_usage() {
  fs::path const& root = m_sources.root;
  auto const before = parse_proc_stat_cpus(read_text(root / "proc/stat"));
  std::string const meminfo = read_text(root / "proc/meminfo");
  std::this_thread::sleep_for(m_sources.sample_interval);
  auto const after = parse_proc_stat_cpus(read_text(root / "proc/stat"));
  SystemUsage usage;
  usage.cpu = mean_cpu_load(before, after);
  std::uint64_t const total_kib = meminfo_kib(meminfo, "MemTotal").value_or(0);
  // Without a MemAvailable line the total stands in for it, so used memory reads 0 instead of the
  // full total.
  std::uint64_t const available_kib = meminfo_kib(meminfo, "MemAvailable").value_or(total_kib);
  usage.total_memory = total_kib / 1024;
  // The subtraction is done in KiB and rounded once: 16316412 minus 8316412 is 8000000 KiB, or
  // 7812 MiB. The comparison keeps the unsigned difference from wrapping.
  usage.used_memory = (total_kib >= available_kib ? total_kib - available_kib : 0) / 1024;

  // The GPU list comes from the cache, so a change in the GPUs shows up here only after
  // refresh_system_info.
  SystemInfo const info = collect_system_info();
  std::optional<std::map<std::string, std::uint64_t>> amd;
  // Each GPU adds exactly one entry, in report order. An NVIDIA GPU known only through Vulkan has
  // no nvidia_info, and so no index to query, and ends in the zero branch.
  for (GpuInfo const& g : info.gpus) {
    if (g.vendor.kind == GpuVendor::Kind::Nvidia && g.nvidia_info && m_sources.nvidia_usage) {
      usage.gpus.push_back(m_sources.nvidia_usage(g.nvidia_info->index, g.uuid));
    } else if (g.vendor.kind == GpuVendor::Kind::Amd) {
      // Asked afresh for every AMD GPU of the sample.
      amd = m_sources.amd_usage ? m_sources.amd_usage() : std::map<std::string, std::uint64_t>{};
      auto const it = amd->find(amd_usage_key(g));
      // The source supplies only the used amount, so the total is taken from the report. An
      // adapter without a matching key gets a zero entry.
      usage.gpus.push_back(it != amd->end() ? GpuUsage{g.uuid, it->second, g.total_memory} : zero_gpu_usage(g.uuid));
    } else {
      usage.gpus.push_back(zero_gpu_usage(g.uuid));
    }
  }
  return usage;
}

// The static is built on first use, and the language makes that initialization thread-safe.
// Building it collects nothing yet.
HardwareReport& shared_report() {
  static HardwareReport report(system_sources());
  return report;
}

// These three act on the same shared report, so a refresh by one caller makes the next collection
// fresh for all of them.
SystemInfo collect_system_info() { return shared_report().collect_system_info(); }
SystemUsage collect_system_usage() { return shared_report().collect_system_usage(); }
void refresh_system_info() { shared_report().refresh_system_info(); }

}  // namespace qc::hardware

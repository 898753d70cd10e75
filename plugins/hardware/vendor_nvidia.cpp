// NVIDIA GPUs through NVML (libnvidia-ml.so.1), bound at run time.

#include "plugins/hardware/vendor.h"

#include "utils/log.h"

#include <dlfcn.h>

#include <cstring>

namespace qc::hardware {

namespace {

constexpr std::string_view kNvidiaTarget = "plugin_hardware::vendor::nvidia";

// The length is bounded by the buffer, so text that fills it without a terminator is still read
// only to its end.
std::string from_buffer(char const* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// error_string may be null, because load_system_nvml does not insist on that symbol; status 9 then
// reads "NVML error 9".
std::string NvmlApi::error_text(int status) const {
  if (error_string) {
    if (char const* t = error_string(status)) return t;
  }
  return "NVML error " + std::to_string(status);
}

// Binds every entry point before initialising, and closes the library again on each failure after
// it was opened. The returned pointers point into the library, so it has to stay loaded for as
// long as a copy of the NvmlApi is in use.
tl::expected<NvmlApi, std::string> load_system_nvml() {
  // By soname only: the dynamic loader's search path, never the working folder.
  void* lib = ::dlopen(kNvmlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    char const* e = ::dlerror();
    return tl::make_unexpected(std::string(e ? e : "cannot load ") + (e ? "" : kNvmlSoname));
  }
  auto sym = [lib](char const* name) { return ::dlsym(lib, name); };
  auto const init = reinterpret_cast<int (*)()>(sym("nvmlInit_v2"));
  NvmlApi api;
  api.device_count = reinterpret_cast<decltype(api.device_count)>(sym("nvmlDeviceGetCount_v2"));
  api.driver_version = reinterpret_cast<decltype(api.driver_version)>(sym("nvmlSystemGetDriverVersion"));
  api.handle_by_index = reinterpret_cast<decltype(api.handle_by_index)>(sym("nvmlDeviceGetHandleByIndex_v2"));
  api.memory_info = reinterpret_cast<decltype(api.memory_info)>(sym("nvmlDeviceGetMemoryInfo"));
  api.compute_capability =
      reinterpret_cast<decltype(api.compute_capability)>(sym("nvmlDeviceGetCudaComputeCapability"));
  api.uuid = reinterpret_cast<decltype(api.uuid)>(sym("nvmlDeviceGetUUID"));
  api.name = reinterpret_cast<decltype(api.name)>(sym("nvmlDeviceGetName"));
  api.error_string = reinterpret_cast<decltype(api.error_string)>(sym("nvmlErrorString"));
  // nvmlErrorString is left out of this test because error_text has a fallback for it.
  if (!init || !api.device_count || !api.driver_version || !api.handle_by_index || !api.memory_info ||
      !api.compute_capability || !api.uuid || !api.name) {
    ::dlclose(lib);
    return tl::make_unexpected(std::string("an NVML entry point is missing"));
  }
  if (int const rc = init(); rc != 0) {
    // The text is copied before dlclose: both the function that produces it and the string it
    // returns belong to the library.
    std::string const text = api.error_text(rc);
    ::dlclose(lib);
    return tl::make_unexpected(text);
  }
  // NVML stays loaded and initialised until the process ends.
  return api;
}

// Settled states are served under the shared lock, so callers can query side by side; the first
// use takes the exclusive lock and loads. In both cases fn runs with the lock held, so it must not
// call with_api on the same object again.
void NvmlState::with_api(std::function<void(NvmlApi const*)> const& fn) {
  {
    std::shared_lock const read(m_mutex);
    if (m_state == State::Ready) return fn(&m_api);
    if (m_state == State::Unavailable) return fn(nullptr);
  }
  std::unique_lock const write(m_mutex);
  // Another caller may have finished the initialisation meanwhile.
  if (m_state == State::Uninitialised) {
    // An empty loader counts as a failed load, which spares calling an empty std::function.
    auto loaded = m_loader ? m_loader() : tl::expected<NvmlApi, std::string>(tl::unexpect, "no NVML loader");
    if (!loaded) {
      QC_LOG_WARN(kNvidiaTarget, "Unable to initialize NVML: {}", loaded.error());
      // Final: with no way back to Uninitialised, the loader runs at most once per object and the
      // warning above is not repeated.
      m_state = State::Unavailable;
    } else {
      QC_LOG_DEBUG(kNvidiaTarget, "NVML initialized successfully");
      m_api = *loaded;
      m_state = State::Ready;
    }
  }
  // The caller that did the loading, and those that waited for it, run fn here under the exclusive
  // lock.
  fn(m_state == State::Ready ? &m_api : nullptr);
}

// Construction only stores the loader; the library is opened at the first with_api call.
NvmlState& shared_nvml() {
  static NvmlState state(&load_system_nvml);
  return state;
}

// A failed count or driver query gives an empty list, while a failure on one device skips just
// that device.
std::vector<GpuInfo> nvidia_gpu_infos(NvmlApi const* api) {
  std::vector<GpuInfo> out;
  if (!api) {
    QC_LOG_TRACE(kNvidiaTarget, "NVML not available \u2014 NVIDIA GPUs will not be enumerated");
    return out;
  }
  unsigned int count = 0;
  char driver[80] = {};
  if (int const rc = api->device_count(&count); rc != 0) {
    QC_LOG_WARN(kNvidiaTarget, "Failed to get NVIDIA system info: {}", api->error_text(rc));
    return out;
  }
  if (int const rc = api->driver_version(driver, sizeof driver); rc != 0) {
    QC_LOG_WARN(kNvidiaTarget, "Failed to get NVIDIA system info: {}", api->error_text(rc));
    return out;
  }
  std::string const driver_text = from_buffer(driver, sizeof driver);
  for (unsigned int i = 0; i < count; ++i) {
    NvmlDevice* device = nullptr;
    NvmlMemory memory;
    int major = 0, minor = 0;
    char uuid[96] = {};
    char name[96] = {};
    // Each query runs only if the ones before it succeeded, so rc holds the first failure and a
    // bad handle is never passed on.
    int rc = api->handle_by_index(i, &device);
    if (rc == 0) rc = api->memory_info(device, &memory);
    if (rc == 0) rc = api->compute_capability(device, &major, &minor);
    if (rc == 0) rc = api->uuid(device, uuid, sizeof uuid);
    if (rc == 0) rc = api->name(device, name, sizeof name);
    if (rc != 0) {
      QC_LOG_WARN(kNvidiaTarget, "Failed to get info for NVIDIA GPU {}: {}", i, api->error_text(rc));
      continue;
    }
    std::string uuid_text = from_buffer(uuid, sizeof uuid);
    // NVML writes "GPU-" before the 8-4-4-4-12 digits; without it the text has the same layout as
    // the UUIDs of the Vulkan list.
    if (uuid_text.starts_with("GPU-")) uuid_text.erase(0, 4);
    GpuInfo g;
    g.name = from_buffer(name, sizeof name);
    // Bytes to whole MiB: 8,589,934,592 becomes 8192.
    g.total_memory = memory.total / 1'048'576;
    g.vendor = GpuVendor{GpuVendor::Kind::Nvidia, 0};
    g.uuid = std::move(uuid_text);
    g.driver_version = driver_text;
    // The stored index is NVML's, not the position in the list: if device 0 fails, the first entry
    // carries index 1. The capability pair 8 and 9 becomes "8.9".
    g.nvidia_info = NvidiaInfo{i, std::to_string(major) + "." + std::to_string(minor)};
    out.push_back(std::move(g));
  }
  return out;
}

GpuUsage zero_gpu_usage(std::string const& uuid) { return {uuid, 0, 0}; }

// The lambda may write to these locals by reference because with_api runs it before returning. A
// call that leaves answer empty is a failure, described by error.
GpuUsage NvidiaUsage::memory_usage(std::uint32_t index, std::string const& uuid) {
  std::optional<GpuUsage> answer;
  // Stays as it is when with_api passes null; a failed query overwrites it.
  std::string error = "NVML not available";
  m_nvml.with_api([&](NvmlApi const* api) {
    if (!api) return;
    NvmlDevice* device = nullptr;
    NvmlMemory memory;
    int rc = api->handle_by_index(index, &device);
    if (rc == 0) rc = api->memory_info(device, &memory);
    if (rc != 0) {
      error = api->error_text(rc);
      return;
    }
    answer = GpuUsage{uuid, memory.used / 1'048'576, memory.total / 1'048'576};
  });
  if (answer) return *answer;
  bool first = false;
  {
    std::lock_guard const lock(m_mutex);
    // insert reports true only for an index not seen before, which picks the warning over the
    // trace line. Indexes are not removed after a success, so a later failure of the same GPU is
    // still traced only. The lock is released before logging.
    first = m_failed.insert(index).second;
  }
  if (first)
    QC_LOG_WARN(
        kNvidiaTarget,
        "Failed to get memory usage for NVIDIA GPU {}: {}: (further failures for this GPU are logged at trace level)",
        index, error);
  else
    QC_LOG_TRACE(kNvidiaTarget, "Failed to get memory usage for NVIDIA GPU {}: {}", index, error);
  return zero_gpu_usage(uuid);
}

}  // namespace qc::hardware

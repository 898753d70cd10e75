/*
 * Decides whether a GGUF model fits the machine's memory. The file size, from disk or from a HEAD
 * request, is added to an estimate of the key/value cache worked out from the header's metadata,
 * and the sum is compared with two pools derived from RAM and GPU totals. is_model_supported runs
 * these steps in order and returns the first error as text. Byte counts are unsigned 64-bit values
 * that saturate at either end. The functions keep no state between calls.
 */
#include "plugins/llamacpp-upstream/gguf_commands.h"

#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qc::llamacpp {

namespace {

// Hardware totals arrive in MiB, and multiplying by this brings them to the bytes used for sizes
// and pools.
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sizes from a hostile header can be absurd: the arithmetic saturates instead of wrapping round
// to a small figure that would look like a fit.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // The builtin returns true on overflow, and r then holds the wrapped product, which is dropped
  // in favour of the cap.
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
// Stops at 0, so taking the reserve from a smaller amount leaves nothing rather than a huge
// number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Converting a double that is out of range for the integer type is undefined, so the ends are
// handled first. The negated test also sends NaN to 0, which v <= 0 would let through.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  // This is 2^64, which a double holds exactly. kMax itself is not representable as a double and
  // would round up to the same value.
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

std::string mb(std::uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

// The tests match this exact form, such as Some("q8_0") or None, in the log line.
std::string some_or_none(std::optional<std::string> const& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

std::string_view status_text(ModelSupportStatus s) {
  switch (s) {
    case ModelSupportStatus::Red:
      return "RED";
    case ModelSupportStatus::Yellow:
      return "YELLOW";
    case ModelSupportStatus::Green:
      return "GREEN";
  }
  // Reached only by a value outside the three enumerators, which is reported as not fitting.
  return "RED";
}

// The result is a double because some types take a fractional number of bits, such as 8.5. An
// unknown name is not an error: it counts as 16, the same as no type at all.
double kv_cache_bits_per_element(std::optional<std::string_view> cache_type) {
  if (!cache_type) return 16;
  std::string const t = utils::ascii_lower(utils::trim_whitespace(*cache_type));
  if (t == "f32") return 32;
  if (t == "f16" || t == "bf16") return 16;
  if (t == "q8_0") return 8.5;
  if (t == "q5_1") return 6;
  if (t == "q5_0") return 5.5;
  if (t == "q4_1") return 5;
  if (t == "q4_0" || t == "iq4_nl") return 4.5;
  if (t == "turbo4") return 4;
  if (t == "turbo3") return 3;
  if (t == "turbo2") return 2;
  return 16;
}

// Reads a positive whole number. A value of 0 gives nothing, just like a missing key, so callers
// can go straight to their fallback and may divide by the result.
std::optional<std::uint64_t> valid_number(GgufMetadata const& m, std::string const& key) {
  auto const it = m.metadata.find(key);
  if (it == m.metadata.end()) return std::nullopt;
  std::string const& t = it->second;
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto const [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "1.5" stops at the dot and is refused. A minus sign or a
  // leading space does not parse for an unsigned type, and a number beyond 64 bits sets ec.
  if (ec != std::errc() || p != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

// Cache size is the bits for one key and one value vector, times kv heads and layers, divided by 8
// and multiplied by the context length. Fields are checked in a fixed order, so metadata with
// several gaps reports the first one.
tl::expected<std::uint64_t, std::string> estimate_kv_cache(GgufMetadata const& m, std::optional<std::uint32_t> ctx_size,
                                                           std::optional<std::string> const& cache_type_k,
                                                           std::optional<std::string> const& cache_type_v,
                                                           Scheme const& scheme) {
  std::string const target = scheme.target("gguf::utils");
  QC_LOG_INFO(target, "Received ctx_size parameter: {}, cache types: {}/{}",
              ctx_size ? "Some(" + std::to_string(*ctx_size) + ")" : std::string("None"), some_or_none(cache_type_k),
              some_or_none(cache_type_v));
  auto const arch = m.metadata.find("general.architecture");
  if (arch == m.metadata.end()) return tl::make_unexpected(std::string("Invalid metadata: architecture not found"));
  // The architecture name is the prefix of the keys read below, as in "llama.block_count".
  std::string const a = arch->second;
  auto const layers = valid_number(m, a + ".block_count");
  if (!layers) return tl::make_unexpected(std::string("Invalid metadata: block_count not found or invalid"));
  auto kv_heads = valid_number(m, a + ".attention.head_count_kv");
  if (!kv_heads) kv_heads = valid_number(m, a + ".attention.head_count");
  if (!kv_heads) return tl::make_unexpected(std::string("Invalid metadata: head_count not found or invalid"));

  std::uint64_t key_width = valid_number(m, a + ".attention.key_length").value_or(0);
  std::uint64_t value_width = valid_number(m, a + ".attention.value_length").value_or(0);
  // The two lengths are used only as a pair. If one is missing or 0, both are replaced by the
  // width derived from the embedding length, and the embedding length becomes a required field.
  if (key_width == 0 || value_width == 0) {
    auto const embedding = valid_number(m, a + ".embedding_length");
    if (!embedding) return tl::make_unexpected(std::string("Invalid metadata: embedding_length not found or invalid"));
    // head_count as written (0 included) when it reads as a number, else the kv head count; a
    // head count of 0 would divide by zero, so it falls back to the kv head count too.
    std::uint64_t heads = *kv_heads;
    if (auto const it = m.metadata.find(a + ".attention.head_count"); it != m.metadata.end()) {
      std::uint64_t v = 0;
      auto const [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
      if (ec == std::errc() && p == it->second.data() + it->second.size() && !it->second.empty() && v != 0) heads = v;
    }
    // Integer division rounds down, so 4096 / 32 gives 128 and 100 / 3 gives 33. heads cannot be 0
    // here, because both of its sources exclude it.
    key_width = value_width = *embedding / heads;
    QC_LOG_INFO(target, "Calculated key_len and val_len from embedding_length: {} / {} heads = {} per head", *embedding,
                heads, key_width);
  }
  // Required even when the caller passes a context size, because that size is clamped to it.
  auto const context = valid_number(m, a + ".context_length");
  if (!context) return tl::make_unexpected(std::string("Invalid metadata: context_length not found or invalid"));
  std::uint64_t const ctx = ctx_size ? std::min<std::uint64_t>(*ctx_size, *context) : *context;

  double const bits_k =
      kv_cache_bits_per_element(cache_type_k ? std::optional<std::string_view>(*cache_type_k) : std::nullopt);
  double const bits_v =
      kv_cache_bits_per_element(cache_type_v ? std::optional<std::string_view>(*cache_type_v) : std::nullopt);
  std::uint64_t const heads_layers = sat_mul(*kv_heads, *layers);
  // Worked in floating point because the bits may be fractional. With 16-bit types, width 128, 8
  // kv heads and 32 layers this is 4096 * 256 = 1048576 bits, or 131072 bytes a token.
  double const bits = (bits_k * static_cast<double>(key_width) + bits_v * static_cast<double>(value_width)) *
                      static_cast<double>(heads_layers);
  // A partial byte is rounded up, so the estimate does not fall short.
  std::uint64_t const bytes_per_token = to_u64(std::ceil(bits / 8.0));
  std::uint64_t const full = sat_mul(ctx, bytes_per_token);
  // With a sliding window the result is the midpoint between a full cache and one of window
  // length: context 4096 and window 1024 cost as much as 2560 tokens. The window is not capped by
  // the context, so a longer one raises the estimate.
  if (auto const window = valid_number(m, a + ".attention.sliding_window")) {
    std::uint64_t const sliding = sat_mul(*window, bytes_per_token);
    std::uint64_t const estimate = sat_add(full, sliding) / 2;
    QC_LOG_INFO(target,
                "KV estimates -> sliding: {} bytes (~{} MB), full: {} bytes (~{} MB), middle: {} bytes (~{} MB)",
                sliding, mb(sliding), full, mb(full), estimate, mb(estimate));
    return estimate;
  }
  QC_LOG_INFO(target, "KV estimate (no SWA detected) -> full: {} bytes (~{} MB)", full, mb(full));
  return full;
}

MemoryPools memory_pools(hardware::SystemInfo const& info) {
  MemoryPools p;
  p.ram = sat_mul(info.total_memory, kMiB);
  // With no GPU listed, both pools are RAM less the reserve. As they are equal, decide_fit cannot
  // return Yellow.
  if (info.gpus.empty()) {
    p.usable_vram = p.usable_total = sat_sub(p.ram, kMemoryReserveBytes);
    return p;
  }
  std::uint64_t all = 0, discrete = 0;
  for (auto const& g : info.gpus) {
    std::uint64_t const bytes = sat_mul(g.total_memory, kMiB);
    all = sat_add(all, bytes);
    // A GPU without Vulkan information counts as discrete. An integrated one is left out of the
    // discrete sum, since its memory is part of the RAM already counted.
    bool const integrated = g.vulkan_info && g.vulkan_info->device_type == "IntegratedGpu";
    if (!integrated) discrete = sat_add(discrete, bytes);
  }
  p.usable_vram = sat_sub(all, kMemoryReserveBytes);
  // The reserve comes off each part separately, and each stops at 0. A 1 GiB discrete GPU
  // therefore adds nothing, but does not reduce the RAM share either.
  p.usable_total = sat_add(sat_sub(p.ram, kMemoryReserveBytes), sat_sub(discrete, kMemoryReserveBytes));
  return p;
}

// The total must be tested first. With an integrated GPU, usable_vram can exceed usable_total, and
// a requirement between the two has to be Red, not Green.
ModelSupportStatus decide_fit(std::uint64_t required, MemoryPools const& pools) {
  if (required > pools.usable_total) return ModelSupportStatus::Red;
  if (required <= pools.usable_vram) return ModelSupportStatus::Green;
  return ModelSupportStatus::Yellow;
}

tl::expected<std::uint64_t, std::string> model_size(std::string const& path, RemoteReadOptions const& remote) {
  if (path.starts_with("https://")) {
    if (!remote.engine) return tl::make_unexpected(std::string("Failed to fetch HEAD request: no HTTP engine"));
    http::ClientOptions options;
    options.timeouts.connect = remote.connect_timeout;
    options.timeouts.idle = remote.idle_timeout;
    auto client = http::Client::create(*remote.engine, options);
    if (!client) return tl::make_unexpected("Failed to fetch HEAD request: " + client.error().message);
    auto response = client->perform({.method = http::Method::Head, .url = path});
    if (!response) return tl::make_unexpected("Failed to fetch HEAD request: " + response.error().message);
    auto const value = response->header("content-length");
    // A response without the header is not an error: the size counts as 0, and the requirement is
    // then the cache alone.
    if (!value) return 0;
    for (char c : *value)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        return tl::make_unexpected(std::string("Invalid content-length header: failed to convert header to a str"));
    std::uint64_t size = 0;
    auto const [p, ec] = std::from_chars(value->data(), value->data() + value->size(), size);
    // The whole header value must be digits that fit 64 bits, so an empty value or one with
    // trailing text is an error, not a partial number.
    if (value->empty() || ec != std::errc() || p != value->data() + value->size())
      return tl::make_unexpected(std::string("Failed to parse content-length: invalid digit found in string"));
    return size;
  }
  struct stat st {};
  // The error is read straight after the failed call, before another system call can replace it.
  if (::stat(path.c_str(), &st) != 0)
    return tl::make_unexpected("Failed to get file metadata: " + utils::last_os_error().message);
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<ModelSupportStatus, std::string> is_model_supported(std::string const& path,
                                                                 std::optional<std::uint32_t> ctx_size,
                                                                 std::optional<std::string> const& cache_type_k,
                                                                 std::optional<std::string> const& cache_type_v,
                                                                 FitContext const& context, Scheme const& scheme) {
  std::string const target = scheme.target("gguf::commands");
  // The size comes first, so a path that cannot be sized fails before the hardware is queried or
  // the header read.
  auto size = model_size(path, context.remote);
  if (!size) return tl::make_unexpected(size.error());
  // Taken once, so the pools and the GPU list in the log describe the same reading.
  hardware::SystemInfo const info = context.system_info();
  QC_LOG_INFO(target, "modelSize: {}", *size);
  auto header = read_gguf_header(path, context.remote);
  if (!header) return tl::make_unexpected(header.error());
  if (ctx_size) QC_LOG_INFO(target, "Using ctx_size: {}", *ctx_size);
  auto cache = estimate_kv_cache(*header, ctx_size, cache_type_k, cache_type_v, scheme);
  if (!cache) return tl::make_unexpected(cache.error());
  // Saturating, so a cache estimate at the cap stays there instead of wrapping to a small sum.
  std::uint64_t const required = sat_add(*size, *cache);
  QC_LOG_INFO(target, "isModelSupported: Total memory requirement: {} for {}; Got kvCacheSize: {} from BE", required,
              path, *cache);
  MemoryPools const pools = memory_pools(info);
  std::string gpus;
  if (info.gpus.empty()) {
    gpus = "none enumerated (unified memory)";
  } else {
    for (auto const& g : info.gpus) {
      if (!gpus.empty()) gpus += ", ";
      // The same test as in memory_pools. Keep the two alike, or the log will describe a GPU
      // differently from how it was counted.
      bool const integrated = g.vulkan_info && g.vulkan_info->device_type == "IntegratedGpu";
      gpus += fmt::format("{} bytes ({})", sat_mul(g.total_memory, kMiB),
                          integrated ? "integrated, shares system RAM" : "discrete");
    }
  }
  QC_LOG_INFO(target, "System RAM: {} bytes; GPUs: {}", pools.ram, gpus);
  QC_LOG_INFO(target, "Usable total memory: {} bytes", pools.usable_total);
  QC_LOG_INFO(target, "Usable VRAM: {} bytes", pools.usable_vram);
  QC_LOG_INFO(target, "Required: {} bytes", required);
  return decide_fit(required, pools);
}

}  // namespace qc::llamacpp

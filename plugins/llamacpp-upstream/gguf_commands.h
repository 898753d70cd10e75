#pragma once

// The model-fit estimate: whether a model and the key-value cache llama.cpp allocates for it
// fit the machine's GPU memory ("GREEN"), only with system memory ("YELLOW"), or not at all
// ("RED").

#include "plugins/hardware/hardware.h"
#include "plugins/llamacpp-upstream/backend.h"
#include "plugins/llamacpp-upstream/gguf_utils.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::llamacpp {

// Subtracted from each memory pool before comparing (never below 0).
inline constexpr std::uint64_t kMemoryReserveBytes = 2'288'490'189;

enum class ModelSupportStatus { Red, Yellow, Green };
[[nodiscard]] std::string_view status_text(ModelSupportStatus s);  // "RED", "YELLOW", "GREEN"

// Bits one cached element takes for a llama.cpp cache type (16 when absent or unknown).
[[nodiscard]] double kv_cache_bits_per_element(std::optional<std::string_view> cache_type);

// A metadata value read as a non-zero unsigned 64-bit decimal number.
[[nodiscard]] std::optional<std::uint64_t> valid_number(GgufMetadata const& m, std::string const& key);

// The key-value cache estimate in bytes, or one of the "Invalid metadata: …" texts.
[[nodiscard]] tl::expected<std::uint64_t, std::string> estimate_kv_cache(GgufMetadata const& metadata,
                                                                         std::optional<std::uint32_t> ctx_size,
                                                                         std::optional<std::string> const& cache_type_k,
                                                                         std::optional<std::string> const& cache_type_v,
                                                                         Scheme const& scheme);

struct MemoryPools {
  std::uint64_t ram = 0;
  std::uint64_t usable_vram = 0;
  std::uint64_t usable_total = 0;
};
[[nodiscard]] MemoryPools memory_pools(hardware::SystemInfo const& info);
[[nodiscard]] ModelSupportStatus decide_fit(std::uint64_t required, MemoryPools const& pools);

struct FitContext {
  RemoteReadOptions remote;  // engine for HEAD and range requests
  std::function<hardware::SystemInfo()> system_info = [] { return hardware::collect_system_info(); };
};

// The model's size in bytes: HEAD content-length for "https://" addresses (0 without one), else
// the file's length.
[[nodiscard]] tl::expected<std::uint64_t, std::string> model_size(std::string const& path,
                                                                  RemoteReadOptions const& remote);

[[nodiscard]] tl::expected<ModelSupportStatus, std::string> is_model_supported(
    std::string const& path, std::optional<std::uint32_t> ctx_size, std::optional<std::string> const& cache_type_k,
    std::optional<std::string> const& cache_type_v, FitContext const& context, Scheme const& scheme);

}  // namespace qc::llamacpp

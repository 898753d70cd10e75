/*
 * Checks the memory estimate and the fit decision: bits per cache element, the size of the
 * key/value cache, its error messages and log lines, and the split of RAM and GPU memory into
 * pools. The cache tests start from the small metadata map that llama() builds, change a key or
 * two and compare exact byte counts. The pool tests build hardware records by hand and probe the
 * limits one byte to either side. Tests that count log lines clear the shared capture before they
 * call the estimate.
 */
#include "plugins/llamacpp-upstream/gguf_commands.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"

#include <gtest/gtest.h>

namespace qc::llamacpp {
namespace {

using testing::LogCapture;
// The log tests expect the target prefix that this scheme produces, so changing the scheme changes
// the text they look for.
Scheme const& Upstream = upstream_scheme();

// A complete, valid model: 32 layers, 8 kv heads and a width of 4096 / 32 = 128. Entries in extra
// replace a base key or add a new one, so a test states only what differs.
GgufMetadata llama(std::map<std::string, std::string> extra = {}) {
  GgufMetadata m;
  m.metadata = {{"general.architecture", "llama"},    {"llama.block_count", "32"},
                {"llama.attention.head_count", "32"}, {"llama.attention.head_count_kv", "8"},
                {"llama.embedding_length", "4096"},   {"llama.context_length", "8192"}};
  for (auto& [k, v] : extra) m.metadata[k] = v;
  return m;
}

// Covers the names with padding and upper case as well as the fallback: an absent, empty or
// unknown type counts as 16 bits. Exact comparison of doubles is sound here, since values such as
// 8.5 and 4.5 have exact binary forms.
TEST(ModelFitTest, BitsPerElement) {
  struct Case {
    std::optional<std::string_view> type;
    double bits;
  };
  for (Case const& c : std::vector<Case>{{std::nullopt, 16},
                                         {"f32", 32},
                                         {"f16", 16},
                                         {"bf16", 16},
                                         {"q8_0", 8.5},
                                         {"Q8_0 ", 8.5},
                                         {" q5_1", 6},
                                         {"q5_0", 5.5},
                                         {"q4_1", 5},
                                         {"q4_0", 4.5},
                                         {"IQ4_NL", 4.5},
                                         {"turbo4", 4},
                                         {"turbo3", 3},
                                         {"turbo2", 2},
                                         {"q2_k", 16},
                                         {"", 16}}) {
    SCOPED_TRACE(c.type ? std::string(*c.type) : "none");
    EXPECT_EQ(kv_cache_bits_per_element(c.type), c.bits);
  }
}

TEST(ModelFitTest, CacheEstimate) {
  // 32 layers x 8 kv heads, widths 4096/32 = 128: (16*128 + 16*128) * 256 / 8 = 131072 bytes a token.
  constexpr std::uint64_t per_token = 131072;
  // An absent ctx means the model's own context length. Most cases set it to 1, so the expected
  // figure is the cost of a single token.
  struct Case {
    std::string name;
    GgufMetadata metadata;
    std::optional<std::uint32_t> ctx;
    std::optional<std::string> k, v;
    std::uint64_t bytes;
  };
  // Some figures traced: q8_0 keys with q4_0 values give (1088 + 576) * 256 / 8 = 53248 bytes. A
  // kv count of 0 is treated as missing, so 32 heads replace 8 and the cost is four times as high.
  // A head count of 0 falls back to the 8 kv heads, so the width becomes 4096 / 8 = 512. A window
  // of 9000 with a context of 1000 averages to 5000 tokens.
  for (Case const& c : std::vector<Case>{
           {"context from the model", llama(), std::nullopt, {}, {}, 8192 * per_token},
           {"ctx below the model's", llama(), 4096, {}, {}, 4096 * per_token},
           {"ctx above is clamped", llama(), 100000, {}, {}, 8192 * per_token},
           {"ctx 0 gives 0", llama(), 0, {}, {}, 0},
           {"q8_0 keys, q4_0 values", llama(), 1, std::string("q8_0"), std::string("q4_0"),
            static_cast<std::uint64_t>((8.5 * 128 + 4.5 * 128) * 256 / 8)},
           {"key and value lengths given",
            llama({{"llama.attention.key_length", "64"}, {"llama.attention.value_length", "32"}}),
            1,
            {},
            {},
            (16 * 64 + 16 * 32) * 256 / 8},
           {"key length without value length: both from embedding",
            llama({{"llama.attention.key_length", "64"}}),
            1,
            {},
            {},
            per_token},
           {"no kv count: head count", llama({{"llama.attention.head_count_kv", "0"}}), 1, {}, {}, per_token * 4},
           {"sliding window averages",
            llama({{"llama.attention.sliding_window", "1024"}}),
            4096,
            {},
            {},
            (4096 * per_token + 1024 * per_token) / 2},
           {"window above ctx is not capped",
            llama({{"llama.attention.sliding_window", "9000"}}),
            1000,
            {},
            {},
            (1000 * per_token + 9000 * per_token) / 2},
           {"window 0 is none", llama({{"llama.attention.sliding_window", "0"}}), 10, {}, {}, 10 * per_token},
           {"whole float parses",
            llama({{"llama.context_length", "8192"}, {"llama.block_count", "32"}}),
            std::nullopt,
            {},
            {},
            8192 * per_token},
           {"head count 0 with missing widths falls back to kv heads",
            llama({{"llama.attention.head_count", "0"}}),
            1,
            {},
            {},
            (16 * 512 + 16 * 512) * 256 / 8},
       }) {
    SCOPED_TRACE(c.name);
    auto r = estimate_kv_cache(c.metadata, c.ctx, c.k, c.v, Upstream);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.bytes);
  }
}

// Apart from the empty map, each case spoils one requirement and leaves the rest valid, so the
// message shows which check stopped the estimate.
TEST(ModelFitTest, CacheEstimateErrorsInOrder) {
  struct Case {
    std::string name;
    GgufMetadata metadata;
    std::string error;
  };
  auto without = [](std::string key) {
    GgufMetadata m = llama();
    m.metadata.erase(key);
    return m;
  };
  // Both counts have to go, because either one alone is enough to supply the kv head count.
  GgufMetadata no_heads = llama();
  no_heads.metadata.erase("llama.attention.head_count");
  no_heads.metadata.erase("llama.attention.head_count_kv");
  // "-1", "1.5" and "[1, 2]" must be refused as a whole. Reading just the leading digits would
  // turn "1.5" into 1 layer.
  for (Case const& c : std::vector<Case>{
           {"architecture", GgufMetadata{}, "Invalid metadata: architecture not found"},
           {"block_count", without("llama.block_count"), "Invalid metadata: block_count not found or invalid"},
           {"negative block_count", llama({{"llama.block_count", "-1"}}),
            "Invalid metadata: block_count not found or invalid"},
           {"fraction block_count", llama({{"llama.block_count", "1.5"}}),
            "Invalid metadata: block_count not found or invalid"},
           {"array block_count", llama({{"llama.block_count", "[1, 2]"}}),
            "Invalid metadata: block_count not found or invalid"},
           {"heads", no_heads, "Invalid metadata: head_count not found or invalid"},
           {"embedding", without("llama.embedding_length"), "Invalid metadata: embedding_length not found or invalid"},
           {"context", without("llama.context_length"), "Invalid metadata: context_length not found or invalid"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_kv_cache(c.metadata, std::nullopt, {}, {}, Upstream).error(), c.error);
  }
}

// Both values are 2^64 - 1, the largest that still parses. Their product saturates, the byte count
// per token is then beyond 64 bits and is capped, and multiplying by the context keeps it at the
// cap. Wrapping could instead give a small figure that seems to fit.
TEST(ModelFitTest, HugeMetadataSaturatesInsteadOfWrapping) {
  auto m =
      llama({{"llama.block_count", "18446744073709551615"}, {"llama.attention.head_count_kv", "18446744073709551615"}});
  auto r = estimate_kv_cache(m, std::nullopt, {}, {}, Upstream);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, UINT64_MAX);
  hardware::SystemInfo big;
  // The unit is MiB, so this is 2^20 MiB, or 1 TiB of RAM.
  big.total_memory = 1 << 20;
  EXPECT_EQ(decide_fit(*r, memory_pools(big)), ModelSupportStatus::Red);
}

// The estimate logs three lines on this path: the parameters received, the derived width and the
// result. The last check counts them by target, so an added log line there needs a new count here.
TEST(ModelFitTest, CacheEstimateLogs) {
  LogCapture::get().clear();
  (void)estimate_kv_cache(llama(), 4096, std::string("q8_0"), std::nullopt, Upstream);
  EXPECT_EQ(LogCapture::get().count("Received ctx_size parameter: Some(4096), cache types: Some(\"q8_0\")/None"), 1u);
  EXPECT_EQ(
      LogCapture::get().count("Calculated key_len and val_len from embedding_length: 4096 / 32 heads = 128 per head"),
      1u);
  EXPECT_EQ(LogCapture::get().count("KV estimate (no SWA detected) -> full:"), 1u);
  EXPECT_EQ(LogCapture::get().count("[plugin_llamacpp_upstream::gguf::utils][INFO]"), 3u);
}

// MB figures carry two decimals, never an exponent ("~1e+03 MB").
TEST(ModelFitTest, CacheEstimateLogsMegabytesWithTwoDecimals) {
  LogCapture::get().clear();
  // 10240 tokens at 131072 bytes each.
  auto const r = estimate_kv_cache(llama({{"llama.context_length", "10240"}}), std::nullopt, {}, {}, Upstream);
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, 1'342'177'280u);  // 1280 MiB: four digits before the point
  EXPECT_EQ(LogCapture::get().count("full: 1342177280 bytes (~1280.00 MB)"), 1u)
      << (LogCapture::get().lines().empty() ? std::string() : LogCapture::get().lines().back());
}

// Memory is given in MiB. Without a device type the record has no Vulkan information at all, which
// memory_pools counts as discrete.
hardware::GpuInfo gpu(std::uint64_t mib, std::optional<std::string> device_type) {
  hardware::GpuInfo g;
  g.total_memory = mib;
  if (device_type) g.vulkan_info = hardware::VulkanInfo{0, *device_type, "1.3.0", 0};
  return g;
}

TEST(ModelFitTest, MemoryPoolsAndDecision) {
  constexpr std::uint64_t GiB = 1ull << 30;
  hardware::SystemInfo none;
  // 16384 MiB is 17,179,869,184 bytes. The expected 14,891,378,995 is that less the reserve, which
  // therefore comes to 2,288,490,189 bytes.
  none.total_memory = 16384;
  auto const p = memory_pools(none);
  EXPECT_EQ(p.usable_vram, 14'891'378'995u);
  EXPECT_EQ(p.usable_total, 14'891'378'995u);
  // Never YELLOW without a GPU.
  for (std::uint64_t req : {0ull, 14'891'378'995ull, 14'891'378'996ull})
    EXPECT_NE(decide_fit(req, p), ModelSupportStatus::Yellow);

  // 1 GiB is less than the reserve, so the pools stop at 0 instead of wrapping. A requirement of 0
  // still fits, and a single byte does not.
  hardware::SystemInfo small;
  small.total_memory = 1024;
  EXPECT_EQ(memory_pools(small).usable_total, 0u);
  EXPECT_EQ(decide_fit(0, memory_pools(small)), ModelSupportStatus::Green);
  EXPECT_EQ(decide_fit(1, memory_pools(small)), ModelSupportStatus::Red);

  // 32 GiB RAM, one 8 GiB discrete GPU and no Vulkan information on another 8 GiB one (discrete too).
  hardware::SystemInfo two;
  two.total_memory = 32768;
  two.gpus = {gpu(8192, "DiscreteGpu"), gpu(8192, std::nullopt)};
  auto const q = memory_pools(two);
  EXPECT_EQ(q.usable_vram, 16 * GiB - kMemoryReserveBytes);
  // The reserve is taken twice, once from RAM and once from the GPUs.
  EXPECT_EQ(q.usable_total, (32 * GiB - kMemoryReserveBytes) + (16 * GiB - kMemoryReserveBytes));
  EXPECT_EQ(decide_fit(q.usable_vram, q), ModelSupportStatus::Green);
  EXPECT_EQ(decide_fit(q.usable_vram + 1, q), ModelSupportStatus::Yellow);
  // The limits are inclusive: a requirement equal to a pool still belongs to it.
  EXPECT_EQ(decide_fit(q.usable_total, q), ModelSupportStatus::Yellow);
  EXPECT_EQ(decide_fit(q.usable_total + 1, q), ModelSupportStatus::Red);

  // An integrated GPU counts for VRAM but not for the total: RED wins where VRAM > total.
  hardware::SystemInfo igpu;
  igpu.total_memory = 4096;
  igpu.gpus = {gpu(16384, "IntegratedGpu")};
  auto const r = memory_pools(igpu);
  EXPECT_GT(r.usable_vram, r.usable_total);
  // The total is 4 GiB less the reserve, or 2,006,477,107 bytes. One byte more would still be
  // within VRAM, so this fails if decide_fit tests VRAM first.
  EXPECT_EQ(decide_fit(r.usable_total + 1, r), ModelSupportStatus::Red);

  // A GPU reporting no memory at all: no division, pools of 0 beyond RAM.
  hardware::SystemInfo zero;
  zero.total_memory = 0;
  zero.gpus = {gpu(0, "DiscreteGpu")};
  auto const z = memory_pools(zero);
  EXPECT_EQ(z.usable_vram, 0u);
  EXPECT_EQ(z.usable_total, 0u);
  EXPECT_EQ(decide_fit(0, z), ModelSupportStatus::Green);
}

}  // namespace
}  // namespace qc::llamacpp

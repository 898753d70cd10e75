#pragma once

// The GGUF metadata reader shared by both llama.cpp plugins: the header and every metadata
// value of a local or remote (HTTP range requests) GGUF file, each value turned into text.
// Tensor infos and tensor data are never read.
//
// Format: https://github.com/ggml-org/ggml/blob/master/docs/gguf.md
//
// Outside input is treated as hostile: every count and length is checked against what is left
// of the data before anything is allocated or skipped, array nesting is bounded, and no read or
// skip passes the end of the data.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qc::http {
class Engine;
}

namespace qc::llamacpp {

inline constexpr std::uint32_t kGgufMagic = 0x46554747;
inline constexpr std::uint64_t kMaxGgufStringLength = 1'048'576;
inline constexpr std::uint64_t kMaxGgufArrayLength = 1'000'000;
inline constexpr std::uint64_t kMaxRenderedArrayLength = 24;
// Arrays inside arrays deeper than this are refused (the format itself sets no bound).
inline constexpr std::size_t kMaxGgufArrayDepth = 64;
// The metadata of one file together, counted as the text of its keys and values plus
// kGgufEntryBytes for each entry read (what holding it costs): far above real models (their
// vocabularies are skipped arrays), far below what a header of millions of tiny keys would take.
inline constexpr std::uint64_t kMaxGgufMetadataBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kGgufEntryBytes = 64;
// The least an entry takes in the file: a key length, a type code and one byte of value.
inline constexpr std::uint64_t kMinGgufEntrySize = 8 + 4 + 1;
inline constexpr std::size_t kLocalReadBuffer = 8 * 1024;
inline constexpr std::uint64_t kRemoteStep = 2'097'152;     // 2 MiB
inline constexpr std::uint64_t kRemoteLimit = 125'829'120;  // 120 MiB

// The text of a read that would pass the end of the data.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of data";

struct GgufMetadata {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  // A later entry with the same key replaces the earlier one.
  std::map<std::string, std::string> metadata;
};

// {"version", "tensor_count", "metadata"} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(GgufMetadata const& metadata);

// Where the parser reads from. `remaining()` is how many bytes are left (the file's size less
// the position), so that no length read from the data makes the reader allocate or skip past
// the end.
class GgufSource {
 public:
  virtual ~GgufSource() = default;
  // Reads exactly n bytes, or fails with kUnexpectedEnd (or the system's error text).
  [[nodiscard]] virtual tl::expected<void, std::string> read(void* out, std::size_t n) = 0;
  // Moves forward by n bytes without reading them; fails with kUnexpectedEnd past the end.
  [[nodiscard]] virtual tl::expected<void, std::string> skip(std::uint64_t n) = 0;
  [[nodiscard]] virtual std::uint64_t remaining() const = 0;
  // Passes over `count` GGUF strings (u64 length, bytes) without reading their bytes; fails with
  // kUnexpectedEnd when one runs past the end. Sources override it to walk their buffer
  // directly: a vocabulary is hundreds of thousands of short strings.
  [[nodiscard]] virtual tl::expected<void, std::string> skip_strings(std::uint64_t count);
};

// Bytes held in memory (the remote reader's buffer).
class MemorySource final : public GgufSource {
 public:
  explicit MemorySource(std::string_view data) : m_data(data) {}
  [[nodiscard]] tl::expected<void, std::string> read(void* out, std::size_t n) override;
  [[nodiscard]] tl::expected<void, std::string> skip(std::uint64_t n) override;
  [[nodiscard]] std::uint64_t remaining() const override { return m_data.size() - m_pos; }
  [[nodiscard]] tl::expected<void, std::string> skip_strings(std::uint64_t count) override;

 private:
  std::string_view m_data;
  std::size_t m_pos = 0;
};

// The value texts and errors of one parse. The magic, the header and every metadata entry. An
// entry count larger than the data left could hold fails at once (as the end of the data would),
// and metadata past kMaxGgufMetadataBytes fails with "GGUF metadata is larger than <n> bytes".
[[nodiscard]] tl::expected<GgufMetadata, std::string> parse_gguf(GgufSource& source);

// Text of a float as the reader writes it: the shortest decimal that reads back to the same
// value, never in exponent form ("0.000001", "10000", "1.5"); "NaN", "inf", "-inf".
[[nodiscard]] std::string float_text(float value);
[[nodiscard]] std::string double_text(double value);

// How the remote reader talks to the server. The step and limit are those of the format rules;
// tests may shrink them.
struct RemoteReadOptions {
  http::Engine* engine = nullptr;  // required for http(s) paths; owned by the caller
  std::uint64_t step = kRemoteStep;
  std::uint64_t limit = kRemoteLimit;
  // A stalled server is given up after this long without a byte.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds connect_timeout{30'000};
};

// Whether a path is read over HTTP ("http://" or "https://", case-sensitive).
[[nodiscard]] bool is_remote_gguf_path(std::string_view path);

// Local file: "Failed to open local file <path>: <error>" (a path that is neither a regular file
// nor a folder, such as a FIFO, is refused before it is read: "not a regular file"), "Failed to
// parse GGUF metadata: <error>". Remote: "Failed to fetch chunk <start>-<end>: <error>", "Failed to read chunk
// response: <error>", "Could not parse GGUF metadata from downloaded data".
[[nodiscard]] tl::expected<GgufMetadata, std::string> read_gguf_header(std::string const& path,
                                                                       RemoteReadOptions const& remote);

[[nodiscard]] tl::expected<GgufMetadata, std::string> read_local_gguf_header(std::string const& path);
[[nodiscard]] tl::expected<GgufMetadata, std::string> read_remote_gguf_header(std::string const& url,
                                                                              RemoteReadOptions const& remote);

}  // namespace qc::llamacpp

#pragma once

// A small GGUF writer for tests, benchmarks and test peers.
//
// Two levels:
//   - ByteWriter: little-endian primitives with named marks, for hand-made (also hostile)
//     headers: a wrong magic, a lying length, an unknown type code, a file cut in a field.
//   - GgufFile + serialize(): a well-formed file from typed metadata values and tensors, laid
//     out as GGUF v3 expects: header, metadata, tensor infos, padding to the alignment, then the
//     tensor data contiguous in tensor-info order, each tensor padded to the alignment.
//
// Format: https://github.com/ggml-org/ggml/blob/master/docs/gguf.md

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qc::gguf_writer {

inline constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as little-endian u32
inline constexpr std::uint32_t kDefaultAlignment = 32;

enum class ValueType : std::uint32_t {
  Uint8 = 0,
  Int8 = 1,
  Uint16 = 2,
  Int16 = 3,
  Uint32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  Uint64 = 10,
  Int64 = 11,
  Float64 = 12,
};

// ggml tensor types used here.
enum class TensorType : std::uint32_t { F32 = 0, F16 = 1 };

struct Value;

struct Array {
  ValueType element_type = ValueType::Uint8;
  std::vector<Value> elements;
};

// One metadata value. Integers are held widened; writing narrows them to the declared type.
struct Value {
  ValueType type = ValueType::Uint8;
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, Array> data;

  static Value u8(std::uint8_t v) { return {ValueType::Uint8, std::uint64_t{v}}; }
  static Value i8(std::int8_t v) { return {ValueType::Int8, std::int64_t{v}}; }
  static Value u16(std::uint16_t v) { return {ValueType::Uint16, std::uint64_t{v}}; }
  static Value i16(std::int16_t v) { return {ValueType::Int16, std::int64_t{v}}; }
  static Value u32(std::uint32_t v) { return {ValueType::Uint32, std::uint64_t{v}}; }
  static Value i32(std::int32_t v) { return {ValueType::Int32, std::int64_t{v}}; }
  static Value f32(float v) { return {ValueType::Float32, static_cast<double>(v)}; }
  static Value boolean(bool v) { return {ValueType::Bool, v}; }
  static Value str(std::string v) { return {ValueType::String, std::move(v)}; }
  static Value u64(std::uint64_t v) { return {ValueType::Uint64, v}; }
  static Value i64(std::int64_t v) { return {ValueType::Int64, v}; }
  static Value f64(double v) { return {ValueType::Float64, v}; }
  static Value array(ValueType element_type, std::vector<Value> elements) {
    return {ValueType::Array, Array{element_type, std::move(elements)}};
  }
  static Value strings(std::vector<std::string> const& texts);
};

// A named position in the written bytes (the start of a field).
struct Mark {
  std::string name;
  std::uint64_t offset = 0;
};

class ByteWriter {
 public:
  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v);
  void f64(double v);
  void raw(std::string_view bytes);
  // A GGUF string: u64 byte length, then the bytes.
  void str(std::string_view text);
  // Zero bytes up to the next multiple of `alignment`.
  void pad_to(std::uint64_t alignment);

  void mark(std::string name);

  [[nodiscard]] std::string const& bytes() const { return m_bytes; }
  [[nodiscard]] std::string take_bytes() { return std::move(m_bytes); }
  [[nodiscard]] std::vector<Mark> const& marks() const { return m_marks; }
  [[nodiscard]] std::uint64_t size() const { return m_bytes.size(); }

  // Marks inside arrays are recorded for the first few elements only, so that a file with a
  // large vocabulary keeps a short list.
  static constexpr std::size_t kMarkedElements = 30;

 private:
  std::string m_bytes;
  std::vector<Mark> m_marks;
};

// Writes a value's payload (without its type code); arrays write element type, count and
// elements. Marks are added below `prefix`.
void write_value(ByteWriter& out, Value const& value, std::string const& prefix);

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // ggml order: dims[0] is the fastest-moving dimension
  TensorType type = TensorType::F32;
  std::string data;  // the raw tensor bytes
};

struct GgufFile {
  std::uint32_t version = 3;
  std::vector<std::pair<std::string, Value>> metadata;
  std::vector<Tensor> tensors;
  std::uint32_t alignment = kDefaultAlignment;
  // Header-only fixtures: the tensor count written in the header when no tensor infos follow.
  std::optional<std::uint64_t> tensor_count_override;
};

// Where serialize() put things.
struct Layout {
  std::uint64_t metadata_end = 0;             // first byte after the last metadata value
  std::uint64_t data_offset = 0;              // start of the tensor data section (aligned)
  std::vector<std::uint64_t> tensor_offsets;  // relative to data_offset, as written in the infos
};

[[nodiscard]] std::string serialize(GgufFile const& file, std::vector<Mark>* marks = nullptr, Layout* layout = nullptr);

// Writes the serialized file; the error names the path and the system's reason.
[[nodiscard]] tl::expected<void, std::string> write_file(std::filesystem::path const& path, GgufFile const& file);

// The size in bytes of one element of a tensor type.
[[nodiscard]] std::uint64_t tensor_element_size(TensorType type);

}  // namespace qc::gguf_writer

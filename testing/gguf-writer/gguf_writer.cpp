/*
 * Turns typed metadata and tensors into the bytes of a GGUF file. serialize() drives one
 * ByteWriter from front to back: header, metadata through the recursive write_value(), tensor
 * infos, then padded tensor data. Tensor offsets are computed while the infos are written, before
 * any data is, so both passes must pad in the same way. Marks note the writer's current size and
 * therefore have to be set just before the field they name. write_file() stores the result of
 * serialize() on disk.
 */
#include "testing/gguf-writer/gguf_writer.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qc::gguf_writer {

// put() copies values as they lie in memory, so on a big-endian host every number would come out
// reversed.
static_assert(std::endian::native == std::endian::little, "the writer assumes a little-endian host");

Value Value::strings(std::vector<std::string> const& texts) {
  std::vector<Value> elements;
  elements.reserve(texts.size());
  for (auto const& t : texts) elements.push_back(Value::str(t));
  return Value::array(ValueType::String, std::move(elements));
}

namespace {

// The width written is sizeof(T), so it is the parameter type of the calling ByteWriter method
// that fixes the field size.
template <class T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

// Reads whichever number the variant holds. A negative integer wraps, and narrowing later restores
// its bits: -5 becomes 2^64-5, whose low byte is 0xFB, the int8 form of -5. Text and arrays give
// 0.
std::uint64_t as_unsigned(Value const& v) {
  if (auto const* u = std::get_if<std::uint64_t>(&v.data)) return *u;
  if (auto const* i = std::get_if<std::int64_t>(&v.data)) return static_cast<std::uint64_t>(*i);
  if (auto const* b = std::get_if<bool>(&v.data)) return *b ? 1 : 0;
  if (auto const* d = std::get_if<double>(&v.data)) return static_cast<std::uint64_t>(*d);
  return 0;
}

// The cast back to signed undoes the wrap, so an int64 comes through unchanged.
std::int64_t as_signed(Value const& v) { return static_cast<std::int64_t>(as_unsigned(v)); }

// Signed integers are handled before the fallback, as as_unsigned() would turn -3 into a value
// near 1.8e19.
double as_double(Value const& v) {
  if (auto const* d = std::get_if<double>(&v.data)) return *d;
  if (auto const* i = std::get_if<std::int64_t>(&v.data)) return static_cast<double>(*i);
  return static_cast<double>(as_unsigned(v));
}

}  // namespace

void ByteWriter::u8(std::uint8_t v) { put(m_bytes, v); }
void ByteWriter::u16(std::uint16_t v) { put(m_bytes, v); }
void ByteWriter::u32(std::uint32_t v) { put(m_bytes, v); }
void ByteWriter::u64(std::uint64_t v) { put(m_bytes, v); }
void ByteWriter::f32(float v) { put(m_bytes, v); }
void ByteWriter::f64(double v) { put(m_bytes, v); }
void ByteWriter::raw(std::string_view bytes) { m_bytes.append(bytes); }

void ByteWriter::str(std::string_view text) {
  u64(text.size());
  raw(text);
}

// Zero is returned early to avoid a modulo by zero; a size already on a multiple gets no bytes.
void ByteWriter::pad_to(std::uint64_t alignment) {
  if (alignment == 0) return;
  while (m_bytes.size() % alignment != 0) m_bytes.push_back('\0');
}

void ByteWriter::mark(std::string name) { m_marks.push_back({std::move(name), m_bytes.size()}); }

// The declared type, not the alternative held, selects the field layout, so a mismatched value
// still yields a well-formed field.
void write_value(ByteWriter& out, Value const& value, std::string const& prefix) {
  switch (value.type) {
    case ValueType::Uint8:
      out.u8(static_cast<std::uint8_t>(as_unsigned(value)));
      break;
    case ValueType::Int8:
      out.i8(static_cast<std::int8_t>(as_signed(value)));
      break;
    case ValueType::Uint16:
      out.u16(static_cast<std::uint16_t>(as_unsigned(value)));
      break;
    case ValueType::Int16:
      out.i16(static_cast<std::int16_t>(as_signed(value)));
      break;
    case ValueType::Uint32:
      out.u32(static_cast<std::uint32_t>(as_unsigned(value)));
      break;
    case ValueType::Int32:
      out.i32(static_cast<std::int32_t>(as_signed(value)));
      break;
    case ValueType::Float32:
      out.f32(static_cast<float>(as_double(value)));
      break;
    case ValueType::Bool:
      out.u8(static_cast<std::uint8_t>(as_unsigned(value)));
      break;
    case ValueType::String: {
      auto const* s = std::get_if<std::string>(&value.data);
      out.mark(prefix + ".length");
      // A String value that holds no text is written as length 0 with no bytes.
      out.u64(s ? s->size() : 0);
      out.mark(prefix + ".bytes");
      if (s) out.raw(*s);
      break;
    }
    case ValueType::Array: {
      auto const* a = std::get_if<Array>(&value.data);
      out.mark(prefix + ".element_type");
      out.u32(a ? static_cast<std::uint32_t>(a->element_type) : 0);
      out.mark(prefix + ".count");
      out.u64(a ? a->elements.size() : 0);
      if (!a) break;
      // Elements carry no type code of their own and are written by their own type, so the caller
      // must keep them equal to element_type.
      for (std::size_t i = 0; i < a->elements.size(); ++i) {
        std::string const name = prefix + "[" + std::to_string(i) + "]";
        // With a limit of 30, elements 0 to 29 get marks and element 30 is the first without.
        bool const marked = i < ByteWriter::kMarkedElements;
        if (marked) out.mark(name);
        if (marked) {
          write_value(out, a->elements[i], name);
        } else {
          // Unmarked elements of a large array: write them without recording marks.
          ByteWriter scratch;
          // The scratch writer's marks are dropped with it; their offsets would count from the
          // element's start, not the file's.
          write_value(scratch, a->elements[i], name);
          out.raw(scratch.bytes());
        }
      }
      break;
    }
    case ValueType::Uint64:
      out.u64(as_unsigned(value));
      break;
    case ValueType::Int64:
      out.i64(as_signed(value));
      break;
    case ValueType::Float64:
      out.f64(as_double(value));
      break;
  }
}

std::uint64_t tensor_element_size(TensorType type) { return type == TensorType::F16 ? 2 : 4; }

std::string serialize(GgufFile const& file, std::vector<Mark>* marks, Layout* layout) {
  ByteWriter out;
  out.mark("magic");
  out.u32(kMagic);
  out.mark("version");
  out.u32(file.version);
  out.mark("tensor_count");
  // The override replaces only this number; the infos and data below still follow file.tensors.
  out.u64(file.tensor_count_override.value_or(file.tensors.size()));
  out.mark("metadata_count");
  out.u64(file.metadata.size());
  for (std::size_t i = 0; i < file.metadata.size(); ++i) {
    auto const& [key, value] = file.metadata[i];
    std::string const name = "kv[" + std::to_string(i) + "]";
    out.mark(name + ".key");
    out.str(key);
    out.mark(name + ".type");
    out.u32(static_cast<std::uint32_t>(value.type));
    out.mark(name + ".value");
    write_value(out, value, name + ".value");
  }
  Layout lay;
  lay.metadata_end = out.size();

  // An alignment of 0 means the default of 32. No metadata entry is added for it, so a caller
  // using another value must supply general.alignment.
  std::uint64_t const alignment = file.alignment ? file.alignment : kDefaultAlignment;
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < file.tensors.size(); ++i) {
    Tensor const& t = file.tensors[i];
    out.mark("tensor[" + std::to_string(i) + "].info");
    out.str(t.name);
    out.u32(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) out.u64(d);
    out.u32(static_cast<std::uint32_t>(t.type));
    out.u64(next);
    lay.tensor_offsets.push_back(next);
    // Rounds up to the alignment: with 32, sizes 12 and 40 take 32 and 64 bytes, so the third
    // tensor starts at 96.
    std::uint64_t const padded = (t.data.size() + alignment - 1) / alignment * alignment;
    next += padded;
  }
  // Without tensors there is no padding, and the file ends right after its metadata.
  if (!file.tensors.empty()) {
    out.pad_to(alignment);
    lay.data_offset = out.size();
    for (std::size_t i = 0; i < file.tensors.size(); ++i) {
      out.mark("tensor[" + std::to_string(i) + "].data");
      out.raw(file.tensors[i].data);
      // The data section starts on a multiple of the alignment, so padding the total size gives
      // the same steps as the offsets in the infos.
      out.pad_to(alignment);
    }
  } else {
    lay.data_offset = out.size();
  }
  // The marks are copied out before take_bytes() empties the writer.
  if (marks) *marks = out.marks();
  if (layout) *layout = std::move(lay);
  return out.take_bytes();
}

tl::expected<void, std::string> write_file(std::filesystem::path const& path, GgufFile const& file) {
  std::string const bytes = serialize(file);
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  if (!os) return tl::make_unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out errors of buffered data while they can still be reported; the
  // stream's destructor would swallow them.
  os.flush();
  if (!os) return tl::make_unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace qc::gguf_writer

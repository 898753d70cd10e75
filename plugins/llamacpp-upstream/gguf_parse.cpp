// The GGUF parser over a GgufSource. Kept free of I/O and of the rest of the plugin so that the
// fuzz target can build it on its own.

#include "plugins/llamacpp-upstream/gguf_utils.h"

#include "utils/text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qc::llamacpp {

// Scalars are copied from the file into variables byte for byte, with no swapping, so a big-endian
// build would read the numbers wrong; it is stopped at compile time.
static_assert(std::endian::native == std::endian::little, "GGUF is read as little-endian");

namespace {

using Result = tl::expected<std::string, std::string>;

tl::expected<void, std::string> end_of_data() { return tl::make_unexpected(std::string(kUnexpectedEnd)); }

template <class T>
tl::expected<T, std::string> read_scalar(GgufSource& src) {
  T v{};
  if (auto r = src.read(&v, sizeof(T)); !r) return tl::make_unexpected(std::move(r).error());
  return v;
}

// The values are the type codes stored in the file, so the order is fixed. check_type takes
// Float64 (12) as the last one; a new type needs that bound moved, plus a case in type_name,
// fixed_size and read_value.
enum class Type : std::uint32_t {
  Uint8 = 0,
  Int8,
  Uint16,
  Int16,
  Uint32,
  Int32,
  Float32,
  Bool,
  String,
  Array,
  Uint64,
  Int64,
  Float64,
};

char const* type_name(Type t) {
  switch (t) {
    case Type::Uint8:
      return "Uint8";
    case Type::Int8:
      return "Int8";
    case Type::Uint16:
      return "Uint16";
    case Type::Int16:
      return "Int16";
    case Type::Uint32:
      return "Uint32";
    case Type::Int32:
      return "Int32";
    case Type::Float32:
      return "Float32";
    case Type::Bool:
      return "Bool";
    case Type::String:
      return "String";
    case Type::Array:
      return "Array";
    case Type::Uint64:
      return "Uint64";
    case Type::Int64:
      return "Int64";
    case Type::Float64:
      return "Float64";
  }
  return "?";
}

// The codes run from 0 to 12 without a gap, so one upper bound is enough. Casting only after it
// keeps unknown values out of the switches: code 13 is refused here.
tl::expected<Type, std::string> check_type(std::uint32_t code) {
  if (code > static_cast<std::uint32_t>(Type::Float64))
    return tl::make_unexpected("Unknown GGUF value type: " + std::to_string(code));
  return static_cast<Type>(code);
}

// Size of one element of a fixed-size type, 0 for strings and arrays.
std::uint64_t fixed_size(Type t) {
  switch (t) {
    case Type::Uint8:
    case Type::Int8:
    case Type::Bool:
      return 1;
    case Type::Uint16:
    case Type::Int16:
      return 2;
    case Type::Uint32:
    case Type::Int32:
    case Type::Float32:
      return 4;
    case Type::Uint64:
    case Type::Int64:
    case Type::Float64:
      return 8;
    // 0 tells skip_elements that the size has to be found by walking through the data.
    case Type::String:
    case Type::Array:
      return 0;
  }
  return 0;
}

// The order of the checks matters: the length cap, then the data left, then the allocation. A
// claimed length of 1,000,000 with 3 bytes left fails before any buffer is made.
Result read_string(GgufSource& src) {
  auto len = read_scalar<std::uint64_t>(src);
  if (!len) return tl::make_unexpected(std::move(len).error());
  if (*len > kMaxGgufStringLength)
    return tl::make_unexpected("String length " + std::to_string(*len) + " is unreasonably large");
  // The length comes from the file: allocate only what the data can still hold.
  if (*len > src.remaining()) return tl::make_unexpected(std::string(kUnexpectedEnd));
  std::string s(static_cast<std::size_t>(*len), '\0');
  if (auto r = src.read(s.data(), s.size()); !r) return tl::make_unexpected(std::move(r).error());
  if (!utils::is_valid_utf8(s)) return tl::make_unexpected(std::string("invalid UTF-8 sequence in string"));
  return s;
}

Result read_value(GgufSource& src, Type type, std::size_t depth);

// Passes over `count` elements of `type` without turning them into text.
tl::expected<void, std::string> skip_elements(GgufSource& src, Type type, std::uint64_t count, std::size_t depth) {
  if (std::uint64_t const size = fixed_size(type); size != 0) {
    // count <= 1,000,000 and size <= 8: no overflow.
    std::uint64_t const bytes = count * size;
    // Compared before skipping, as a seek in a file could go past the end without an error. 25
    // one-byte elements with 24 bytes left fail here.
    if (bytes > src.remaining()) return end_of_data();
    return src.skip(bytes);
  }
  // No length limit applies to skipped strings, but every skip stays inside the data.
  if (type == Type::String) return src.skip_strings(count);
  // Only arrays are left at this point. Their size cannot be computed up front, so each is read in
  // the usual way and its text dropped; depth already counts the array being skipped.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto v = read_value(src, Type::Array, depth);
    if (!v) return tl::make_unexpected(std::move(v).error());
  }
  return {};
}

// depth is the number of arrays around this one. With the limit of 64, depths 0 to 63 are read and
// the next is refused, which bounds the recursion a file can cause.
Result read_array(GgufSource& src, std::size_t depth) {
  if (depth >= kMaxGgufArrayDepth)
    return tl::make_unexpected("Array nesting is deeper than " + std::to_string(kMaxGgufArrayDepth) + " levels");
  auto code = read_scalar<std::uint32_t>(src);
  if (!code) return tl::make_unexpected(std::move(code).error());
  auto type = check_type(*code);
  if (!type) return tl::make_unexpected(std::move(type).error());
  auto count = read_scalar<std::uint64_t>(src);
  if (!count) return tl::make_unexpected(std::move(count).error());
  // This cap covers the skip path too, whose byte count could otherwise overflow.
  if (*count > kMaxGgufArrayLength)
    return tl::make_unexpected("Array length " + std::to_string(*count) + " is unreasonably large");
  if (*count > kMaxRenderedArrayLength) {
    if (auto r = skip_elements(src, *type, *count, depth + 1); !r) return tl::make_unexpected(std::move(r).error());
    return std::string("<Array of type ") + type_name(*type) + " with " + std::to_string(*count) +
           " elements, data skipped>";
  }
  // Elements are joined as they are, without quotes: the strings "a" and "b" give [a, b], the same
  // as one string "a, b". The text cannot be split back reliably.
  std::string out = "[";
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = read_value(src, *type, depth + 1);
    if (!v) return v;
    if (i) out += ", ";
    out += *v;
  }
  out += "]";
  return out;
}

// std::to_string promotes the 8-bit types to int, so a byte of 255 becomes "255" and not a
// character.
template <class T>
Result integer_text(GgufSource& src) {
  auto v = read_scalar<T>(src);
  if (!v) return tl::make_unexpected(std::move(v).error());
  return std::to_string(*v);
}

Result read_value(GgufSource& src, Type type, std::size_t depth) {
  switch (type) {
    case Type::Uint8:
      return integer_text<std::uint8_t>(src);
    case Type::Int8:
      return integer_text<std::int8_t>(src);
    case Type::Uint16:
      return integer_text<std::uint16_t>(src);
    case Type::Int16:
      return integer_text<std::int16_t>(src);
    case Type::Uint32:
      return integer_text<std::uint32_t>(src);
    case Type::Int32:
      return integer_text<std::int32_t>(src);
    case Type::Uint64:
      return integer_text<std::uint64_t>(src);
    case Type::Int64:
      return integer_text<std::int64_t>(src);
    case Type::Float32: {
      auto v = read_scalar<float>(src);
      if (!v) return tl::make_unexpected(std::move(v).error());
      return float_text(*v);
    }
    case Type::Float64: {
      auto v = read_scalar<double>(src);
      if (!v) return tl::make_unexpected(std::move(v).error());
      return double_text(*v);
    }
    case Type::Bool: {
      // Read as a byte rather than a bool, because the file may hold values other than 0 and 1,
      // which a bool must not; 2 gives "true".
      auto v = read_scalar<std::uint8_t>(src);
      if (!v) return tl::make_unexpected(std::move(v).error());
      return std::string(*v != 0 ? "true" : "false");
    }
    case Type::String:
      return read_string(src);
    case Type::Array:
      return read_array(src, depth);
  }
  return tl::make_unexpected(std::string("unreachable value type"));
}

// Without a precision, std::to_chars writes the fewest digits that read back as the same F. NaN
// and the infinities are handled first to fix their spelling, and NaN never shows a sign.
template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of a double needs at most ~330 characters (1e308, or 5e-324's digits).
  char buf[400];
  auto const [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

}  // namespace

// Kept apart by type: 0.1f printed as a float gives 0.1, but widened to double first it would give
// 0.10000000149011612.
std::string float_text(float value) { return shortest_fixed(value); }
std::string double_text(double value) { return shortest_fixed(value); }

// Built on read, remaining and skip alone, so it needs no knowledge of how the source stores its
// data. The length is compared with what is left after its own 8 bytes.
tl::expected<void, std::string> GgufSource::skip_strings(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t len = 0;
    if (auto r = read(&len, sizeof len); !r) return r;
    if (len > remaining()) return end_of_data();
    if (auto r = skip(len); !r) return r;
  }
  return {};
}

// Moves m_pos directly, without a call per string. The code here never takes m_pos past the size,
// so the subtraction cannot wrap; comparing len with the rest, instead of adding it to m_pos,
// keeps a length of UINT64_MAX from wrapping round to a small position.
tl::expected<void, std::string> MemorySource::skip_strings(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (m_data.size() - m_pos < sizeof(std::uint64_t)) {
      m_pos = m_data.size();
      return end_of_data();
    }
    std::uint64_t len = 0;
    std::memcpy(&len, m_data.data() + m_pos, sizeof len);
    m_pos += sizeof len;
    if (len > m_data.size() - m_pos) {
      m_pos = m_data.size();
      return end_of_data();
    }
    m_pos += static_cast<std::size_t>(len);
  }
  return {};
}

// All or nothing: on a shortfall out is left untouched and the position goes to the end, so a
// later read of even one byte fails too.
tl::expected<void, std::string> MemorySource::read(void* out, std::size_t n) {
  if (n > m_data.size() - m_pos) {
    m_pos = m_data.size();
    return end_of_data();
  }
  std::memcpy(out, m_data.data() + m_pos, n);
  m_pos += n;
  return {};
}

// The comparison is done in 64 bits before n is narrowed, so the cast loses nothing.
tl::expected<void, std::string> MemorySource::skip(std::uint64_t n) {
  if (n > m_data.size() - m_pos) {
    m_pos = m_data.size();
    return end_of_data();
  }
  m_pos += static_cast<std::size_t>(n);
  return {};
}

// Reads the header in file order and stops after the metadata; the tensor infos behind it are not
// touched, and the version and tensor count are passed on unchecked.
tl::expected<GgufMetadata, std::string> parse_gguf(GgufSource& src) {
  auto magic = read_scalar<std::uint32_t>(src);
  if (!magic) return tl::make_unexpected(std::move(magic).error());
  if (*magic != kGgufMagic) return tl::make_unexpected(std::string("Not a GGUF file"));
  GgufMetadata out;
  auto version = read_scalar<std::uint32_t>(src);
  if (!version) return tl::make_unexpected(std::move(version).error());
  auto tensors = read_scalar<std::uint64_t>(src);
  if (!tensors) return tl::make_unexpected(std::move(tensors).error());
  auto entries = read_scalar<std::uint64_t>(src);
  if (!entries) return tl::make_unexpected(std::move(entries).error());
  out.version = *version;
  out.tensor_count = *tensors;
  // A corrupt count would run into the end of the data; it is known at once when the data left
  // cannot hold that many entries.
  if (*entries > src.remaining() / kMinGgufEntrySize)
    return tl::make_unexpected("Metadata entry count " + std::to_string(*entries) +
                               " is more than the data can hold: " + std::string(kUnexpectedEnd));
  // Grows with each entry's key, its rendered text and a fixed charge. A repeated key is charged
  // again, though the map keeps one entry for it.
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = read_string(src);
    if (!key)
      return tl::make_unexpected("Failed to read key for metadata entry " + std::to_string(i) + ": " + key.error());
    auto value = read_scalar<std::uint32_t>(src)
                     .and_then([](std::uint32_t code) { return check_type(code); })
                     .and_then([&src](Type type) { return read_value(src, type, 0); });
    if (!value) return tl::make_unexpected("Error reading metadata entry " + std::to_string(i) + ": " + value.error());
    held += key->size() + value->size() + kGgufEntryBytes;
    if (held > kMaxGgufMetadataBytes)
      return tl::make_unexpected("GGUF metadata is larger than " + std::to_string(kMaxGgufMetadataBytes) + " bytes");
    // A repeated key takes the later value. The strings are moved out here, so their sizes have to
    // be added up before.
    out.metadata.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

nlohmann::ordered_json to_json(GgufMetadata const& m) {
  nlohmann::ordered_json md = nlohmann::ordered_json::object();
  // The keys come sorted and unique from the map: append them without the ordered map's linear
  // look-up per insert, which a header of millions of tiny entries would make quadratic.
  using Members = std::vector<std::pair<std::string const, nlohmann::ordered_json>>;
  // The object type of ordered_json is derived from this vector type, and the cast reaches the
  // vector's own emplace_back. It stops compiling if the two types no longer match.
  auto& members = static_cast<Members&>(md.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(m.metadata.size());
  for (auto const& [k, v] : m.metadata) members.emplace_back(k, v);
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["tensor_count"] = m.tensor_count;
  j["metadata"] = std::move(md);
  return j;
}

bool is_remote_gguf_path(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

}  // namespace qc::llamacpp

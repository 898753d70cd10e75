#pragma once

// A strict JSON reader on nlohmann's SAX interface, and strict readers of integer fields.
//
// Beyond RFC 8259 syntax (which nlohmann's lexer checks, invalid UTF-8 in strings included) the
// reader can refuse what nlohmann accepts silently: a key given twice in one object, a leading
// UTF-8 byte order mark, characters after the value, and nesting deeper than a bound. Deep
// input is an error, never a deep recursion. Errors carry the byte offset and a text a user can
// read: {"x":1,"x":2} gives "duplicate key \"x\" at line 1 column 8".
//
//   ASSIGN_OR_RETURN(auto doc, qc::utils::parse_json_ordered(text));
//   ASSIGN_OR_RETURN(auto port, qc::utils::json_integer_field<std::uint16_t>(doc, "port"));

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qc::utils {

enum class JsonErrorKind {
  Syntax,              // not JSON (nlohmann's lexer or parser refused it), empty input included
  DuplicateKey,        // a key repeated within one object
  ByteOrderMark,       // a leading UTF-8 byte order mark where none is allowed
  TrailingCharacters,  // something other than white space after the value
  TooDeep,             // arrays and objects nested deeper than the bound
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string description;  // what is wrong, e.g. "duplicate key \"x\""
  std::size_t offset = 0;   // byte offset of the offending place in the input
  std::size_t line = 1;     // 1-based line of that place
  std::size_t column = 1;   // 1-based column, counted in code points
  std::string message;      // description + " at line <line> column <column>"
};

enum class JsonDuplicateKeys {
  Reject,    // a repeated key is an error
  KeepLast,  // the last value wins (in ordered_json at the position of the first)
};

enum class JsonByteOrderMark {
  Reject,  // a leading EF BB BF is an error
  Skip,    // one leading EF BB BF is skipped
};

enum class JsonTrailing {
  Reject,  // only white space may follow the value
  Ignore,  // whatever follows the first complete value is not read
};

struct JsonReadOptions {
  JsonDuplicateKeys duplicate_keys = JsonDuplicateKeys::Reject;
  JsonByteOrderMark byte_order_mark = JsonByteOrderMark::Reject;
  JsonTrailing trailing = JsonTrailing::Reject;
  // Largest number of arrays and objects open at once: with 2, [[1]] is read and [[[1]]] is
  // refused. Scalars at the top level have depth 0.
  std::size_t max_depth = 512;
};

// Parses `text` into Json (nlohmann::json or nlohmann::ordered_json).
template <class Json>
[[nodiscard]] tl::expected<Json, JsonError> parse_json_strict(std::string_view text,
                                                              JsonReadOptions const& options = {});

extern template tl::expected<nlohmann::json, JsonError> parse_json_strict<nlohmann::json>(std::string_view,
                                                                                          JsonReadOptions const&);
extern template tl::expected<nlohmann::ordered_json, JsonError> parse_json_strict<nlohmann::ordered_json>(
    std::string_view, JsonReadOptions const&);

// Keys in document order (records with a declared member order).
[[nodiscard]] inline tl::expected<nlohmann::ordered_json, JsonError> parse_json_ordered(
    std::string_view text, JsonReadOptions const& options = {}) {
  return parse_json_strict<nlohmann::ordered_json>(text, options);
}

// Keys sorted.
[[nodiscard]] inline tl::expected<nlohmann::json, JsonError> parse_json_sorted(std::string_view text,
                                                                               JsonReadOptions const& options = {}) {
  return parse_json_strict<nlohmann::json>(text, options);
}

// --- Strict integers ------------------------------------------------------------------------
//
// A JSON integer (written without fraction or exponent) that fits T. A number written as a
// float (1.0, 1.5, 1e3) is refused even when its value is whole, as is a negative number for
// an unsigned T and any number outside T's range. Error texts name the value and the expected
// kind: "invalid type: floating point `1.0`, expected u32", "invalid value: integer `-1`,
// expected u16", "invalid type: string \"5\", expected i64".

namespace json_detail {

template <class T>
constexpr char const* integer_kind_name() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}

// "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected_float(double value);
std::string describe_unexpected_string(std::string const& value);
std::string describe_unexpected_kind(nlohmann::json::value_t type, bool boolean_value);
std::string invalid_type(std::string const& unexpected, char const* expected);
std::string invalid_integer_value(std::int64_t value, char const* expected);
std::string invalid_unsigned_value(std::uint64_t value, char const* expected);

}  // namespace json_detail

template <class T, class Json>
[[nodiscard]] tl::expected<T, std::string> json_integer(Json const& value) {
  constexpr char const* kind = json_detail::integer_kind_name<T>();
  if (value.is_number_unsigned()) {
    auto const v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return tl::make_unexpected(json_detail::invalid_unsigned_value(v, kind));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto const v = value.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return tl::make_unexpected(json_detail::invalid_integer_value(v, kind));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return tl::make_unexpected(json_detail::invalid_integer_value(v, kind));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return tl::make_unexpected(json_detail::invalid_integer_value(v, kind));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float())
    return tl::make_unexpected(
        json_detail::invalid_type(json_detail::describe_unexpected_float(value.template get<double>()), kind));
  if (value.is_string())
    return tl::make_unexpected(json_detail::invalid_type(
        json_detail::describe_unexpected_string(value.template get_ref<std::string const&>()), kind));
  return tl::make_unexpected(json_detail::invalid_type(
      json_detail::describe_unexpected_kind(value.type(), value.is_boolean() && value.template get<bool>()), kind));
}

// The member `key` of an object read with json_integer; a missing member (or a value that is
// not an object) fails with "missing field `key`".
template <class T, class Json>
[[nodiscard]] tl::expected<T, std::string> json_integer_field(Json const& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) {
      auto result = json_integer<T>(*it);
      if (!result) return tl::make_unexpected(result.error() + " for field `" + std::string(key) + "`");
      return result;
    }
  }
  return tl::make_unexpected("missing field `" + std::string(key) + "`");
}

// As json_integer_field, but a missing member or a null answers nothing.
template <class T, class Json>
[[nodiscard]] tl::expected<std::optional<T>, std::string> json_optional_integer_field(Json const& object,
                                                                                      std::string_view key) {
  if (!object.is_object()) return std::optional<T>{};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto result = json_integer<T>(*it);
  if (!result) return tl::make_unexpected(result.error() + " for field `" + std::string(key) + "`");
  return std::optional<T>{*result};
}

}  // namespace qc::utils

#include "utils/json_strict.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <vector>

namespace qc::utils {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Line and column (1-based, columns in code points) of a byte offset.
void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto const b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
}

JsonError make_error(std::string_view text, JsonErrorKind kind, std::string description, std::size_t offset) {
  JsonError err;
  err.kind = kind;
  err.description = std::move(description);
  err.offset = offset > text.size() ? text.size() : offset;
  locate(text, err.offset, err.line, err.column);
  err.message = fmt::format("{} at line {} column {}", err.description, err.line, err.column);
  return err;
}

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1, column 4:
// syntax error while parsing value - ..."; the position is given separately here, so only the
// part after the position is kept.
std::string syntax_description(std::string_view what) {
  std::size_t const column = what.find("column ");
  if (column != std::string_view::npos) {
    std::size_t const colon = what.find(": ", column);
    if (colon != std::string_view::npos) return std::string(what.substr(colon + 2));
  }
  std::size_t const bracket = what.find("] ");
  if (bracket != std::string_view::npos) return std::string(what.substr(bracket + 2));
  return std::string(what);
}

// Where the value was refused, kept by the SAX handlers until the parse returns.
struct Refusal {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string description;
  std::size_t offset = 0;       // for syntax errors
  std::size_t event_index = 0;  // for our own refusals: which key/open event refused
  bool from_lexer = false;
};

// The DOM builder. It counts the key and container-opening events so that a refusal can be
// placed afterwards by a second, position-tracking pass over the text (only on failure, so the
// successful parse pays nothing for positions).
template <class Json>
class StrictSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using array_t = typename Json::array_t;
  using object_t = typename Json::object_t;

  StrictSax(Json& root, JsonReadOptions const& options, Refusal& refusal)
      : m_root(root), m_options(options), m_refusal(refusal) {
    m_stack.reserve(32);
  }

  bool null() {
    handle_value(nullptr);
    return true;
  }
  bool boolean(bool v) {
    handle_value(v);
    return true;
  }
  bool number_integer(number_integer_t v) {
    handle_value(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    handle_value(v);
    return true;
  }
  bool number_float(number_float_t v, string_t const&) {
    handle_value(v);
    return true;
  }
  bool string(string_t& v) {
    handle_value(std::move(v));
    return true;
  }
  bool binary(binary_t& v) {
    handle_value(std::move(v));
    return true;
  }

  bool start_object(std::size_t) {
    if (!open_container()) return false;
    Json* j = handle_value(nlohmann::detail::value_t::object);
    m_stack.push_back(Frame{j, nullptr, j->template get_ptr<object_t*>()});
    return true;
  }
  bool key(string_t& k) {
    ++m_events;
    object_t& obj = *m_stack.back().object;
    auto [it, inserted] = obj.emplace(k, Json());
    if (!inserted) {
      if (m_options.duplicate_keys == JsonDuplicateKeys::Reject) {
        refuse(JsonErrorKind::DuplicateKey, fmt::format("duplicate key {}", Json(k).dump()));
        return false;
      }
      it->second = Json();
    }
    m_object_element = &it->second;
    return true;
  }
  bool end_object() {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!open_container()) return false;
    Json* j = handle_value(nlohmann::detail::value_t::array);
    m_stack.push_back(Frame{j, j->template get_ptr<array_t*>(), nullptr});
    return true;
  }
  bool end_array() {
    m_stack.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const& ex) {
    std::string_view const what = ex.what();
    m_refusal.from_lexer = true;
    m_refusal.offset = position > 0 ? position - 1 : 0;
    // The parser's own wording for "a value is complete but more follows"; note that
    // "unexpected end of input" also contains "expected end of input".
    if (what.find("; expected end of input") != std::string_view::npos) {
      m_refusal.kind = JsonErrorKind::TrailingCharacters;
      m_refusal.description = "trailing characters";
    } else {
      m_refusal.kind = JsonErrorKind::Syntax;
      m_refusal.description = syntax_description(what);
    }
    return false;
  }

 private:
  struct Frame {
    Json* value;
    array_t* array;    // set for arrays
    object_t* object;  // set for objects
  };

  bool open_container() {
    ++m_events;
    if (m_stack.size() + 1 > m_options.max_depth) {
      refuse(JsonErrorKind::TooDeep, fmt::format("nesting deeper than {} levels", m_options.max_depth));
      return false;
    }
    return true;
  }

  void refuse(JsonErrorKind kind, std::string description) {
    m_refusal.kind = kind;
    m_refusal.description = std::move(description);
    m_refusal.event_index = m_events;
    m_refusal.from_lexer = false;
  }

  template <class Value>
  Json* handle_value(Value&& v) {
    if (m_stack.empty()) {
      m_root = Json(std::forward<Value>(v));
      return &m_root;
    }
    Frame& top = m_stack.back();
    if (top.array != nullptr) {
      top.array->emplace_back(std::forward<Value>(v));
      return &top.array->back();
    }
    *m_object_element = Json(std::forward<Value>(v));
    return m_object_element;
  }

  Json& m_root;
  JsonReadOptions const& m_options;
  Refusal& m_refusal;
  std::vector<Frame> m_stack;
  Json* m_object_element = nullptr;
  std::size_t m_events = 0;
};

// An input iterator over the text that records how far the lexer has read.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = char const*;
  using reference = char const&;

  char const* p = nullptr;
  char const** cursor = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(TrackingIterator const& a, TrackingIterator const& b) { return a.p == b.p; }
  friend bool operator!=(TrackingIterator const& a, TrackingIterator const& b) { return a.p != b.p; }
};

// Second pass: stops at the n-th key or container-opening event and reports where the lexer was.
class LocatingSax {
 public:
  LocatingSax(std::size_t target, char const* const& cursor) : m_target(target), m_cursor(cursor) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, std::string const&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return event(); }
  bool key(std::string&) { return event(); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return event(); }
  bool end_array() { return true; }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

  char const* found = nullptr;  // one past the last byte read when the event fired

 private:
  bool event() {
    if (++m_count == m_target) {
      found = m_cursor;
      return false;
    }
    return true;
  }
  std::size_t m_target;
  std::size_t m_count = 0;
  char const* const& m_cursor;
};

// Offset of the start of the token whose last byte is just before `end`: a container's
// opening bracket, or the opening quote of a key.
std::size_t token_start(std::string_view text, std::size_t end, JsonErrorKind kind) {
  if (end == 0) return 0;
  std::size_t const last = end - 1;
  if (kind != JsonErrorKind::DuplicateKey) return last;  // "[" or "{"
  // text[last] is the closing quote; walk back to the first quote not escaped by an odd run of
  // backslashes (a JSON string holds no other unescaped quote).
  std::size_t i = last;
  while (i > 0) {
    --i;
    if (text[i] != '"') continue;
    std::size_t backslashes = 0;
    while (i >= backslashes + 1 && text[i - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return 0;
}

std::size_t locate_event(std::string_view body, std::size_t event_index, JsonErrorKind kind, bool strict) {
  char const* cursor = body.data();
  TrackingIterator first{body.data(), &cursor};
  TrackingIterator last{body.data() + body.size(), &cursor};
  LocatingSax sax(event_index, cursor);
  (void)nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, strict);
  if (sax.found == nullptr) return 0;
  return token_start(body, static_cast<std::size_t>(sax.found - body.data()), kind);
}

}  // namespace

template <class Json>
tl::expected<Json, JsonError> parse_json_strict(std::string_view text, JsonReadOptions const& options) {
  std::size_t skip = 0;
  if (text.substr(0, kBom.size()) == kBom) {
    if (options.byte_order_mark == JsonByteOrderMark::Reject)
      return tl::make_unexpected(make_error(text, JsonErrorKind::ByteOrderMark, "unexpected byte order mark", 0));
    skip = kBom.size();
    // nlohmann would skip a second mark silently; only one is allowed.
    if (text.substr(skip, kBom.size()) == kBom)
      return tl::make_unexpected(make_error(text, JsonErrorKind::ByteOrderMark, "unexpected byte order mark", skip));
  }
  std::string_view const body = text.substr(skip);
  bool const strict = options.trailing == JsonTrailing::Reject;

  Json root;
  Refusal refusal;
  StrictSax<Json> sax(root, options, refusal);
  bool const ok = Json::sax_parse(body.data(), body.data() + body.size(), &sax, Json::input_format_t::json, strict);
  if (ok) return root;
  if (refusal.from_lexer)
    return tl::make_unexpected(make_error(text, refusal.kind, std::move(refusal.description), skip + refusal.offset));
  std::size_t const at = locate_event(body, refusal.event_index, refusal.kind, strict);
  return tl::make_unexpected(make_error(text, refusal.kind, std::move(refusal.description), skip + at));
}

template tl::expected<nlohmann::json, JsonError> parse_json_strict<nlohmann::json>(std::string_view,
                                                                                   JsonReadOptions const&);
template tl::expected<nlohmann::ordered_json, JsonError> parse_json_strict<nlohmann::ordered_json>(
    std::string_view, JsonReadOptions const&);

namespace json_detail {

std::string describe_unexpected_float(double value) {
  std::string text = fmt::format("{}", value);
  // A whole value still shows that it was written as a float: 1.0, not 1.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string describe_unexpected_string(std::string const& value) { return "string " + nlohmann::json(value).dump(); }

std::string describe_unexpected_kind(nlohmann::json::value_t type, bool boolean_value) {
  switch (type) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return boolean_value ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    default:
      return "value";
  }
}

std::string invalid_type(std::string const& unexpected, char const* expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_integer_value(std::int64_t value, char const* expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

std::string invalid_unsigned_value(std::uint64_t value, char const* expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

}  // namespace json_detail

}  // namespace qc::utils

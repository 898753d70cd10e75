/*
 * Turns JSON into typed request records by way of tables. Each record type has a static list of
 * field entries, built by three small makers that pair a key with a member and a value reader, and
 * one generic function walks an object or a positional array against that list. Sub-records go
 * through the same function, so nesting is plain recursion through the value readers. Errors are
 * returned as text and gain a field suffix at each record level on the way out. The text entry
 * point parses first and then hands over to the value entry point, while the collection name check
 * stands apart.
 */
#include "core/agent/runtime/request.h"

#include "utils/json_strict.h"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace qc::agent::runtime {

namespace {

using Json = nlohmann::ordered_json;
using Error = std::string;
template <class T>
using Result = tl::expected<T, Error>;

// Unsigned is tested before integer because nlohmann's `is_number_integer` is also true for
// unsigned values. In the other order 18446744073709551615 would be fetched as a signed number and
// printed wrongly.
std::string describe(Json const& v) {
  namespace d = utils::json_detail;
  if (v.is_number_float()) return d::describe_unexpected_float(v.get<double>());
  if (v.is_string()) return d::describe_unexpected_string(v.get_ref<std::string const&>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  return d::describe_unexpected_kind(static_cast<nlohmann::json::value_t>(v.type()), v.is_boolean() && v.get<bool>());
}

// Gives the bare message; `read_one` adds the place. A null `user_message` becomes "invalid type:
// null, expected a string" here and gets " for field `user_message`" there.
Error invalid_type(Json const& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// How a record's field reads its value into the record.
template <class R>
struct Field {
  // A view, not a copy, so the key must outlive the table. The tables below use string literals.
  std::string_view key;
  bool required;
  // When set, a null is skipped before `read` runs and the member keeps its default. When clear,
  // the null goes to `read`, which decides.
  bool null_is_absent;
  std::function<Result<void>(Json const&, R&)> read;
};

// Starts from a value-initialized record, so the member initializers of `R` are the defaults of
// every field that is not given. The order of `fields` has a meaning: it is the position of each
// value in the array form and the order in which missing fields are reported.
template <class R>
Result<R> read_record(Json const& value, std::string_view name, std::span<Field<R> const> fields) {
  R record{};
  // Suffixes pile up from the inside out. A bad kind in an attachment reads "unknown variant
  // `Image`, expected `file` or `image` for field `kind` for field `attachments`".
  auto read_one = [](Field<R> const& f, Json const& v, R& r) -> Result<void> {
    if (v.is_null() && f.null_is_absent) return {};
    auto done = f.read(v, r);
    if (!done) return tl::make_unexpected(fmt::format("{} for field `{}`", done.error(), f.key));
    return {};
  };
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key that matches no entry falls out of this loop without effect, which is how unknown
      // keys are ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        // The strict reader refuses a repeated key before a value is built; this catches a value
        // built some other way.
        if (seen[i]) return tl::make_unexpected(fmt::format("duplicate field `{}`", fields[i].key));
        seen[i] = true;
        if (auto r = read_one(fields[i], it.value(), record); !r) return tl::make_unexpected(r.error());
      }
    }
    // Runs after all members were read, so a bad value is reported before a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return tl::make_unexpected(fmt::format("missing field `{}`", fields[i].key));
    return record;
  }
  if (value.is_array()) {
    std::size_t const n = value.size();
    auto length_error = [&] {
      return fmt::format("invalid length {}, expected struct {} with {} elements", n, name, fields.size());
    };
    if (n > fields.size()) return tl::make_unexpected(length_error());
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = read_one(fields[i], value[i], record); !r) return tl::make_unexpected(r.error());
    // A short array is fine as long as the fields it leaves out are optional. `user_message` is
    // the seventh of 22 entries, so a turn request of 7 elements reads and one of 6 gives "invalid
    // length 6".
    for (std::size_t i = n; i < fields.size(); ++i)
      if (fields[i].required) return tl::make_unexpected(length_error());
    return record;
  }
  return tl::make_unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// Value readers.

Result<std::string> read_string(Json const& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(Json const& v) {
  if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Integers are accepted too: a temperature of 1 reads as 1.0f. Other values are narrowed from
// double.
Result<float> read_f32(Json const& v) {
  if (!v.is_number()) return tl::make_unexpected(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

// `T` sets the accepted range: 4294967295 reads as a 32-bit unsigned value, 4294967296 is an
// error.
template <class T>
Result<T> read_int(Json const& v) {
  return utils::json_integer<T>(v);
}

// One bad element fails the whole list. The error describes the element but not its index.
Result<std::vector<std::string>> read_strings(Json const& v) {
  if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (Json const& e : v) {
    auto s = read_string(e);
    if (!s) return tl::make_unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// `element` must return a `Result<T>`. Order is kept, and the first failing element ends the read
// with its own error.
template <class T, class F>
Result<std::vector<T>> read_list(Json const& v, F&& element) {
  if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (Json const& e : v) {
    auto r = element(e);
    if (!r) return tl::make_unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Field makers: `M` is a pointer to the member, `read` the value reader.
template <class R, class T, class F>
Field<R> req(std::string_view key, T R::*member, F read) {
  // The closure holds copies of the member pointer and the reader, so the entry stays usable in a
  // static table after this call has returned. The member is assigned only when the reader
  // succeeded.
  return {key, true, false, [member, read](Json const& v, R& r) -> Result<void> {
            auto x = read(v);
            if (!x) return tl::make_unexpected(x.error());
            r.*member = std::move(*x);
            return {};
          }};
}
template <class R, class T, class F>
Field<R> opt(std::string_view key, T R::*member, F read) {
  // Only absence is tolerated here. `null_is_absent` stays false, so an explicit null still
  // reaches the reader and is refused by the readers used below.
  Field<R> f = req(key, member, read);
  f.required = false;
  return f;
}
template <class R, class T, class F>
Field<R> nullable(std::string_view key, std::optional<T> R::*member, F read) {
  // For optional members: a missing key and a null both leave the member empty, and a value that
  // was read is wrapped by the assignment.
  return {key, false, true, [member, read](Json const& v, R& r) -> Result<void> {
            auto x = read(v);
            if (!x) return tl::make_unexpected(x.error());
            r.*member = std::move(*x);
            return {};
          }};
}

// The match is case-sensitive, so "Image" is an unknown variant.
Result<AgentAttachmentKind> read_kind(Json const& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "`file` or `image`"));
  auto const& s = v.get_ref<std::string const&>();
  if (s == "file") return AgentAttachmentKind::File;
  if (s == "image") return AgentAttachmentKind::Image;
  return tl::make_unexpected(fmt::format("unknown variant `{}`, expected `file` or `image`", s));
}

Result<AgentAttachment> read_attachment(Json const& v) {
  using R = AgentAttachment;
  // Built on the first call and shared by later ones. Entries must follow the member order of the
  // struct, since the array form goes by position.
  static std::vector<Field<R>> const fields{
      req("kind", &R::kind, read_kind),
      req("name", &R::name, read_string),
      nullable("media_type", &R::media_type, read_string),
      nullable("path", &R::path, read_string),
      nullable("data_url", &R::data_url, read_string),
  };
  return read_record<R>(v, "AgentAttachment", fields);
}

Result<AgentExternalRoot> read_root(Json const& v) {
  using R = AgentExternalRoot;
  static std::vector<Field<R>> const fields{
      req("path", &R::path, read_string),
      opt("can_edit", &R::can_edit, read_bool),
  };
  return read_record<R>(v, "AgentExternalRoot", fields);
}

Result<AgentReasoningRequest> read_reasoning(Json const& v) {
  using R = AgentReasoningRequest;
  static std::vector<Field<R>> const fields{
      opt("enabled", &R::enabled, read_bool),
      nullable("budget_tokens", &R::budget_tokens, read_int<std::uint32_t>),
      nullable("effort_value", &R::effort_value, read_string),
      opt("supports_thinking", &R::supports_thinking, read_bool),
  };
  return read_record<R>(v, "AgentReasoningRequest", fields);
}

Result<AgentSamplingRequest> read_sampling(Json const& v) {
  using R = AgentSamplingRequest;
  static std::vector<Field<R>> const fields{
      nullable("temperature", &R::temperature, read_f32),
      nullable("top_p", &R::top_p, read_f32),
      nullable("top_k", &R::top_k, read_int<std::int32_t>),
      nullable("min_p", &R::min_p, read_f32),
      nullable("frequency_penalty", &R::frequency_penalty, read_f32),
      nullable("presence_penalty", &R::presence_penalty, read_f32),
      nullable("repeat_penalty", &R::repeat_penalty, read_f32),
  };
  return read_record<R>(v, "AgentSamplingRequest", fields);
}

Result<AgentRagRequest> read_rag(Json const& v) {
  using R = AgentRagRequest;
  static std::vector<Field<R>> const fields{
      req("thread_collection", &R::thread_collection, read_string),
      nullable("project_collection", &R::project_collection, read_string),
      opt("attached_file_names", &R::attached_file_names, read_strings),
  };
  return read_record<R>(v, "AgentRagRequest", fields);
}

}  // namespace

Result<AgentTurnRequest> read_agent_turn_request(Json const& value) {
  using R = AgentTurnRequest;
  // Adding an entry anywhere but at the end shifts the positions of the array form, and a new
  // required entry raises its minimum length.
  static std::vector<Field<R>> const fields{
      req("run_id", &R::run_id, read_string),
      req("session_id", &R::session_id, read_string),
      req("model_id", &R::model_id, read_string),
      nullable("provider", &R::provider, read_string),
      opt("capabilities", &R::capabilities, read_strings),
      nullable("context_window", &R::context_window, read_int<std::uint64_t>),
      req("user_message", &R::user_message, read_string),
      nullable("selected_skill", &R::selected_skill, read_string),
      opt("attachments", &R::attachments, [](Json const& v) { return read_list<AgentAttachment>(v, read_attachment); }),
      nullable("working_dir", &R::working_dir, read_string),
      opt("external_roots", &R::external_roots,
          [](Json const& v) { return read_list<AgentExternalRoot>(v, read_root); }),
      nullable("max_steps", &R::max_steps, read_int<std::uint32_t>),
      opt("auto_approve", &R::auto_approve, read_bool),
      nullable("reasoning", &R::reasoning, read_reasoning),
      nullable("assistant_instructions", &R::assistant_instructions, read_string),
      nullable("sampling", &R::sampling, read_sampling),
      opt("sampling_overridden", &R::sampling_overridden, read_bool),
      opt("web_search", &R::web_search, read_bool),
      opt("mcp_enabled", &R::mcp_enabled, read_bool),
      opt("auto_approve_mcp", &R::auto_approve_mcp, read_bool),
      opt("disabled_mcp_tools", &R::disabled_mcp_tools, read_strings),
      nullable("rag", &R::rag, read_rag),
  };
  return read_record<R>(value, "AgentTurnRequest", fields);
}

// Repeated keys in text are refused by the parser, before any field is looked at. The record
// copies its strings out of `doc`, so it does not depend on the parsed document afterwards.
Result<AgentTurnRequest> read_agent_turn_request_text(std::string_view text) {
  auto doc = utils::parse_json_ordered(text);
  if (!doc) return tl::make_unexpected(doc.error().message);
  return read_agent_turn_request(*doc);
}

tl::expected<void, std::string> validate_collection_name(std::string_view name) {
  // Explicit ranges keep the test independent of the locale. The bytes of a non-ASCII letter lie
  // outside them, so "é" fails on its first byte.
  auto ok = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  bool valid = !name.empty();
  for (char c : name) valid = valid && ok(c);
  if (!valid) return tl::make_unexpected(fmt::format("Invalid collection name: '{}'", name));
  return {};
}

}  // namespace qc::agent::runtime

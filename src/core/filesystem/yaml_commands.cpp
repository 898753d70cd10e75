/*
 * Converts between YAML text and ordered JSON, and reads or writes such files once their path has
 * passed the allowed-roots check. Reading goes from the path check through the file text and a
 * hazard scan to yaml-cpp, whose node tree is then walked into JSON. Writing turns the whole value
 * into text before the target file is touched. Both directions share one scalar resolver: the
 * reader uses it to type plain scalars, and the writer uses it to decide which texts need quotes,
 * so a change to it alters both. Failures come back as error strings, and exceptions from the
 * parser or the emitter are turned into such strings.
 */
#include "core/filesystem/yaml_commands.h"

#include "core/filesystem/fs_commands.h"
#include "utils/file.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/process.h"
#include "utils/yaml_guard.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

namespace qc::filesystem {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty string gives false, so a lone "-" or a bare "0x" is not taken for a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t const int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  bool const int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t const frac_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = i > frac_start;
    // A dot needs digits on at least one side: "1." and ".5" pass, "." does not.
    if (!int_digits && !frac_digits) return false;
  } else if (!int_digits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t const exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole scalar a text.
    if (i == exp_start) return false;
  }
  // Everything must be consumed: "1.0.0" stops at the second dot and so stays a text.
  return i == s.size();
}

// strtod gives infinity on overflow, so "1e999" stays a text while "1e3" becomes 1000.0. Callers
// pass only strings already checked to be numbers, because strtod alone would also accept other
// forms.
OJson finite_or_text(std::string const& s) {
  double const d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return s;
  return d;
}

// The JSON value of a plain scalar by the YAML 1.2 core schema.
OJson resolve_plain(std::string const& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  std::string_view v = s;
  bool negative = false;
  std::string_view body = v;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Signed and unsigned parses differ in what they read. "-7" is parsed with its minus from v,
  // while "+5" is parsed from body, because from_chars accepts no plus sign. Non-negative numbers
  // thus reach the full unsigned 64-bit range. Leading zeros stay decimal: "012" is 12.
  if (all_of(body, is_digit)) {
    if (negative) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size()) return n;
    } else {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
      if (ec == std::errc() && p == body.data() + body.size()) return n;
    }
    // Too large for a 64-bit integer: a float, as the reader of the core schema takes it, or the
    // text when even a double cannot hold it (JSON has no infinity).
    return finite_or_text(s);
  }
  // No sign is allowed here: "0x1F" is 31 and "0o17" is 15, but "-0x1F" is a text. A value past 64
  // bits falls through to the float test, which stops at the letter, and so ends as a text too.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    std::string_view const digits = v.substr(2);
    bool const octal = v[1] == 'o';
    if (all_of(digits, octal ? is_octal : is_hex)) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, octal ? 8 : 16);
      if (ec == std::errc() && p == digits.data() + digits.size()) return n;
    }
  }
  if (is_core_float(v)) return finite_or_text(s);
  std::string_view inf = v;
  if (!inf.empty() && (inf.front() == '-' || inf.front() == '+')) inf.remove_prefix(1);
  // Infinity may carry a sign, not-a-number may not, so "-.inf" is null and "-.nan" is a text.
  if (inf == ".inf" || inf == ".Inf" || inf == ".INF" || v == ".nan" || v == ".NaN" || v == ".NAN") return nullptr;
  return s;
}

// Walks one document depth first. The node count runs across the whole walk, so each document
// needs a fresh Converter.
struct Converter {
  std::size_t nodes = 0;

  tl::expected<OJson, std::string> convert(YAML::Node const& node, std::size_t depth) {
    // Counts visits, not distinct nodes: an aliased list is walked again at each place it is used,
    // and each walk adds to the count. That is what bounds the size of the JSON built from a short
    // text with many aliases.
    if (++nodes > kMaxYamlNodes)
      return tl::make_unexpected(fmt::format("the YAML document expands to more than {} values", kMaxYamlNodes));
    // The root has depth 0, so depth 256 is still accepted and 257 is refused.
    if (depth > kMaxYamlDepth) return tl::make_unexpected(std::string("recursion limit exceeded"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return OJson(std::string());
        return OJson(nullptr);
      case YAML::NodeType::Scalar: {
        std::string const& text = node.Scalar();
        std::string const& tag = node.Tag();
        // yaml-cpp marks quoted scalars with the tag "!", which is how 'true' stays a text while a
        // plain true becomes a boolean. Other tags are not looked at; such scalars are typed by
        // their text.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return OJson(text);
        return resolve_plain(text);
      }
      case YAML::NodeType::Sequence: {
        OJson array = OJson::array();
        for (YAML::Node const& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          array.push_back(std::move(*v));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        OJson object = OJson::object();
        for (auto const& pair : node) {
          YAML::Node const& key = pair.first;
          std::string name;
          // Keys keep their raw text and are not typed, so 1 and "1" in one mapping are the same
          // name and count as duplicates. A null key gets the name null and collides with a quoted
          // "null" key in the same way.
          if (key.IsScalar())
            name = key.Scalar();
          else if (key.IsNull())
            name = "null";
          else
            return tl::make_unexpected(std::string("mapping keys must be texts, not sequences or mappings"));
          // Must come before the assignment below, which would silently replace the earlier value.
          if (object.contains(name))
            return tl::make_unexpected(fmt::format("duplicate entry with key {}", OJson(name).dump()));
          auto v = convert(pair.second, depth + 1);
          if (!v) return v;
          object[name] = std::move(*v);
        }
        return object;
      }
    }
    return OJson(nullptr);
  }
};

// True when the reader would turn the bare text into something other than a text: "12", "~" and
// the empty string need quotes, "1.0.0" does not.
bool needs_quotes(std::string const& text) { return !resolve_plain(text).is_string(); }

// Writes one value and recurses for its children, under the same depth bound as the reader. On an
// error the emitter is left with a half-written document, so the caller must drop its content.
tl::expected<void, std::string> emit(YAML::Emitter& out, OJson const& value, std::size_t depth) {
  if (depth > kMaxYamlDepth) return tl::make_unexpected(std::string("recursion limit exceeded"));
  switch (value.type()) {
    case OJson::value_t::null:
      out << YAML::Null;
      break;
    case OJson::value_t::boolean:
      out << value.get<bool>();
      break;
    case OJson::value_t::number_integer:
      out << value.get<std::int64_t>();
      break;
    case OJson::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      break;
    case OJson::value_t::number_float: {
      double const d = value.get<double>();
      if (!std::isfinite(d)) {
        out << YAML::Null;
        break;
      }
      // JSON's own form of the number ("1.0", "2.5e-07") is a float of the core schema.
      out << OJson(d).dump();
      break;
    }
    case OJson::value_t::string: {
      std::string const& s = value.get_ref<std::string const&>();
      // Covers only texts that would change type. Texts that are no valid plain scalar, such as
      // "a: b", are quoted by the emitter itself. The setting applies to the next scalar only, so
      // it is given anew for each one.
      if (needs_quotes(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case OJson::value_t::array:
      // An empty block sequence would have no item lines to show it; flow style writes it as [],
      // and the empty object below as {}.
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (OJson const& item : value)
        if (auto ok = emit(out, item, depth + 1); !ok) return ok;
      out << YAML::EndSeq;
      break;
    case OJson::value_t::object:
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out << YAML::Key;
        // Without quotes a key such as "~" would be read back as a null key and get the name null.
        if (needs_quotes(it.key())) out << YAML::DoubleQuoted;
        out << it.key() << YAML::Value;
        if (auto ok = emit(out, it.value(), depth + 1); !ok) return ok;
      }
      out << YAML::EndMap;
      break;
    case OJson::value_t::binary:
    case OJson::value_t::discarded:
      return tl::make_unexpected(std::string("the value has no YAML form"));
  }
  // The emitter records errors in its state instead of throwing, so each finished value is checked
  // and the first error ends the walk.
  if (!out.good()) return tl::make_unexpected(out.GetLastError());
  return {};
}

// An absolute argument replaces the data folder when joined, and a relative one is placed below
// it. The result can lie outside the folder in both cases, so callers must pass it to the
// allowed-path check before using it.
fs::path candidate_path(fs::path const& data_folder, std::string_view arg) {
  return utils::normalize_path(data_folder / std::string(arg));
}

}  // namespace

tl::expected<OJson, std::string> yaml_to_json(std::string_view text) {
  // Has to run before LoadAll: some inputs make the parser recurse too deep or loop, and the catch
  // blocks below could not stop either.
  if (auto hazard = utils::yaml_parser_hazard(text)) return tl::make_unexpected(std::move(*hazard));
  try {
    std::vector<YAML::Node> const docs = YAML::LoadAll(std::string(text));
    // Empty input and input with only comments contain no document, which is an error and not
    // null.
    if (docs.empty()) return tl::make_unexpected(std::string("EOF while parsing a value"));
    if (docs.size() > 1)
      return tl::make_unexpected(
          std::string("deserializing from YAML containing more than one document is not supported"));
    Converter converter;
    return converter.convert(docs.front(), 0);
  } catch (YAML::Exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  } catch (std::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

tl::expected<std::string, std::string> json_to_yaml(OJson const& value) {
  try {
    YAML::Emitter out;
    out << YAML::Block;
    if (auto ok = emit(out, value, 0); !ok) return tl::make_unexpected(ok.error());
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (std::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

tl::expected<OJson, std::string> read_yaml(YamlContext const& context, std::string_view path) {
  fs::path const candidate = candidate_path(context.data_folder, path);
  // Stands in when the caller has no managed state; a models root learned during the call is then
  // lost with it, and the next call starts with none.
  state::CoreModelRoot empty;
  state::CoreModelRoot& cache = context.model_root != nullptr ? *context.model_root : empty;
  // The check comes before the file is opened, so a refused path gives the same error whether or
  // not the file exists.
  if (!is_allowed_yaml_path(candidate, context.data_folder, cache, context.core))
    return tl::make_unexpected(fmt::format("Error: path {} is not under velmo_data_folder {}", path_text(candidate),
                                           path_text(context.data_folder)));
  auto text = utils::read_file(candidate);
  if (!text) return tl::make_unexpected(std::move(text).error().message);
  return yaml_to_json(*text);
}

tl::expected<void, std::string> write_yaml(YamlContext const& context, OJson const& data, std::string_view save_path) {
  fs::path const candidate = candidate_path(context.data_folder, save_path);
  state::CoreModelRoot empty;
  state::CoreModelRoot& cache = context.model_root != nullptr ? *context.model_root : empty;
  if (!is_allowed_yaml_path(candidate, context.data_folder, cache, context.core))
    return tl::make_unexpected(fmt::format("Error: save path {} is not under velmo_data_folder {}",
                                           path_text(candidate), path_text(context.data_folder)));
  // The whole text first, then one replace: a value the writer refuses, a full disk or a crash
  // leaves the old file as it was.
  auto text = json_to_yaml(data);
  if (!text) return tl::make_unexpected(std::move(text).error());
  auto written = utils::replace_file(candidate, *text);
  if (!written) return tl::make_unexpected(std::move(written).error().message);
  return {};
}

}  // namespace qc::filesystem

/*
 * Splits a YAML list of patch mappings into patches that carry both a parsed value and their
 * source text, so that saving can copy untouched patches as read and emit anew just the changed
 * ones. Reading runs from split_dsh_profile through yaml_to_json, which parses with yaml-cpp and
 * converts the nodes to ordered JSON. Writing runs through dsh_profile_text, which picks stored
 * text or the block emitter for each patch. If the line-wise cut disagrees with the parsed list,
 * rewrite_all is set and output comes from values alone. Edits go through edit_dsh_patch, whose
 * flag makes a changed value reach the output.
 */
#include "core/system/agents/dsh_patches.h"

#include "core/system/agents/hermes_text.h"

#include "utils/yaml_guard.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>

namespace qc::agents {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them, and joined in order they give it back
// exactly. "a\nb" yields "a\n" and "b"; a final line feed adds no empty line.
std::vector<std::string_view> lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The line feed has to go first, since a carriage return is at the end only after that: "-\r\n"
// becomes "-".
std::string_view bare(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_comment_line(std::string_view line) {
  auto t = trim(line);
  return !t.empty() && t.front() == '#';
}

bool blank_or_comment(std::string_view line) {
  auto t = trim(line);
  return t.empty() || t.front() == '#';
}

// Just a dash in column zero counts, so items of nested, indented sequences do not start a patch.
// "---" and a dash followed by a tab are not matched either.
bool is_patch_start(std::string_view line) {
  auto b = bare(line);
  return b == "-" || b.starts_with("- ");
}

// Core-schema typing of a plain scalar.
OrderedJson plain_scalar(std::string const& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // False when nothing is left to test, so a lone "+" or "-" does not pass as an integer.
  auto all = [&](std::size_t from, auto pred) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
      if (!pred(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  std::size_t const sign = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (all(sign, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // strtoll and strtoull report overflow through errno and do not reset it on success, so a
    // stale value would look like an overflow.
    errno = 0;
    char* end = nullptr;
    // Negative integers are held signed and the rest unsigned, which keeps 18446744073709551615
    // exact. One more than that overflows and falls to the strtod below, becoming a float.
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0) return v;
    } else {
      unsigned long long v = std::strtoull(s.c_str() + sign, &end, 10);
      if (errno == 0) return v;
    }
    return std::strtod(s.c_str(), nullptr);
  }
  // The prefix must open the text, so "-0x1F" is no number here. A value past 64 bits falls
  // through, and since the float scan stops at the "x" or "o" it ends as a string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    int const base = s[1] == 'x' ? 16 : 8;
    bool const ok =
        all(2, [&](unsigned char c) { return base == 16 ? std::isxdigit(c) != 0 : (c >= '0' && c <= '7'); });
    if (ok) {
      errno = 0;
      unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, base);
      if (errno == 0) return v;
    }
  }
  std::string_view const rest = std::string_view(s).substr(sign);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return sign && s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = sign;
  // Counts digits on both sides of the point, so "1." and ".5" are floats while "." alone stays a
  // string.
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp_digits;
    // The exponent is consumed only if it has a digit. "1e5" reaches the end of the text and is a
    // float; "1e" leaves `i` on the "e" and is returned as a string.
    if (exp_digits > 0) i = j;
  }
  if (digits > 0 && i == s.size()) return std::strtod(s.c_str(), nullptr);
  return s;
}

// Recursive conversion of a node tree; the first error in a subtree is handed up unchanged and
// ends the walk.
struct Converter {
  std::size_t budget = 200'000;  // aliases can make a small text a huge tree
  tl::expected<OrderedJson, std::string> operator()(YAML::Node const& node, std::size_t depth) {
    // All recursive calls share the one budget, and an alias spends it again at each place it is
    // used. The node that brings it to zero is refused, so 199,999 nodes pass and the next fails.
    if (budget == 0 || --budget == 0) return tl::make_unexpected(std::string("the document is too large"));
    if (depth > utils::kYamlMaxNesting) return tl::make_unexpected(std::string("the document is nested too deeply"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 12 becomes a number and "12"
        // stays a string. A scalar with an explicit tag also becomes a string, and the tag itself
        // is lost.
        if (node.Tag() == "?") return plain_scalar(node.Scalar());
        return OrderedJson(node.Scalar());
      case YAML::NodeType::Sequence: {
        OrderedJson out = OrderedJson::array();
        for (auto const& item : node) {
          auto v = (*this)(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        OrderedJson out = OrderedJson::object();
        for (auto const& kv : node) {
          if (!kv.first.IsScalar()) return tl::make_unexpected(std::string("a mapping key is not a string"));
          auto v = (*this)(kv.second, depth + 1);
          if (!v) return v;
          // Keys are taken as their text without typing, so `1:` becomes the key "1". Assigning to
          // an existing key keeps its position and replaces its value.
          out[kv.first.Scalar()] = std::move(*v);
        }
        return out;
      }
    }
    return nullptr;
  }
};

std::string scalar_text(OrderedJson const& v) {
  if (v.is_string()) return hermes_scalar(v.get_ref<std::string const&>());
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // The JSON dump writes NaN and infinities as null, so they are spelled in YAML here; finite
  // floats go on to dump().
  if (v.is_number_float()) {
    double const d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  // Just empty containers get this far, because `block` lays out the others itself.
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return v.dump();
}

// Compared with the key as emitted, quotes and escapes included. A character takes at least one
// byte, so a key within this limit is also below the parser's 1024 characters.
constexpr std::size_t kMaxImplicitKeyBytes = 1000;

// Block style has no notation for an empty container, so those count as flat and are written as {}
// or [].
bool is_nested(OrderedJson const& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// Writes `v` with its lines indented by `indent`; the first line begins with `lead` in place of
// the indentation (after "- " of a sequence item it is empty).
void block(OrderedJson const& v, std::size_t indent, std::string& out, std::string_view lead) {
  bool first = true;
  auto start_line = [&] {
    if (first)
      out += lead;
    else
      out.append(indent, ' ');
    first = false;
  };
  if (!is_nested(v)) {
    start_line();
    out += scalar_text(v) + "\n";
    return;
  }
  if (v.is_object()) {
    for (auto const& [k, val] : v.items()) {
      start_line();
      std::string const key = hermes_scalar(k);
      if (key.size() > kMaxImplicitKeyBytes) {
        // Longer keys must be explicit: the parser refuses an implicit key past 1024 characters.
        out += "? " + key + "\n";
        // The ":" of an explicit key must stand in the column of its "?". That is `indent` even
        // when the "?" followed a "- " and had an empty lead.
        out.append(indent, ' ');
        out += ":";
      } else {
        out += key + ":";
      }
      if (is_nested(val)) {
        out += "\n";
        // The child starts on its own line, so its lead is the full indentation: {"a":{"b":1}}
        // gives "a:" and then "  b: 1".
        block(val, indent + 2, out, std::string(indent + 2, ' '));
      } else {
        out += " " + scalar_text(val) + "\n";
      }
    }
    return;
  }
  for (auto const& item : v) {
    start_line();
    out += "- ";
    // The item continues on the dash's line, hence the empty lead, and its later lines align two
    // columns in: [{"a":1,"b":2}] gives "- a: 1" and then "  b: 2".
    block(item, indent + 2, out, "");
  }
}

}  // namespace

tl::expected<OrderedJson, std::string> yaml_to_json(std::string_view text) {
  // Has to come before LoadAll, so that text reported as a hazard does not reach the parser.
  if (auto hazard = utils::yaml_parser_hazard(text)) return tl::make_unexpected(*hazard);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (YAML::Exception const& e) {
    // yaml-cpp marks count lines and columns from zero, hence the added ones.
    return tl::make_unexpected(e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
                               std::to_string(e.mark.column + 1));
  }
  if (docs.empty()) return OrderedJson(nullptr);
  if (docs.size() > 1) return tl::make_unexpected(std::string("more than one YAML document"));
  Converter convert;
  return convert(docs.front(), 0);
}

std::string json_to_yaml(OrderedJson const& value) {
  std::string out;
  block(value, 0, out, "");
  return out;
}

// Control characters other than tab, line feed and carriage return are not YAML text.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would test as below 0x20
    // without this cast.
    auto const u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) return true;
  }
  return false;
}

// Lines that the line-wise splitter and the YAML parser may cut or indent differently: a carriage
// return without its line feed, or a tab among a line's leading blanks. Such a file is rewritten
// whole from its values.
bool breaks_lines_unlike_the_parser(std::string_view text) {
  bool leading = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '\n') {
      leading = true;
      continue;
    }
    if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    if (c == '\t' && leading) return true;
    if (c != ' ' && c != '\t') leading = false;
  }
  return false;
}

// Quotes are not tracked: a "!" counts after a blank, a comma or an opening bracket even inside a
// quoted string, while the one in `a!b` does not. Just whole-line comments are skipped.
bool has_yaml_tag(std::string_view text) {
  for (auto line : lines_keeping_ends(text)) {
    if (is_comment_line(line)) continue;
    bool token_start = true;
    for (char c : line) {
      if (is_ws(c) || c == ',' || c == '[' || c == '{') {
        token_start = true;
        continue;
      }
      if (token_start && c == '!') return true;
      token_start = false;
    }
  }
  return false;
}

// Parses the text as a whole first, then cuts it by lines and accepts the cut only where it agrees
// with that parse.
tl::expected<DshProfile, std::string> split_dsh_profile(std::string_view text, std::string const& path) {
  if (has_control_character(text))
    return tl::make_unexpected(path + " holds control characters. Fix or remove the file and try again.");
  auto doc = yaml_to_json(text);
  if (!doc)
    return tl::make_unexpected("Could not parse " + path + ": " + doc.error() +
                               ". Fix or remove the file and try again.");
  if (!doc->is_null() && !doc->is_array())
    return tl::make_unexpected(path + " is not a YAML list of patches. Fix or remove it and try again.");
  OrderedJson const list = doc->is_null() ? OrderedJson::array() : *doc;

  // Keeps values alone, so comments and layout are lost on saving. Tags would be lost too, which
  // is why text holding one is refused.
  auto fallback = [&]() -> tl::expected<DshProfile, std::string> {
    if (has_yaml_tag(text))
      return tl::make_unexpected(
          path +
          " uses `!!js` expressions in a layout Quorix Chat cannot edit without losing them. Add "
          "the Quorix Chat provider in DeepSeek Harness's Settings → Models instead.");
    DshProfile p;
    p.rewrite_all = true;
    for (auto const& item : list) {
      if (!item.is_object())
        return tl::make_unexpected(path + " has a patch that is not a mapping. Fix or remove it and try again.");
      p.patches.push_back(DshPatch{item, std::nullopt, {}, false});
    }
    return p;
  };

  if (breaks_lines_unlike_the_parser(text)) return fallback();
  auto const lines = lines_keeping_ends(text);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_patch_start(lines[i])) starts.push_back(i);
  DshProfile profile;
  std::size_t const first = starts.empty() ? lines.size() : starts.front();
  for (std::size_t i = 0; i < first; ++i) {
    std::string_view const t = trim(lines[i]);
    if (t.empty() || t.front() == '#' || t == "---") {
      profile.prefix += lines[i];
    } else if (t == "[]" && list.empty()) {
      // The marker of an empty list is dropped, since dsh_profile_text writes its own and a kept
      // one would clash with a patch added later.
      continue;
    } else {
      // Reached by layouts with no column-zero dash, such as a flow list or an indented sequence.
      return fallback();
    }
  }
  // Catches an item that starts in another way, such as a dash followed by a tab, and a dash line
  // that is not an item.
  if (starts.size() != list.size()) return fallback();
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t const end = k + 1 < starts.size() ? starts[k + 1] : lines.size();
    std::size_t body_end = end;
    while (body_end > starts[k] + 1 && blank_or_comment(lines[body_end - 1])) --body_end;
    std::string body, trailing;
    for (std::size_t i = starts[k]; i < body_end; ++i) body += lines[i];
    for (std::size_t i = body_end; i < end; ++i) trailing += lines[i];
    // Each body must parse by itself to one mapping. A patch using an alias whose anchor lies in
    // another patch fails here and sends the whole file to the fallback.
    auto alone = yaml_to_json(body);
    if (!alone || !alone->is_array() || alone->size() != 1 || !(*alone)[0].is_object()) return fallback();
    profile.patches.push_back(DshPatch{(*alone)[0], body, trailing, false});
  }
  return profile;
}

std::string dsh_profile_text(DshProfile const& profile) {
  if (profile.rewrite_all) {
    if (profile.patches.empty()) return "[]\n";
    OrderedJson list = OrderedJson::array();
    for (auto const& p : profile.patches) list.push_back(p.value);
    return json_to_yaml(list);
  }
  std::string out = profile.prefix;
  for (auto const& p : profile.patches) {
    // The last patch of a file may lack its line feed; without this, a patch appended after it
    // would join its line.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    // A new or edited patch is emitted as a one-item list, which supplies its dash.
    if (p.text && !p.modified)
      out += *p.text;
    else
      out += json_to_yaml(OrderedJson::array({p.value}));
    out += p.trailing;
  }
  // Keeps the output a YAML list once the last patch is gone, below any comments in the prefix.
  if (profile.patches.empty()) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "[]\n";
  }
  return out;
}

// Searches from the end, so the last match wins. A patch without a name matches any `name`, one
// whose name differs or is not a string is passed over, and the mere presence of "remove" excludes
// a patch.
std::optional<std::size_t> find_dsh_patch(std::vector<DshPatch> const& patches, std::string_view id,
                                          std::string_view name) {
  for (std::size_t i = patches.size(); i-- > 0;) {
    auto const& v = patches[i].value;
    if (!v.is_object()) continue;
    auto pid = v.find("id");
    if (pid == v.end() || !pid->is_string() || pid->get_ref<std::string const&>() != id) continue;
    if (v.contains("remove")) continue;
    auto pname = v.find("name");
    if (pname != v.end() && !(pname->is_string() && pname->get_ref<std::string const&>() == name)) continue;
    return i;
  }
  return std::nullopt;
}

tl::expected<OrderedJson*, std::string> edit_dsh_patch(DshProfile& profile, std::size_t index,
                                                       std::string const& path) {
  DshPatch& patch = profile.patches[index];
  // A patch without text needs no check here: the fallback has already refused tagged files, and
  // new patches have no source to lose.
  if (patch.text && has_yaml_tag(*patch.text)) {
    std::string id;
    if (auto it = patch.value.find("id"); it != patch.value.end() && it->is_string()) id = it->get<std::string>();
    return tl::make_unexpected("The `" + id + "` patch in " + path +
                               " uses `!!js` expressions Quorix Chat cannot keep. Edit it in DeepSeek Harness's "
                               "Settings instead.");
  }
  // Set before the caller changes anything; without it dsh_profile_text would copy the old text
  // and drop the edit.
  patch.modified = true;
  return &patch.value;
}

}  // namespace qc::agents

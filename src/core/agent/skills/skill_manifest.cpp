/*
 * Turns SKILL.md text into a checked manifest and body, and writes such text back. Parsing evens
 * out line ends, cuts the front matter from the body and converts its YAML to JSON, returning at
 * once on a structural error. Faults in the fields gather in one list instead, so a single error
 * text names them all. Writing decides on quotes by emitting a text plain and reading it back
 * through the same YAML reader that parsing uses, so a change in that reader affects both what is
 * accepted and what is quoted.
 */
#include "core/agent/skills/skill_manifest.h"

#include "core/filesystem/yaml_commands.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace qc::agent::skills {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The unknown-field message in parse_skill_md spells out these keys by hand, so a new key has to
// be added in both places.
constexpr std::array<std::string_view, 7> kKeys = {
    "name", "description", "version", "requires_tools", "requires_scripts", "dangerous", "platforms"};

// Words the type of a front matter that is not a mapping, for the "invalid type" error. A front
// matter of just 5 gives "integer `5`".
std::string kind_of(OJson const& v) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "unit value";
    case OJson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case OJson::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case OJson::value_t::string:
      return fmt::format("string {}", v.dump());
    case OJson::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Tests decoded code points, not bytes, because 0x80 to 0x9F also occur as UTF-8 continuation
// bytes: "À" is C3 80 and must pass, while U+0080 must not. Tabs and line feeds count as control
// characters. The loop relies on decode_utf8 moving `pos` forward.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t const c = utils::decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A present, non-null value of the front matter.
OJson const* field(OJson const& doc, std::string_view key) {
  // A key written without a value counts as absent, so `dangerous:` alone keeps the default
  // instead of being a type error.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

// A required text field: its trimmed value, or empty with the messages added.
std::string required_text(OJson const& doc, std::string_view key, std::vector<std::string>& problems) {
  std::string value;
  if (OJson const* v = field(doc, key)) {
    if (v->is_string())
      value = std::string(utils::trim_whitespace(v->get_ref<std::string const&>()));
    else
      problems.push_back(fmt::format("`{}` must be a string", key));
  }
  // A value of the wrong type leaves `value` empty and so gets this message too: `name: [a]`
  // reports both "must be a string" and "is required".
  if (value.empty()) problems.push_back(fmt::format("`{}` is required and must be a non-empty string", key));
  return value;
}

// Collects trimmed entries without repeats, in order of first mention: [a, ' a ', b] gives a, b.
// The key is looked up directly and not through field(), so `requires_tools:` with no value is an
// error while a missing key gives an empty list.
std::vector<std::string> text_list(OJson const& doc, std::string_view key, std::vector<std::string>& problems) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_array()) {
    problems.push_back(fmt::format("`{}` must be a list of strings", key));
    return out;
  }
  for (OJson const& item : *it) {
    std::string const trimmed =
        item.is_string() ? std::string(utils::trim_whitespace(item.get_ref<std::string const&>())) : "";
    // Entries that are not strings were turned into "" above, so they share this message with
    // blank ones. Each bad entry adds its own copy.
    if (trimmed.empty()) {
      problems.push_back(fmt::format("`{}` entries must be non-empty strings", key));
      continue;
    }
    if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  }
  return out;
}

// The limit counts code points, not bytes, and is inclusive: 512 times "ü" is 1024 bytes and still
// fits a limit of 512. A value can fail both tests and add two messages.
void check_line(std::string_view key, std::string_view value, std::size_t limit, std::vector<std::string>& problems) {
  if (has_control_character(value))
    problems.push_back(fmt::format("`{}` must be a single line without control characters", key));
  if (utils::count_code_points(value) > limit)
    problems.push_back(fmt::format("`{}` must be at most {} characters", key, limit));
}

}  // namespace

// These spellings must stay equal to the ones parse_skill_md compares against, or a rewritten
// `platforms` list would no longer parse.
std::string_view platform_name(SkillPlatform platform) {
  switch (platform) {
    case SkillPlatform::Darwin:
      return "darwin";
    case SkillPlatform::Linux:
      return "linux";
    case SkillPlatform::Win32:
      return "win32";
  }
  return "";
}

bool validate_skill_name(std::string_view name) {
  // The length test comes first because front() and back() need a non-empty name.
  if (name.size() < 2 || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-'; });
}

tl::expected<ParsedSkill, std::string> parse_skill_md(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  // Drops a carriage return only directly before a line feed, so the delimiter searches below need
  // to know "\n" alone. A lone carriage return stays in the text.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  if (!text.starts_with("---\n"))
    return tl::make_unexpected(std::string("SKILL.md must start with YAML frontmatter delimited by ---"));
  std::string_view const rest = std::string_view(text).substr(4);
  // The first line that begins with three hyphens closes the front matter, whatever follows them.
  // The search starts after the opening line's own line feed, so "---\n---\n" has no closing
  // delimiter: nothing is left in front of the second line to match "\n".
  std::size_t const close = rest.find("\n---");
  if (close == std::string_view::npos)
    return tl::make_unexpected(std::string("SKILL.md frontmatter is not closed with ---"));
  std::string_view const front = rest.substr(0, close);
  // The 4 skips "\n---" and nothing more, so for a closing line "----extra" the body starts with
  // "-extra". Only line feeds at the very start of the body are removed next; later blank lines
  // stay.
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);

  auto doc = filesystem::yaml_to_json(front);
  if (!doc) return tl::make_unexpected("Invalid YAML frontmatter: " + doc.error());
  if (!doc->is_object())
    return tl::make_unexpected(
        fmt::format("Invalid YAML frontmatter: invalid type: {}, expected struct RawSkillManifest", kind_of(*doc)));
  // An unknown key ends the parse here, before any field is checked, so its message is never
  // joined with field problems.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (std::find(kKeys.begin(), kKeys.end(), it.key()) != kKeys.end()) continue;
    return tl::make_unexpected(
        fmt::format("Invalid YAML frontmatter: unknown field `{}`, expected one of `name`, `description`, `version`, "
                    "`requires_tools`, `requires_scripts`, `dangerous`, `platforms`",
                    it.key()));
  }

  std::vector<std::string> problems;
  ParsedSkill out;
  SkillManifest& m = out.manifest;

  m.name = required_text(*doc, "name", problems);
  // An empty name already has its message from required_text, so the pattern is tested only on a
  // name that was given.
  if (!m.name.empty() && !validate_skill_name(m.name))
    problems.emplace_back("`name` must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'");
  m.description = required_text(*doc, "description", problems);

  bool version_given = false;
  if (OJson const* v = field(*doc, "version")) {
    if (!v->is_string()) {
      problems.emplace_back("`version` must be a string");
    } else if (std::string const t{utils::trim_whitespace(v->get_ref<std::string const&>())}; !t.empty()) {
      m.version = t;
      version_given = true;
    }
  }
  m.requires_tools = text_list(*doc, "requires_tools", problems);
  m.requires_scripts = text_list(*doc, "requires_scripts", problems);

  // The order of the checks sets the order of the messages in the joined error. Length and control
  // character checks for the texts and lists come after those fields have been read, so type
  // errors in them are named first.
  if (!m.description.empty()) check_line("description", m.description, 512, problems);
  if (version_given) check_line("version", m.version, 64, problems);
  for (auto const& [key, list] :
       {std::pair<std::string_view, std::vector<std::string> const*>{"requires_tools", &m.requires_tools},
        {"requires_scripts", &m.requires_scripts}}) {
    // The count is taken after bad and repeated entries were dropped, so 33 entries with one
    // repeat pass.
    if (list->size() > 32) problems.push_back(fmt::format("`{}` must contain at most {} entries", key, 32));
    for (std::string const& entry : *list) check_line(key, entry, 128, problems);
  }

  if (OJson const* v = field(*doc, "dangerous")) {
    if (v->is_boolean())
      m.dangerous = v->get<bool>();
    else
      problems.emplace_back("`dangerous` must be a boolean");
  }

  if (OJson const* v = field(*doc, "platforms")) {
    if (!v->is_array()) {
      problems.emplace_back("`platforms` must be a list of strings (darwin/linux/win32)");
    } else {
      std::vector<SkillPlatform> platforms;
      for (OJson const& item : *v) {
        std::optional<SkillPlatform> p;
        if (item.is_string()) {
          std::string const& s = item.get_ref<std::string const&>();
          if (s == "darwin")
            p = SkillPlatform::Darwin;
          else if (s == "linux")
            p = SkillPlatform::Linux;
          else if (s == "win32")
            p = SkillPlatform::Win32;
        }
        // Platform names are compared exactly, without trimming or case folding, so "Linux" is
        // refused. The loop goes on after a bad entry, adding one message for each.
        if (!p) {
          problems.emplace_back("`platforms` entries must be one of darwin, linux, win32");
          continue;
        }
        if (std::find(platforms.begin(), platforms.end(), *p) == platforms.end()) platforms.push_back(*p);
      }
      // Set even when the list is empty: `platforms: []` stays distinct from a missing key, which
      // means every platform.
      m.platforms = std::move(platforms);
    }
  }

  // One problem is enough to refuse the whole manifest; no partly filled result is returned.
  if (!problems.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += problems[i];
    }
    return tl::make_unexpected("Invalid SKILL.md frontmatter: " + joined);
  }
  // `body` is a view into the local `text`, so it has to be copied before returning.
  out.body = std::string(body);
  return out;
}

namespace {

// One scalar written alone; quoted on request, else in the form the writer chooses.
tl::expected<std::string, std::string> emit_scalar(std::string const& text, bool double_quoted) {
  YAML::Emitter out;
  if (double_quoted) out << YAML::DoubleQuoted;
  out << text;
  if (!out.good()) return tl::make_unexpected(out.GetLastError());
  return std::string(utils::trim_whitespace(out.c_str()));
}

// Compares the type as well as the content, so "1.0" read back as a number does not match. A
// scalar the reader cannot parse counts as not matching.
bool reads_back_as(std::string const& scalar, std::string const& text) {
  auto back = filesystem::yaml_to_json(scalar);
  return back && back->is_string() && back->get_ref<std::string const&>() == text;
}

// Whether `text` must be double-quoted to read back unchanged: the writer leaves some texts
// plain that the reader takes for a number, a boolean or null ("1.0", "true", "~").
tl::expected<bool, std::string> needs_double_quotes(std::string const& text) {
  auto plain = emit_scalar(text, false);
  if (!plain) return tl::make_unexpected(plain.error());
  return !reads_back_as(*plain, text);
}

tl::expected<void, std::string> emit_text(YAML::Emitter& out, std::string const& text) {
  auto quoted = needs_double_quotes(text);
  if (!quoted) return tl::make_unexpected(quoted.error());
  // The quoting request holds for the next value only, so it must directly precede the text and
  // does not carry over to later ones.
  if (*quoted) out << YAML::DoubleQuoted;
  out << text;
  return {};
}

// After a failed item the sequence is left open in `out`, so a caller must give up the emitter on
// error, as rewritten_skill_md does by returning.
tl::expected<void, std::string> emit_list(YAML::Emitter& out, std::vector<std::string> const& items) {
  // An empty list must be written as `[]`: a key with nothing after it would read as null, which
  // text_list refuses.
  if (items.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (std::string const& item : items)
    if (auto ok = emit_text(out, item); !ok) return ok;
  out << YAML::EndSeq;
  return {};
}

}  // namespace

tl::expected<std::string, std::string> yaml_string_scalar(std::string_view text) {
  // Exceptions raised while emitting, reading back or dumping become the error value. dump() for
  // one throws on text that is not valid UTF-8.
  try {
    std::string const value(text);
    auto quoted = needs_double_quotes(value);
    if (!quoted) return tl::make_unexpected(quoted.error());
    auto scalar = emit_scalar(value, *quoted);
    // The chosen form, quoted or plain, is read back once more, so a text that even quotes cannot
    // preserve gives an error and not an altered value.
    if (scalar && !reads_back_as(*scalar, value))
      return tl::make_unexpected(fmt::format("the text {} has no YAML scalar form", OJson(value).dump()));
    return scalar;
  } catch (std::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

tl::expected<std::string, std::string> new_skill_md(std::string_view name, std::string_view description,
                                                    std::string_view instructions) {
  // A description with a line break gets a scalar here without an error; it is parse_skill_md that
  // refuses it, which is why the result has to be parsed before use.
  auto scalar = yaml_string_scalar(description);
  if (!scalar) return tl::make_unexpected(scalar.error());
  return fmt::format("---\nname: {}\ndescription: {}\nversion: 0.0.0\n---\n{}\n", name, *scalar, instructions);
}

tl::expected<std::string, std::string> rewritten_skill_md(SkillManifest const& manifest, std::string_view description,
                                                          std::string_view instructions) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    auto text_value = [&](char const* key, std::string const& value) {
      out << YAML::Key << key << YAML::Value;
      return emit_text(out, value);
    };
    if (auto ok = text_value("name", manifest.name); !ok) return tl::make_unexpected(ok.error());
    // The description comes from the parameter; the one in `manifest` is ignored.
    if (auto ok = text_value("description", std::string(description)); !ok) return tl::make_unexpected(ok.error());
    if (auto ok = text_value("version", manifest.version); !ok) return tl::make_unexpected(ok.error());
    out << YAML::Key << "requires_tools" << YAML::Value;
    if (auto ok = emit_list(out, manifest.requires_tools); !ok) return tl::make_unexpected(ok.error());
    out << YAML::Key << "requires_scripts" << YAML::Value;
    if (auto ok = emit_list(out, manifest.requires_scripts); !ok) return tl::make_unexpected(ok.error());
    out << YAML::Key << "dangerous" << YAML::Value << manifest.dangerous;
    // An unset list writes no key, since a missing key is what reads back as every platform. A set
    // but empty list is written as `platforms: []`.
    if (manifest.platforms) {
      std::vector<std::string> names;
      for (SkillPlatform p : *manifest.platforms) names.emplace_back(platform_name(p));
      out << YAML::Key << "platforms" << YAML::Value;
      if (auto ok = emit_list(out, names); !ok) return tl::make_unexpected(ok.error());
    }
    out << YAML::EndMap;
    if (!out.good()) return tl::make_unexpected(out.GetLastError());
    // The emitter's text ends without a line feed, so the format adds one. Without it the closing
    // hyphens would not start a line and the parser would not find them.
    return fmt::format("---\n{}\n---\n{}\n", out.c_str(), instructions);
  } catch (std::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

tl::expected<fs::path, std::string> ensure_skills_dir(fs::path const& data_folder) {
  fs::path const dir = data_folder / "agent-skills";
  std::error_code ec;
  // A directory that already exists is not an error, so repeated calls succeed. The error_code
  // overload reports file system failures without throwing.
  fs::create_directories(dir, ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Failed to create Agent skills directory '{}': {}",
                                           utils::to_utf8_lossy(dir.native()), utils::os_error(ec).message));
  return dir;
}

}  // namespace qc::agent::skills

/*
 * Edits a YAML config as a list of lines rather than through a parser: the text is split, blocks
 * and keys are found by indentation, lines are replaced in place, and the list is joined again.
 * hermes_configure_text writes the settings and returns a record of what it replaced or added;
 * hermes_undo_text takes that record back and reverts a value only where it still matches. Inserts
 * and erases shift line indexes, so blocks are looked up again between steps. The two env
 * functions at the end do the same for the no-proxy lines, with markers as their record.
 */
#include "core/system/agents/hermes_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qc::agents {

namespace {

// This is also the order in which keys are written to a new model block. Each name needs an entry
// in the `values` map of hermes_configure_text, since `values.at` throws on an unknown key.
constexpr std::array<std::string_view, 5> kModelKeys{"default", "provider", "base_url", "api_key", "context_length"};

// Carriage return counts as a space, so lines from a CRLF file, which keep their "\r" after the
// split, still compare and trim like the others.
bool is_yaml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_yaml_space(std::string_view s) {
  while (!s.empty() && is_yaml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_yaml_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_yaml_space(s.back())) s.remove_suffix(1);
  return s;
}

using Lines = std::vector<std::string>;

// A final line feed ends the last line and opens no new one: "a\nb" and "a\nb\n" both give two
// lines, while "a\n\n" gives "a" and an empty line.
Lines split(std::string_view text) {
  Lines lines;
  if (text.empty()) return lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t const nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The text ends in a line feed whatever the last line is. An empty last line already supplies it,
// so {"a", ""} gives "a\n", and an empty list gives "\n".
std::string join(Lines const& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

bool is_blank_or_comment(std::string_view line) {
  auto const t = trim_yaml_space(line);
  return t.empty() || t.front() == '#';
}

bool blank(std::string_view line) { return trim_yaml_space(line).empty(); }

std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// Decides where blocks end. Comments and "- " items in the first column are not keys, so an
// unindented list still belongs to the key above it, and so does a line without a colon.
bool is_top_level_key_line(std::string_view line) {
  if (line.empty()) return false;
  char const c = line.front();
  if (c == ' ' || c == '\t' || c == '#' || c == '-') return false;
  return line.find(':') != std::string_view::npos;
}

// A "#" starts a comment only at the beginning or after a space: "a#b" stays whole, "a #b" becomes
// "a ".
std::string_view remove_comment(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 || is_yaml_space(s[i - 1]))) return s.substr(0, i);
  return s;
}

// The value after a key's ":": a quoted scalar whole (a "#" inside it is no comment), else the
// text before a comment; trimmed.
std::string_view value_text(std::string_view after_colon) {
  std::string_view const t = trim_yaml_space(after_colon);
  if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
    char const q = t.front();
    for (std::size_t i = 1; i < t.size(); ++i) {
      // In double quotes a backslash takes the next character with it, so an escaped quote does
      // not end the value. Single quotes have no such escape; there a doubled quote stands for
      // one.
      if (q == '"' && t[i] == '\\') {
        ++i;
        continue;
      }
      if (t[i] == q) {
        if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
          ++i;
          continue;
        }
        return t.substr(0, i + 1);
      }
    }
  }
  // Plain values end up here, and so does a value whose opening quote is never closed.
  return trim_yaml_space(remove_comment(t));
}

std::string_view line_value(std::string_view line) {
  std::size_t const colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return value_text(line.substr(colon + 1));
}

std::string_view line_key(std::string_view line) { return trim_yaml_space(line.substr(0, line.find(':'))); }

// Takes off one matching outer pair and leaves escapes inside as they are. It serves comparison,
// not decoding.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// A half-open range of line indexes. It holds only until lines are inserted or erased inside or
// above it.
struct Block {
  std::size_t key = 0;  // the key line
  std::size_t end = 0;  // one past the block's last line
};

// The first matching key wins. The block runs to the next top-level key, so blank lines and
// comments just above that next key count as part of this block.
std::optional<Block> find_block(Lines const& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_top_level_key_line(lines[i]) || line_key(lines[i]) != key) continue;
    std::size_t e = i + 1;
    while (e < lines.size() && !is_top_level_key_line(lines[e])) ++e;
    return Block{i, e};
  }
  return std::nullopt;
}

void drop_trailing_blank(Lines& lines) {
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
}

// The first real child sets the indentation for the block, returned as its own characters so that
// tabs are kept. A block without children gets two spaces.
std::string child_indent(Lines const& lines, Block const& b) {
  for (std::size_t i = b.key + 1; i < b.end; ++i)
    if (!is_blank_or_comment(lines[i])) return lines[i].substr(0, indent_of(lines[i]));
  return "  ";
}

bool starts_with_key(std::string_view trimmed, std::string_view key) {
  if (!trimmed.starts_with(key)) return false;
  // What follows the name must be a colon, with blanks allowed before it: "default :" matches
  // "default", but "default_x:" does not.
  std::string_view rest = trimmed.substr(key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.starts_with(':');
}

// The line of a child key in a block, and one past its continuation lines (deeper lines, with
// blank and comment lines among them).
struct KeySpan {
  std::size_t line = 0;
  std::size_t end = 0;
};

std::optional<KeySpan> find_child(Lines const& lines, Block const& b, std::size_t indent, std::string_view key) {
  for (std::size_t i = b.key + 1; i < b.end; ++i) {
    // Indentation must match exactly, so a key of the same name nested deeper is not taken for the
    // child.
    if (is_blank_or_comment(lines[i]) || indent_of(lines[i]) != indent) continue;
    if (!starts_with_key(trim_yaml_space(lines[i]), key)) continue;
    std::size_t e = i + 1;
    std::size_t last = i + 1;  // one past the last deeper line
    while (e < b.end) {
      if (is_blank_or_comment(lines[e])) {
        ++e;
        continue;
      }
      if (indent_of(lines[e]) <= indent) break;
      ++e;
      last = e;
    }
    return KeySpan{i, last};
  }
  return std::nullopt;
}

bool is_ours_provider_value(std::string_view v) { return v == "quorix-chat" || v == "\"quorix-chat\""; }

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool contains(std::vector<std::string> const& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Leaves out blank and comment lines between the continuation lines. Those stay in the file during
// the edit, and the undo gathers them again, so recording them too would double them.
std::vector<std::string> key_lines_as_read(Lines const& lines, KeySpan const& span) {
  std::vector<std::string> out;
  for (std::size_t i = span.line; i < span.end; ++i)
    if (i == span.line || !is_blank_or_comment(lines[i])) out.push_back(lines[i]);
  return out;
}

// Whether the value at `span` is still the one written.
bool holds_ours(std::string_view key, std::string_view current, std::string_view ours) {
  // Quotes are ignored on both sides, so a value that was merely requoted since the edit still
  // counts as the one written.
  if (unquote(current) == unquote(ours)) return true;
  return key == "provider" && ours == "custom" && unquote(current) == "custom:quorix-chat";
}

// --- provider list ----------------------------------------------------------------------------

bool inline_list_untouchable(Lines const& lines) {
  auto b = find_block(lines, "custom_providers");
  if (!b) return false;
  std::string const v(line_value(lines[b->key]));
  std::string squeezed;
  for (char c : v)
    if (!is_yaml_space(c)) squeezed += c;
  return !squeezed.empty() && squeezed != "[]";
}

// Cuts the text into the lines before the list, its entries, and the lines after it. The key line
// itself goes into none of them, because rebuild writes a new one.
ProviderSplit split_lines(Lines const& lines) {
  ProviderSplit out;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    if (lines[i].empty() || is_yaml_space(lines[i].front())) continue;
    std::string_view const t = trim_yaml_space(remove_comment(lines[i]));
    if (t == "custom_providers:" || t == "custom_providers: []" || t == "custom_providers:[]") break;
  }
  // Without the key everything becomes head and `found` stays false; rebuild then puts the list at
  // the end of the text.
  if (i == lines.size()) {
    out.head = lines;
    return out;
  }
  out.found = true;
  out.head.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
  if (lines[i].find("[]") != std::string::npos) {
    out.tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(i + 1), lines.end());
    return out;
  }
  std::size_t j = i + 1;
  // The list goes on over empty, indented and "-" lines. Anything else in the first column ends
  // it, a comment included.
  while (j < lines.size() &&
         (lines[j].empty() || lines[j].front() == ' ' || lines[j].front() == '\t' || lines[j].front() == '-'))
    ++j;
  // Blank lines at the end of the list belong to what follows it.
  std::size_t list_end = j;
  while (list_end > i + 1 && blank(lines[list_end - 1])) --list_end;
  for (std::size_t k = i + 1; k < list_end; ++k) {
    if (blank(lines[k])) continue;
    // The test for no entries makes sure one is open before `back()` is used, even if the first
    // line does not start with "- ".
    if (lines[k].starts_with("- ") || out.entries.empty()) out.entries.emplace_back();
    out.entries.back().push_back(lines[k]);
  }
  out.tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(list_end), lines.end());
  return out;
}

Lines rebuild(ProviderSplit split) {
  Lines out = std::move(split.head);
  drop_trailing_blank(out);
  // An empty list is written as "[]", because YAML reads a bare key as null rather than as a list.
  // The undo looks for this exact text when it removes a list that the edit had added.
  if (split.entries.empty()) {
    out.emplace_back("custom_providers: []");
  } else {
    out.emplace_back("custom_providers:");
    for (auto const& e : split.entries) out.insert(out.end(), e.begin(), e.end());
  }
  out.insert(out.end(), split.tail.begin(), split.tail.end());
  return out;
}

// Tells whether anything was removed, so the undo can leave the list's lines alone when no entry
// matched.
bool remove_our_entries(ProviderSplit& split) {
  auto const before = split.entries.size();
  split.entries.erase(std::remove_if(split.entries.begin(), split.entries.end(), is_our_provider_entry),
                      split.entries.end());
  return split.entries.size() != before;
}

// The "  custom:" line in the providers block and one past its entry.
std::optional<KeySpan> find_custom_entry(Lines const& lines, Block const& b) {
  for (std::size_t i = b.key + 1; i < b.end; ++i) {
    // The two-space indentation must be exact; only trailing spaces are forgiven. The entry then
    // takes in blank lines and lines indented by three or more.
    if (trim_end(lines[i]) != "  custom:") continue;
    std::size_t e = i + 1;
    while (e < b.end && (blank(lines[e]) || indent_of(lines[e]) >= 3)) ++e;
    return KeySpan{i, e};
  }
  return std::nullopt;
}

// Four spaces put it below "  custom:". The undo compares the value with "180" as text, so a
// change here needs the same change there.
std::string const kTimeoutLine = "    request_timeout_seconds: 180";

}  // namespace

std::string hermes_scalar(std::string_view value) {
  auto json = [&] {
    // The replace handler puts the Unicode replacement character where bytes are not valid UTF-8;
    // the default handler would throw. YAML reads the quoted result as a double-quoted scalar.
    return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // An empty plain scalar would read as null, and spaces at either end would be lost.
  if (value.empty() || value != trim_yaml_space(value)) return json();
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(value.front()) != std::string_view::npos) {
    // "-x", "?x" and ":x" are plain when not followed by a blank, but keep it simple.
    return json();
  }
  for (char c : value) {
    auto const u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return json();
  }
  // ": " would start a mapping, " #" a comment, and a final colon would make the text a key.
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos || value.ends_with(':'))
    return json();
  // Texts that YAML would read as another type stay strings.
  static constexpr std::array<std::string_view, 14> kWords{"~",     "null",  "Null",  "NULL", "true", "True", "TRUE",
                                                           "false", "False", "FALSE", ".inf", ".nan", "yes",  "no"};
  for (auto w : kWords)
    if (value == w) return json();
  // The other spellings of infinity and not-a-number.
  std::string_view number = value;
  // A leading "-" has already returned as an indicator above, so "+" is the sign that reaches this
  // point, as in "+.inf".
  if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
  for (auto w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})
    if (number == w) return json();
  // Catches whatever might read as a number or date: "65536", "0x1F", "1e5" and "2024-01-01" are
  // quoted. "abc123" is quoted too, which does no harm, while "gpt-4" has letters outside the set
  // and stays plain.
  if (value.find_first_not_of("0123456789+-.eEoxabcdefABCDEF_") == std::string_view::npos &&
      value.find_first_of("0123456789") != std::string_view::npos)
    return json();
  return std::string(value);
}

ProviderSplit split_custom_providers(std::string_view text) { return split_lines(split(text)); }

bool is_our_provider_entry(std::vector<std::string> const& lines) {
  for (auto const& line : lines) {
    // The name can stand on the line with the dash or on a later line of the entry, so both forms
    // are tried; 7 and 5 are the lengths of the two prefixes.
    std::string_view t = trim_yaml_space(line);
    if (t.starts_with("- name:"))
      t.remove_prefix(7);
    else if (t.starts_with("name:"))
      t.remove_prefix(5);
    else
      continue;
    if (is_ours_provider_value(trim_yaml_space(t))) return true;
  }
  return false;
}

HermesEdit hermes_configure_text(std::string_view text, HermesValues const& v,
                                 std::optional<HermesBackup> const& earlier) {
  // `read` stays as it came in and feeds the record; the edits go to the copy `lines`. Taking the
  // record from `lines` would store values just written as if they had been there before.
  Lines const read = split(text);
  std::map<std::string_view, std::string> const values{
      {"default", hermes_scalar(v.model)},
      {"provider", "custom"},
      {"base_url", hermes_scalar(v.api_url)},
      {"api_key", nlohmann::json(v.api_key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
      {"context_length", std::to_string(v.context_length)}};
  std::vector<std::string> created;

  // The record, from the text as read.
  HermesBackup backup;
  auto const read_block = find_block(read, "model");
  std::string const read_indent = read_block ? child_indent(read, *read_block) : "  ";
  // With a value on the key line itself, as in "model: x", there are no child keys to look up, and
  // the header line alone carries the old setting.
  bool const read_inline = read_block && !line_value(read[read_block->key]).empty();
  auto current_value = [&](std::string_view key) -> std::optional<std::string> {
    if (!read_block || read_inline) return std::nullopt;
    auto span = find_child(read, *read_block, read_indent.size(), key);
    if (!span) return std::nullopt;
    return std::string(line_value(read[span->line]));
  };
  // If each key of the earlier record still holds what was written, the present header is from
  // that edit too, so the earlier header is carried over. Say "model: x" was replaced by a block:
  // a second run sees just "model:", yet the record must keep "model: x" for the undo.
  bool all_ours = earlier.has_value();
  if (earlier)
    for (auto const& [key, rec] : earlier->keys) {
      auto cur = current_value(key);
      if (!cur || !holds_ours(key, *cur, rec.ours)) all_ours = false;
    }
  if (earlier && all_ours)
    backup.header = earlier->header;
  else if (read_block)
    backup.header = read[read_block->key];
  for (auto key : kModelKeys) {
    HermesKeyRecord rec;
    rec.ours = values.at(key);
    // The empty iterator merely gives the expression a type when there is no earlier record. The
    // test of `earlier` comes first below, so it is never compared.
    auto const old = earlier ? earlier->keys.find(std::string(key)) : decltype(earlier->keys.end()){};
    auto cur = current_value(key);
    if (earlier && old != earlier->keys.end() && cur && holds_ours(key, *cur, old->second.ours)) {
      // Keeps the oldest value across repeated runs. If "a" was replaced by "b" and this run
      // writes "c", the file holds "b", which matches the earlier record, so `before` stays "a".
      rec.before = old->second.before;
    } else if (read_block && !read_inline) {
      if (auto span = find_child(read, *read_block, read_indent.size(), key))
        rec.before = key_lines_as_read(read, *span);
    }
    // Each model key gets a record, even one that was absent. An empty `before` tells the undo to
    // remove the line instead of restoring it.
    backup.keys[std::string(key)] = std::move(rec);
  }

  // The model block.
  Lines lines = read;
  auto const block = find_block(lines, "model");
  auto child_line = [&](std::string const& indent, std::string_view key) {
    return indent + std::string(key) + ": " + values.at(key);
  };
  if (!block) {
    drop_trailing_blank(lines);
    lines.emplace_back("model:");
    for (auto key : kModelKeys) lines.push_back(child_line("  ", key));
  } else if (!line_value(lines[block->key]).empty()) {
    // The one-line value becomes a full block. Comment and blank lines of the old block are kept
    // below the new keys; other lines in it are dropped.
    Lines replacement{"model:"};
    for (auto key : kModelKeys) replacement.push_back(child_line("  ", key));
    for (std::size_t i = block->key + 1; i < block->end; ++i)
      if (is_blank_or_comment(lines[i])) replacement.push_back(lines[i]);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(block->key),
                lines.begin() + static_cast<std::ptrdiff_t>(block->end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(block->key), replacement.begin(), replacement.end());
  } else {
    std::string const indent = child_indent(lines, *block);
    Lines missing;
    for (auto key : kModelKeys) {
      // Looked up on each pass, since the erase and insert below may have moved the end of the
      // block.
      auto b = find_block(lines, "model");
      auto span = find_child(lines, *b, indent.size(), key);
      if (!span) {
        missing.push_back(child_line(indent, key));
        continue;
      }
      std::string& line = lines[span->line];
      // Indentation and key spelling stay; everything after the colon is replaced, including a
      // trailing comment, which survives in the record's `before`. The reference `line` must not
      // be used after the erase and insert that follow.
      line = line.substr(0, line.find(':') + 1) + " " + values.at(key);
      // Continuation lines of the old value go; blank and comment lines among them stay.
      Lines kept;
      for (std::size_t i = span->line + 1; i < span->end; ++i)
        if (is_blank_or_comment(lines[i])) kept.push_back(lines[i]);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(span->line + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(span->end));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->line + 1), kept.begin(), kept.end());
    }
    // The loop changed lines only below the key line, so `block->key` still holds even though
    // `block->end` may not. The missing keys go directly under it.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(block->key + 1), missing.begin(), missing.end());
  }

  // The provider list.
  if (!inline_list_untouchable(lines)) {
    // Has to be asked before rebuild, which writes the key in either case and would hide that it
    // was new.
    bool const had_key = find_block(lines, "custom_providers").has_value();
    ProviderSplit s = split_lines(lines);
    // Removing the old entry first means a repeated run replaces it instead of adding a second
    // one. The new entry goes to the end of the list.
    remove_our_entries(s);
    std::string const model_key = hermes_scalar(v.model);
    s.entries.push_back({"- name: quorix-chat", "  base_url: " + values.at("base_url"),
                         "  api_key: " + values.at("api_key"), "  model: " + model_key, "  models:",
                         "    " + model_key + ":", "      context_length: " + std::to_string(v.context_length)});
    lines = rebuild(std::move(s));
    if (!had_key) created.emplace_back("custom_providers");
  }

  // The request time-out.
  auto providers = find_block(lines, "providers");
  bool skip = false;
  if (!providers) {
    drop_trailing_blank(lines);
    lines.insert(lines.end(), {"providers:", "  custom:", kTimeoutLine});
    // Each level that was added is recorded by itself, so the undo can take away the time-out and
    // still keep a parent that was there before.
    created.insert(created.end(), {"providers", "providers.custom", "providers.custom.request_timeout_seconds"});
    skip = true;
  } else if (std::string const inl(line_value(lines[providers->key])); !inl.empty()) {
    std::string squeezed;
    for (char c : inl)
      if (!is_yaml_space(c)) squeezed += c;
    if (squeezed == "{}") {
      // An empty inline map is opened into a block so that lines can go below it. The marker lets
      // the undo write "{}" back; an inline map with content is left as it is.
      lines[providers->key] = "providers:";
      created.emplace_back("providers:{}");
    } else {
      skip = true;
    }
  }
  if (!skip) {
    auto const b = find_block(lines, "providers");
    if (auto entry = find_custom_entry(lines, *b)) {
      bool has_timeout = false;
      for (std::size_t i = entry->line + 1; i < entry->end; ++i)
        if (trim_yaml_space(lines[i]).starts_with("request_timeout_seconds:")) has_timeout = true;
      // A time-out already present is kept whatever its value, and is not recorded as added.
      if (!has_timeout) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(entry->line + 1), kTimeoutLine);
        created.emplace_back("providers.custom.request_timeout_seconds");
      }
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(b->key + 1), {"  custom:", kTimeoutLine});
      created.insert(created.end(), {"providers.custom", "providers.custom.request_timeout_seconds"});
    }
  }

  // On a second run the added parts already exist and would not be recorded again, so the earlier
  // markers are merged in. Without them the undo would leave those parts behind.
  if (earlier) created.insert(created.end(), earlier->created.begin(), earlier->created.end());
  backup.created = sorted_unique(std::move(created));
  return HermesEdit{join(lines), std::move(backup)};
}

std::string hermes_undo_text(std::string_view text, std::optional<HermesBackup> const& given) {
  Lines lines = split(text);
  HermesBackup backup;
  if (given) {
    backup = *given;
  } else if (auto b = find_block(lines, "model"); b && line_value(lines[b->key]).empty()) {
    // Without a record: a block that selects our provider.
    std::string const indent = child_indent(lines, *b);
    auto value_of = [&](std::string_view key) -> std::optional<std::string> {
      auto span = find_child(lines, *b, indent.size(), key);
      if (!span) return std::nullopt;
      return std::string(line_value(lines[span->line]));
    };
    auto const provider = value_of("provider");
    bool ours = provider && *provider == "custom:quorix-chat";
    if (!ours && provider && *provider == "custom") {
      // The bare value "custom" could belong to another provider. It counts only if base_url
      // equals that of our entry in the provider list, quotes aside.
      auto const url = value_of("base_url");
      ProviderSplit s = split_lines(lines);
      for (auto const& e : s.entries) {
        if (!is_our_provider_entry(e)) continue;
        for (auto const& l : e)
          if (trim_yaml_space(l).starts_with("base_url:") && url &&
              unquote(*url) == unquote(line_value(trim_yaml_space(l))))
            ours = true;
      }
    }
    // Builds a record from the values now in the file, so the match in the next step holds and the
    // three lines are removed. With no `before` there is nothing to restore; api_key and
    // context_length stay.
    if (ours)
      for (auto key : {"default", "provider", "base_url"})
        if (auto cur = value_of(key)) backup.keys[key] = HermesKeyRecord{std::nullopt, *cur};
  }

  // The model block's keys.
  if (auto b = find_block(lines, "model"); b && line_value(lines[b->key]).empty()) {
    std::string const indent = child_indent(lines, *b);
    for (auto const& [key, rec] : backup.keys) {
      auto const block = find_block(lines, "model");
      auto span = find_child(lines, *block, indent.size(), key);
      // A key that is gone or was changed since the edit is left alone.
      if (!span || !holds_ours(key, line_value(lines[span->line]), rec.ours)) continue;
      // The recorded lines come first, then the comments now in the span. Without recorded lines
      // the key simply disappears.
      Lines replacement = rec.before.value_or(Lines{});
      for (std::size_t i = span->line + 1; i < span->end; ++i)
        if (is_blank_or_comment(lines[i])) replacement.push_back(lines[i]);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(span->line),
                  lines.begin() + static_cast<std::ptrdiff_t>(span->end));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->line), replacement.begin(), replacement.end());
    }
    auto const block = find_block(lines, "model");
    // `empty` means no settings are left, `all_blank` that there are no comments either. The first
    // allows the header to be restored or removed, the second allows the whole block to go;
    // otherwise only the key line goes and the comments remain.
    bool empty = true, all_blank = true;
    for (std::size_t i = block->key + 1; i < block->end; ++i) {
      if (!is_blank_or_comment(lines[i])) empty = false;
      if (!blank(lines[i])) all_blank = false;
    }
    if (empty) {
      if (backup.header) {
        lines[block->key] = *backup.header;
      } else if (all_blank) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(block->key),
                    lines.begin() + static_cast<std::ptrdiff_t>(block->end));
      } else {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(block->key));
      }
    }
  }

  // The provider list.
  if (!inline_list_untouchable(lines)) {
    ProviderSplit s = split_lines(lines);
    if (s.found && remove_our_entries(s)) lines = rebuild(std::move(s));
    if (contains(backup.created, "custom_providers"))
      lines.erase(std::remove_if(lines.begin(), lines.end(),
                                 [](std::string const& l) { return trim_end(l) == "custom_providers: []"; }),
                  lines.end());
  }

  // The request time-out.
  if (contains(backup.created, "providers.custom.request_timeout_seconds")) {
    auto b = find_block(lines, "providers");
    std::optional<KeySpan> entry;
    if (b && line_value(lines[b->key]).empty()) entry = find_custom_entry(lines, *b);
    std::optional<std::size_t> timeout;
    if (entry)
      for (std::size_t i = entry->line + 1; i < entry->end; ++i)
        if (trim_yaml_space(lines[i]).starts_with("request_timeout_seconds:")) {
          timeout = i;
          break;
        }
    // Removed only while it still reads 180. Another value, or no time-out at all, ends this step,
    // and the parent keys stay as well.
    if (timeout && trim_yaml_space(remove_comment(line_value(lines[*timeout]))) == "180") {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*timeout));
      // The erase moved the lines below it, so block and entry are found again before their ends
      // are used.
      b = find_block(lines, "providers");
      entry = find_custom_entry(lines, *b);
      if (entry && contains(backup.created, "providers.custom")) {
        bool all_empty = true;
        for (std::size_t i = entry->line + 1; i < entry->end; ++i)
          if (!lines[i].empty()) all_empty = false;
        if (all_empty)
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(entry->line),
                      lines.begin() + static_cast<std::ptrdiff_t>(entry->end));
      }
      b = find_block(lines, "providers");
      bool empty = true, all_blank = true;
      for (std::size_t i = b->key + 1; i < b->end; ++i) {
        if (!is_blank_or_comment(lines[i])) empty = false;
        if (!blank(lines[i])) all_blank = false;
      }
      if (empty) {
        // Goes from the inside out: the providers key is considered only once nothing but blanks
        // and comments is left below it. If it was added, it goes; if it had been "{}", that form
        // returns.
        if (contains(backup.created, "providers")) {
          if (all_blank)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b->key),
                        lines.begin() + static_cast<std::ptrdiff_t>(b->end));
          else
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b->key));
        } else if (contains(backup.created, "providers:{}")) {
          lines[b->key] = "providers: {}";
        }
      }
    }
  }

  std::string out = join(lines);
  // Joining no lines still gives "\n", so a file that held nothing but the added settings comes
  // back as an empty string.
  if (trim_yaml_space(out).empty()) return {};
  return out;
}

std::optional<HermesEnvEdit> hermes_env_add(std::string_view text) {
  // A plain text search, so a commented-out assignment also counts as present and nothing is
  // added.
  if (text.find("NO_PROXY=") != std::string_view::npos || text.find("no_proxy=") != std::string_view::npos)
    return std::nullopt;
  HermesEnvEdit edit;
  edit.text = std::string(text);
  edit.created.emplace_back("env.no_proxy");
  // Keeps the first added line from running on from the last existing one. An empty text also gets
  // this line feed, and the marker records it.
  if (!edit.text.ends_with('\n')) {
    edit.text += '\n';
    edit.created.emplace_back(kHermesEnvLineFeedMarker);
  }
  edit.text += std::string(kHermesNoProxyLine) + "\n" + std::string(kHermesExportNoProxyLine);
  return edit;
}

std::string hermes_env_undo(std::string_view text, std::vector<std::string> const& created) {
  if (!contains(created, "env.no_proxy")) return std::string(text);
  std::string const ending = std::string(kHermesNoProxyLine) + "\n" + std::string(kHermesExportNoProxyLine);
  // The added lines carry no final line feed, but one may have been appended since, so both
  // endings are tried.
  for (std::string_view const extra : {"", "\n"}) {
    std::string const full = "\n" + ending + std::string(extra);
    if (text.ends_with(full)) {
      // The line feed before our lines is the user's own unless this system added it.
      std::size_t const keep = text.size() - full.size() + (contains(created, kHermesEnvLineFeedMarker) ? 0 : 1);
      return std::string(text.substr(0, keep));
    }
  }
  // Reached when the added lines no longer end the text as one piece. Each line equal to one of
  // them is dropped wherever it stands; the rest are copied with their own line endings.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t const end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (bare != kHermesNoProxyLine && bare != kHermesExportNoProxyLine) out += line;
    pos = end;
  }
  return out;
}

}  // namespace qc::agents

/*
 * Builds and reads the text of the Codex connection in memory: strings go in, and strings or small
 * result structs come out. The profile writer passes caller text through the TOML escaper, and the
 * version gate works on what the version parser returned. The largest part scans a config text for
 * fenced blocks in a fixed order: find the markers, pair them, parse and check each block, then
 * cut the blocks out and parse what remains. A failure at one of these steps returns a fresh
 * result, so values gathered from earlier blocks are dropped.
 */
#include "core/system/agents/codex_text.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <charconv>
#include <vector>

namespace qc::agents {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts a string only when it is digits from end to end. For an unsigned type from_chars takes
// no sign or leading space, p exposes leftovers such as the x in "12x", and a number beyond 64
// bits sets ec; each of these gives nothing.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lines that keep their line ends; the last may have none.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Each view includes its \n, so joining the views gives the input back byte for byte. Text
    // that ends in \n yields no extra empty line: "a\nb\n" gives two views.
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Removes one \n and a \r directly before it, so that markers also match in files with CRLF line
// ends. A \r with no \n after it stays.
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (!is_space(c)) return false;
  return true;
}

// Parses only to learn whether it throws; the resulting table is dropped. The line number is left
// out when the parser gives no position.
std::optional<std::string> parse_failure(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (toml::parse_error const& e) {
    std::string const message(e.description());
    if (e.source().begin) return fmt::format("line {}: {}", e.source().begin.line, message);
    return message;
  }
}

bool is_string_equal(toml::node const& n, std::string_view want) {
  auto const* s = n.as_string();
  return s != nullptr && s->get() == want;
}

// Checks one block's settings against what the earlier generation wrote, remembering its values.
bool block_is_ours(toml::table const& body, LegacyScan& scan) {
  // One unknown key or unexpected value refuses the whole block, while an empty block passes.
  // toml++ walks keys in sorted order, so a model found under profiles replaces one taken from the
  // top-level model key.
  for (auto const& [key, node] : body) {
    std::string_view const k = key.str();
    if (k == "model") {
      auto const* s = node.as_string();
      if (s == nullptr) return false;
      scan.model = s->get();
    } else if (k == "model_provider") {
      if (!is_string_equal(node, "quorix")) return false;
    } else if (k == "model_providers" || k == "profiles") {
      auto const* t = node.as_table();
      // The table may hold the quorix entry and nothing else: a second provider or profile inside
      // the block would be lost when the block is cut out.
      if (t == nullptr || t->size() != 1) return false;
      auto const* inner = t->get("quorix");
      if (inner == nullptr || !inner->is_table()) return false;
      for (auto const& [ik, in] : *inner->as_table()) {
        std::string_view const name = ik.str();
        if (k == "model_providers") {
          if (name == "name") {
            if (!is_string_equal(in, "Quorix Chat")) return false;
          } else if (name == "base_url") {
            auto const* s = in.as_string();
            if (s == nullptr) return false;
            scan.base_url = s->get();
          } else if (name == "env_key") {
            if (!is_string_equal(in, "QUORIX_CHAT_API_KEY")) return false;
            scan.env_key = true;
          } else {
            return false;
          }
        } else {
          if (name == "model") {
            auto const* s = in.as_string();
            if (s == nullptr) return false;
            scan.model = s->get();
          } else if (name == "model_provider") {
            if (!is_string_equal(in, "quorix")) return false;
          } else {
            return false;
          }
        }
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    auto const c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string codex_profile_text(std::string_view base_url, std::string_view model, bool key_in_use,
                               std::optional<std::uint32_t> context_length) {
  std::string out;
  out += std::string(kCodexProfilePrefix) + ": `codex --profile quorix-chat` runs Codex on your local models.\n";
  out += "# Quorix Chat rewrites this file when Codex is connected again and deletes it on disconnect.\n";
  out += "model = " + toml_basic_string(model) + "\n";
  out += "model_provider = \"quorix-chat\"\n";
  if (context_length && *context_length != 0) {
    // Widened to 64 bits before the multiplication, since c * 3 can exceed 32 bits. A context
    // length of 131072 gives a compact limit of 98304.
    std::uint64_t const c = *context_length;
    out += fmt::format("model_context_window = {}\n", c);
    out += fmt::format("model_auto_compact_token_limit = {}\n", c * 3 / 4);
  }
  // The top-level keys have to be written before this header, because TOML assigns every key after
  // a table header to that table.
  out += "\n[model_providers.quorix-chat]\n";
  out += "name = \"Quorix Chat\"\n";
  out += "base_url = " + toml_basic_string(base_url) + "\n";
  // Only the variable's name goes into the profile, never the key's value.
  if (key_in_use) out += "env_key = \"QUORIX_CHAT_API_KEY\"\n";
  return out;
}

std::optional<std::string> toml_error_message(std::string_view text) { return parse_failure(text); }

std::optional<CodexVersion> parse_codex_version(std::string_view output) {
  // Both scans run backwards from the end, so text before the last word is ignored. Empty or
  // all-blank output leaves an empty word, which decimal() rejects below.
  std::size_t end = output.size();
  while (end > 0 && is_space(output[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_space(output[begin - 1])) --begin;
  std::string_view word = output.substr(begin, end - begin);
  while (word.starts_with('v')) word.remove_prefix(1);
  // Cuts off pre-release and build suffixes, so 0.134.0-alpha counts as 0.134.0 and passes the
  // version gate.
  word = word.substr(0, word.find_first_of("-+ "));
  CodexVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t index = 0;
  std::size_t pos = 0;
  while (index < 3) {
    std::size_t const dot = word.find('.', pos);
    auto n = decimal(word.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (!n) return std::nullopt;
    *parts[index++] = *n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return v;
}

std::optional<std::string> codex_version_refusal(CodexVersion const& v) {
  if (v.major == 0 && v.minor < 134)
    return fmt::format("Codex CLI {}.{}.{} is too old for Quorix Chat. Update it to 0.134 or newer and connect again.",
                       v.major, v.minor, v.patch);
  return std::nullopt;
}

LegacyScan scan_legacy_codex_text(std::string_view text) {
  LegacyScan scan;
  std::size_t const occurrences = count_of(text, kCodexLegacyOpen) + count_of(text, kCodexLegacyClose);
  // Text without markers returns here before any TOML parsing, so even a malformed file reports
  // NothingToDo.
  if (occurrences == 0) return scan;
  auto refuse = [&](std::string reason) {
    // Starts from an empty result instead of reusing scan, which may already hold a model or URL
    // from an earlier block.
    LegacyScan out;
    out.kind = LegacyScan::Kind::Unsafe;
    out.reason = std::move(reason);
    return out;
  };
  auto const lines = split_lines_keeping_ends(text);
  std::vector<bool> opening(lines.size()), closing(lines.size());
  std::size_t marker_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view const bare = without_line_end(lines[i]);
    opening[i] = bare == kCodexLegacyOpen;
    closing[i] = bare == kCodexLegacyClose;
    if (opening[i] || closing[i]) ++marker_lines;
  }
  // occurrences counts the marker text anywhere, marker_lines only lines that are nothing else. An
  // indented opening marker with a proper closing one gives 2 against 1, and guessing where such a
  // block starts could delete the user's own text.
  if (marker_lines != occurrences) return refuse("an Quorix Chat marker is part of another line");

  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // opening and closing line
  // A flag beside the line rather than an optional: GCC 12 takes the optional's value for
  // uninitialised once the loop is inlined with its neighbours.
  bool in_block = false;
  std::size_t open = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (opening[i]) {
      if (in_block) return refuse("a block opens inside another one");
      in_block = true;
      open = i;
    } else if (closing[i]) {
      if (!in_block) return refuse("a block closes without opening");
      blocks.emplace_back(open, i);
      in_block = false;
    }
  }
  if (in_block) return refuse("a block is never closed");

  for (std::size_t k = 0; k < blocks.size(); ++k) {
    // Each block is parsed as a document of its own, without its marker lines. A line number in
    // the message therefore counts from the line after the opening marker, and the block number
    // from 1.
    std::string body;
    for (std::size_t i = blocks[k].first + 1; i < blocks[k].second; ++i) body += lines[i];
    toml::table table;
    try {
      table = toml::parse(body);
    } catch (toml::parse_error const& e) {
      std::string message(e.description());
      if (e.source().begin) message = fmt::format("line {}: {}", e.source().begin.line, message);
      return refuse(fmt::format("block {} is not valid TOML ({})", k + 1, message));
    }
    // All blocks fill the same scan, so with several blocks the last model and base_url read are
    // the ones kept.
    if (!block_is_ours(table, scan))
      return refuse(fmt::format("block {} has settings Quorix Chat never writes", k + 1));
  }

  std::string kept;
  // There is at least one block here, since markers were found and all of them paired. Leading
  // blank lines are dropped only if the file began with a block; otherwise they were there before
  // it and stay.
  bool skipping_leading_blanks = blocks.front().first == 0;
  std::size_t next_block = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (next_block < blocks.size() && i >= blocks[next_block].first) {
      if (i == blocks[next_block].second) ++next_block;
      continue;
    }
    if (skipping_leading_blanks) {
      if (is_blank(lines[i])) continue;
      skipping_leading_blanks = false;
    }
    kept += lines[i];
  }
  while (!kept.empty() && is_space(kept.back())) kept.pop_back();
  // The remaining text ends in exactly one line feed, or is empty if only blocks and white space
  // were present.
  if (!kept.empty()) kept += "\n";
  // Only the block bodies have been parsed so far. This is the first check of the surrounding
  // text, made before the result may be called Removable.
  if (auto failure = parse_failure(kept)) {
    LegacyScan out;
    out.kind = LegacyScan::Kind::InvalidAfter;
    out.reason = std::move(*failure);
    return out;
  }
  scan.kind = LegacyScan::Kind::Removable;
  scan.new_text = std::move(kept);
  return scan;
}

}  // namespace qc::agents

/*
 * Turns one tool outcome into the text that the conversation keeps. stored_result_text runs the
 * stages in order: bulky output goes to a file and leaves a preview, listing output shrinks to its
 * last lines, and the result is cut to the tool's character cap. The two lists of tool names share
 * no entry, so a result passes through at most one of the first two stages. Lengths are counted in
 * code points rather than bytes, so a cut does not split a UTF-8 sequence.
 */
#include "core/agent/turn/result_storage.h"

#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "utils/beneath.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qc::agent::turn {

namespace {

constexpr std::array<std::string_view, 11> kSpillTools = {
    "os.shell.run",    "skill.run_script", "os.fs.grep",   "os.fs.read_document", "os.fs.archive.read_entry",
    "os.http.request", "os.web.search",    "os.web.fetch", "docs.retrieve",       "docs.chunks",
    "vision.describe"};
constexpr std::array<std::string_view, 11> kCompressedTools = {
    "os.fs.list",  "os.fs.glob",  "os.fs.archive.list", "os.fs.diff",    "os.git.status", "os.git.log",
    "os.git.diff", "os.git.show", "os.git.blame",       "os.git.branch", "os.proc.list"};
constexpr std::array<std::string_view, 5> kErrorMarkers = {"error:", "failed:", "traceback (most recent call last)",
                                                           "assertionerror", "exception:"};

// Gives one element per code point, so spill_preview can index and measure in characters.
// decode_utf8 moves pos forward itself, which is why the loop has no increment.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utils::decode_utf8(text, pos));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utils::append_utf8(out, c);
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(utils::cut_code_points(text, n)); }

}  // namespace

// Each code point adds exactly one byte, so out.size() counts characters as well: "é/x" becomes
// "--x" although é takes two bytes. Slashes and dots are replaced too, so an id cannot add a
// folder level to the path.
std::string sanitize_file_component(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size() && out.size() < 48;) {
    char32_t const c = utils::decode_utf8(text, pos);
    bool const alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out += alnum ? static_cast<char>(c) : '-';
  }
  return out;
}

bool is_spill_eligible(std::string_view tool) {
  return tool.starts_with("os.media.") || std::find(kSpillTools.begin(), kSpillTools.end(), tool) != kSpillTools.end();
}

bool is_compressed_tool(std::string_view tool) {
  return std::find(kCompressedTools.begin(), kCompressedTools.end(), tool) != kCompressedTools.end();
}

std::string spill_relative_path(SpillPlace const& place, std::string_view tool) {
  return fmt::format("{}/{}-turn{}-step{}-{}-{}.txt", kObservationsFolder, sanitize_file_component(place.session_id),
                     place.turn_count, place.step_index, place.position, sanitize_file_component(tool));
}

std::string spill_preview(std::u32string_view summary, std::string_view relative_path) {
  std::size_t const total = summary.size();
  std::size_t h = std::min(total, kSpillHeadChars);
  if (h > 0) {
    // Ends the head at its last line break if that keeps at least three quarters of it. With h =
    // 2,600 the break must be at 1,950 or later; a break at 1,900 is ignored and the head stays
    // 2,600 long.
    auto const p = summary.substr(0, h).rfind(U'\n');
    if (p != std::u32string_view::npos && p >= h - h / 4) h = p;
  }
  // Starts the tail 1,000 characters from the end, then moves it past the first line break within
  // the next 250. For 6,000 characters with a break at 5,100, t goes from 5,000 to 5,101, so 5,101
  // - 2,600 = 2,501 are omitted.
  std::size_t t = total < kSpillTailChars ? total : total - kSpillTailChars;
  std::size_t const scan_end = std::min(t + kSpillTailLookahead, total);
  for (std::size_t q = t; q < scan_end; ++q)
    if (summary[q] == U'\n') {
      t = q + 1;
      break;
    }
  std::size_t const omitted = t < h ? 0 : t - h;
  return fmt::format(
      "{}\n… [omitted {} of {} chars] …\n{}\nFull output saved to `{}`. Use os.fs.read {{path, offset, limit}} to page "
      "through it, or os.fs.grep {{pattern, path}} to search within it.",
      encode(summary.substr(0, h)), omitted, total, encode(summary.substr(t)), relative_path);
}

tools::ToolOutcome tool_output_spill(SpillPlace const& place, std::string_view tool, tools::ToolOutcome outcome) {
  if (!is_spill_eligible(tool) || utils::count_code_points(outcome.summary) <= kSpillThresholdChars) return outcome;
  std::string const relative = spill_relative_path(place, tool);
  // The folders are opened one at a time without following links: a `.agent` link planted in a
  // cloned repository must not carry tool output outside the working folder.
  auto folder = utils::open_folder_beneath(place.working_dir, std::filesystem::path(kObservationsFolder),
                                           utils::MissingFolders::Create);
  if (!folder) return outcome;
  std::string const name = std::filesystem::path(relative).filename().string();
  // The summary is swapped for the preview only after the write succeeds. On failure the full text
  // goes back to the caller, so no pointer names a file that was not written.
  if (!utils::replace_file_at(folder->get(), name, outcome.summary)) return outcome;
  outcome.summary = spill_preview(decode(outcome.summary), relative);
  return outcome;
}

std::string compress_listing_result(tools::ToolOutcome const& outcome) {
  std::string normalized;
  normalized.reserve(outcome.summary.size());
  for (std::size_t i = 0; i < outcome.summary.size(); ++i) {
    // Drops a carriage return only before a line feed; a lone one stays.
    if (outcome.summary[i] == '\r' && i + 1 < outcome.summary.size() && outcome.summary[i + 1] == '\n') continue;
    normalized += outcome.summary[i];
  }
  std::string_view const text = utils::trim_whitespace(normalized);
  // The views in both vectors point into normalized, which must stay unchanged while they are
  // used. all_lines keeps blank lines, lines does not.
  std::vector<std::string_view> all_lines;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    all_lines.push_back(text.substr(start, end - start));
    std::string_view const line = utils::trim_whitespace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  std::string body;
  auto join = [](std::span<std::string_view const> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += '\n';
      out += parts[i];
    }
    return out;
  };
  if (lines.size() > kCompressedLines)
    body = fmt::format("… [omitted {} lines]\n{}", lines.size() - kCompressedLines,
                       join(std::span(lines).subspan(lines.size() - kCompressedLines)));
  else
    body = join(lines);
  std::string key_line;
  if (outcome.status == tools::ToolOutcomeStatus::Error) {
    // Takes the first line with a marker from the whole text, so an error above the last 12 lines
    // still shows. The markers are lower case because the line is lowered before the search.
    for (std::string_view line : all_lines) {
      std::string const lower = utils::ascii_lower(line);
      if (std::any_of(kErrorMarkers.begin(), kErrorMarkers.end(),
                      [&](std::string_view m) { return lower.find(m) != std::string::npos; })) {
        key_line = "key: " + first_chars(utils::trim_whitespace(line), kErrorKeyLineChars);
        break;
      }
    }
  }
  std::string out = key_line;
  if (!body.empty()) {
    if (!out.empty()) out += '\n';
    out += body;
  }
  // The marker is 14 characters long with its line break, so 386 + 14 gives exactly 400.
  if (utils::count_code_points(out) > kCompressedChars)
    out = first_chars(out, kCompressedChars - 14) + "\n… [truncated]";
  return out;
}

std::string stored_result_text(SpillPlace const& place, std::string_view tool, tools::ToolOutcome const& outcome) {
  tools::ToolOutcome const spilled = tool_output_spill(place, tool, outcome);
  std::string const text = is_compressed_tool(tool) ? compress_listing_result(spilled) : spilled.summary;
  return prompt::truncate_chars_marked(text, runtime::tool_result_char_cap(tool));
}

}  // namespace qc::agent::turn

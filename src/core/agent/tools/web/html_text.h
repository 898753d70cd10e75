#pragma once

// HTML to text without a document tree: one forward scan keeps the character data, turns a few
// structural tags into line breaks, bullets and heading marks, decodes a handful of entities and
// normalises white space. Positions are byte offsets; tag names and markers match ignoring ASCII
// case only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::tools::web {

// The first window at or after `start` equal to `needle` after folding A-Z; none past the end.
[[nodiscard]] std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle,
                                                                std::size_t start = 0);
// The text between the first "<tag" start tag (followed by white space or ">") and the first
// "</tag>" after it; none when either is missing.
[[nodiscard]] std::optional<std::string_view> inner_html_of_first(std::string_view html, std::string_view tag);
// amp, lt, gt, quot, apos, #39, nbsp (as a space) and numeric references; anything else stays.
[[nodiscard]] std::string decode_html_entities(std::string_view text);
// Plain text, trimmed: blank lines between blocks, "- " bullets and "#" heading marks, or in
// inline mode single line breaks and no marks.
[[nodiscard]] std::string html_to_text(std::string_view html, bool inline_mode);
// The HTML without the elements whose start tag begins with "<tag" (with their content when
// their end tag follows).
[[nodiscard]] std::string remove_elements(std::string_view html, std::string_view tag);
// One of "<!doctype html", "<html", "<body", "<article", "<main" anywhere.
[[nodiscard]] bool looks_like_html(std::string_view body);

struct HtmlPage {
  std::optional<std::string> title;
  std::string extractor;  // "article", "main", "body" or "document"
  std::string text;
};
// The page's title and the text of its article, main or body (else the whole page) without
// scripts, styles, navigation and forms; `text_mode` converts in inline mode.
[[nodiscard]] HtmlPage extract_html_page(std::string_view html, bool text_mode);

}  // namespace qc::agent::tools::web

/*
 * Turns an HTML page into readable plain text by scanning for tags, without building a tree.
 * extract_html_page takes the title, narrows the page to its main region, cuts out elements such
 * as scripts and navigation, and passes the rest to html_to_text. That splits the markup at angle
 * brackets and feeds line breaks for tags and decoded text for everything else into
 * WhiteSpacePass, which tidies spacing as the pieces arrive. Tag searches go through
 * find_ignore_ascii_case, and several helpers return views into the caller's buffer, which must
 * outlive them.
 */
#include "core/agent/tools/web/html_text.h"

#include "utils/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace qc::agent::tools::web {

namespace {

// Changes only A to Z. Bytes of multi-byte UTF-8 characters stay as they are and compare exactly.
constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Adds the vertical tab to the characters that may follow a tag name in inner_html_of_first; used
// for trimming and splitting tag text.
bool is_ascii_space(char c) { return is_tag_space(c) || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Returns nullopt for no digits, leftover characters, a value that overflows 32 bits, a surrogate
// or anything above 0x10FFFF. The caller then leaves the reference in the text as written;
// "&#xD800;" stays as it is.
std::optional<char32_t> numeric_reference(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// True for an empty text, so callers check the length first; otherwise "&#;" would count as a
// number.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (fold(c) >= 'a' && fold(c) <= 'f'); }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// The first pass's markup rules for one tag.
template <typename Sink>
void append_for_tag(Sink& out, std::string_view tag_text, bool inline_mode) {
  // Empty tags, comments, doctypes and processing instructions leave no trace in the text.
  if (tag_text.empty() || tag_text.front() == '!' || tag_text.front() == '?') return;
  bool const end_tag = tag_text.front() == '/';
  std::size_t word_end = 0;
  while (word_end < tag_text.size() && !is_ascii_space(tag_text[word_end])) ++word_end;
  // Slashes are stripped from both ends, so "br/" gives "br" and "/p" gives "p". Start and end
  // tags share the checks below, and end_tag keeps the difference.
  std::string_view name = tag_text.substr(0, word_end);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string const lower = utils::ascii_lower(name);
  static constexpr std::array<std::string_view, 7> kBreaks = {"br", "p", "div", "section", "article", "main", "tr"};
  for (auto const b : kBreaks) {
    // Start and end tags both add a line feed, so "</p><p>" yields two. The sink limits how many
    // survive.
    if (lower == b) {
      out.append("\n");
      return;
    }
  }
  if (lower == "li") {
    out.append((!end_tag && !inline_mode) ? "\n- " : "\n");
    return;
  }
  if (lower.size() == 2 && lower[0] == 'h' && lower[1] >= '1' && lower[1] <= '6') {
    out.append("\n");
    if (!end_tag && !inline_mode) {
      // Takes as many marks as the heading level: for h3, '3' - '0' is 3, giving "###". The end
      // tag adds only the line feed.
      out.append(std::string_view("######", static_cast<std::size_t>(lower[1] - '0')));
      out.append(" ");
    }
  }
}

}  // namespace

// Returns the offset of the first match at or after `start`, counted from the beginning of the
// haystack. An empty needle never matches. The check of `start` against the size comes before the
// subtraction, which would wrap around otherwise.
std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle,
                                                  std::size_t start) {
  if (needle.empty() || start > haystack.size() || haystack.size() - start < needle.size()) return std::nullopt;
  char const first_lower = fold(needle.front());
  char const first_upper =
      (first_lower >= 'a' && first_lower <= 'z') ? static_cast<char>(first_lower - 'a' + 'A') : first_lower;
  // The last offset at which the whole needle still fits, so base[i + k] below stays inside the
  // haystack.
  std::size_t const last = haystack.size() - needle.size();
  char const* const base = haystack.data();
  std::size_t i = start;
  while (i <= last) {
    // Jump to the next byte that can start a match; memchr runs far faster than a byte loop.
    char const* lo = static_cast<char const*>(std::memchr(base + i, first_lower, last - i + 1));
    // A needle that starts with a character without case, such as '<', needs only one scan.
    char const* hi = first_upper == first_lower
                         ? nullptr
                         : static_cast<char const*>(std::memchr(base + i, first_upper, last - i + 1));
    char const* next = lo == nullptr ? hi : (hi == nullptr ? lo : std::min(lo, hi));
    if (next == nullptr) return std::nullopt;
    i = static_cast<std::size_t>(next - base);
    std::size_t k = 1;
    while (k < needle.size() && fold(base[i + k]) == fold(needle[k])) ++k;
    if (k == needle.size()) return i;
    ++i;
  }
  return std::nullopt;
}

// Only the first "<tag" is considered, and the name must end there, so "<mainframe>" is not taken
// for "main". The result is a view into `html`; nullopt means the opening or closing tag is
// incomplete or absent.
std::optional<std::string_view> inner_html_of_first(std::string_view html, std::string_view tag) {
  std::string const open = "<" + std::string(tag);
  auto const at = find_ignore_ascii_case(html, open, 0);
  if (!at) return std::nullopt;
  std::size_t const after = *at + open.size();
  if (after >= html.size() || !(is_tag_space(html[after]) || html[after] == '>')) return std::nullopt;
  std::size_t const close = html.find('>', *at);
  if (close == std::string_view::npos) return std::nullopt;
  auto const end = find_ignore_ascii_case(html, "</" + std::string(tag) + ">", close + 1);
  if (!end) return std::nullopt;
  // For "<title>Hi</title>", close is 6 and end is 9, so two characters from offset 7 are
  // returned: "Hi".
  return html.substr(close + 1, *end - close - 1);
}

namespace {

// Offers the same append as WhiteSpacePass, so decode_html_entities can share the decoder without
// any change to white space.
struct StringSink {
  std::string out;
  void append(std::string_view piece) { out.append(piece); }
};

// The white-space rules over the markup pass's output, fed in pieces: a line feed drops the
// spaces before it and counts in a run (more than `max_run` in a row are dropped); other white
// space becomes one space, dropped after white space, at a line start or at the start; only a
// kept space ends a run of line feeds, so indentation between blocks lets no second blank line
// through.
struct WhiteSpacePass {
  explicit WhiteSpacePass(std::size_t max) : max_run(max) {}

  static bool visible(unsigned char byte) { return byte > 0x20 && byte < 0x7F; }

  // The state and the end of `out` carry over between calls, so the result does not depend on how
  // the text was cut into pieces.
  void append(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
      auto const byte = static_cast<unsigned char>(piece[i]);
      if (visible(byte)) {
        // Visible ASCII, and single spaces between such characters, go over in one piece.
        std::size_t end = i + 1;
        while (end < piece.size()) {
          auto const next = static_cast<unsigned char>(piece[end]);
          if (visible(next)) {
            ++end;
          } else if (next == ' ' && end + 1 < piece.size() && visible(static_cast<unsigned char>(piece[end + 1]))) {
            // Takes the space together with the visible character after it. A space at the end of
            // a piece is left to the slower path, because the next piece may start with white
            // space.
            end += 2;
          } else {
            break;
          }
        }
        out.append(piece.substr(i, end - i));
        i = end;
        run = 0;
        previous_space = false;
        continue;
      }
      std::size_t const start = i;
      char32_t const c = byte < 0x80 ? (++i, static_cast<char32_t>(byte)) : utils::decode_utf8(piece, i);
      if (c == U'\n') {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        ++run;
        // Dropped line feeds are counted too, and leading ones never reach the output. With
        // max_run 2, "a\n\n\nb" becomes "a\n\nb".
        if (run <= max_run && !out.empty()) out += '\n';
        previous_space = false;
      } else if (utils::is_unicode_whitespace(c)) {
        // Indentation after a line feed is dropped without resetting the run: with max_run 2, "a\n
        // \n \nb" still gives "a\n\nb".
        if (!previous_space && !out.empty() && out.back() != '\n') {
          out += ' ';
          run = 0;
        }
        previous_space = true;
      } else {
        run = 0;
        previous_space = false;
        out.append(piece.substr(start, i - start));
      }
    }
  }

  // 2 allows one blank line between blocks, 1 allows none.
  std::size_t max_run;
  std::string out;
  std::size_t run = 0;
  bool previous_space = false;  // the previous character was white space other than a line feed
};

template <typename Sink>
void append_decoded_entities(Sink& out, std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t const amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    // Decoded characters are not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
    out.append(text.substr(pos, amp - pos));
    std::size_t const semi = text.find(';', amp + 1);
    // With no semicolon left, nothing further can be a reference, so the rest is copied as it is.
    if (semi == std::string_view::npos) {
      out.append(text.substr(amp));
      return;
    }
    std::string_view const name = text.substr(amp + 1, semi - amp - 1);
    std::optional<char32_t> decoded;
    if (name == "amp")
      decoded = U'&';
    else if (name == "lt")
      decoded = U'<';
    else if (name == "gt")
      decoded = U'>';
    else if (name == "quot")
      decoded = U'"';
    else if (name == "apos" || name == "#39")
      decoded = U'\'';
    else if (name == "nbsp")
      decoded = U' ';
    else if (name.size() > 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X') && all_of(name.substr(2), is_hex))
      decoded = numeric_reference(name.substr(2), 16);
    else if (name.size() > 1 && name[0] == '#' && all_of(name.substr(1), is_dec))
      decoded = numeric_reference(name.substr(1), 10);
    if (decoded) {
      std::string encoded;
      utils::append_utf8(encoded, *decoded);
      out.append(encoded);
      pos = semi + 1;
    } else {
      // Only the ampersand is passed on, and scanning resumes right after it. In "a & b &lt; c"
      // the first name found is " b &lt", which is unknown, yet the real reference is still
      // decoded.
      out.append("&");
      pos = amp + 1;
    }
  }
}

// remove_elements over the buffer itself: removal only shrinks the text, so the kept pieces
// move down in place and no copy of the page is made per tag.
void remove_elements_in_place(std::string& html, std::string_view tag) {
  std::string const open = "<" + std::string(tag);
  std::string const close = "</" + std::string(tag) + ">";
  // Stays valid during the loop because the string is resized only at the end. Kept pieces move
  // towards the front and never past `pos`, so the searches, which start at `pos`, still read
  // unchanged text.
  std::string_view const view(html);
  auto at = find_ignore_ascii_case(view, open, 0);
  if (!at) return;
  std::size_t write = 0;
  std::size_t pos = 0;
  auto keep = [&](std::size_t from, std::size_t to) {
    // Source and target may overlap, which memmove allows and memcpy does not.
    if (write != from) std::memmove(html.data() + write, html.data() + from, to - from);
    write += to - from;
  };
  for (;;) {
    if (!at) {
      keep(pos, view.size());
      break;
    }
    keep(pos, *at);
    std::size_t const gt = view.find('>', *at + open.size());
    // An opening tag that never ends drops the rest of the text.
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
    // Without a closing tag only the opening tag is removed and its content stays. For
    // "a<svg>b</svg>c", pos goes from 6 to 13, 'c' moves to offset 1 and the result is "ac".
    if (auto const end = find_ignore_ascii_case(view, close, pos)) pos = *end + close.size();
    at = find_ignore_ascii_case(view, open, pos);
  }
  html.resize(write);
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  StringSink sink;
  sink.out.reserve(text.size());
  append_decoded_entities(sink, text);
  // A member of a local object is not moved implicitly on return; without std::move the text would
  // be copied.
  return std::move(sink.out);
}

std::string html_to_text(std::string_view html, bool inline_mode) {
  // The markup pass feeds the white-space pass directly, piece by piece, so the page is not
  // copied into an intermediate text first.
  WhiteSpacePass text(inline_mode ? 1 : 2);
  text.out.reserve(html.size() / 2);
  std::size_t pos = 0;
  // pos equals the size when the page ends with a tag. The search then finds nothing and the loop
  // ends through the break.
  while (pos <= html.size()) {
    std::size_t const lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      append_decoded_entities(text, html.substr(pos));
      break;
    }
    if (lt > pos) append_decoded_entities(text, html.substr(pos, lt - pos));
    std::size_t const gt = html.find('>', lt + 1);
    // A '<' that is never closed is ordinary text, so "a < b" comes through whole.
    if (gt == std::string_view::npos) {
      append_decoded_entities(text, html.substr(lt));
      break;
    }
    append_for_tag(text, trim_ascii(html.substr(lt + 1, gt - lt - 1)), inline_mode);
    pos = gt + 1;
  }
  std::string_view const trimmed = utils::trim_whitespace(text.out);
  // When nothing was trimmed the buffer is moved out. Otherwise `trimmed` points into it and has
  // to be copied before it goes away.
  if (trimmed.size() == text.out.size()) return std::move(text.out);
  return std::string(trimmed);
}

std::string remove_elements(std::string_view html, std::string_view tag) {
  std::string out(html);
  remove_elements_in_place(out, tag);
  return out;
}

bool looks_like_html(std::string_view body) {
  for (std::string_view marker : {"<!doctype html", "<html", "<body", "<article", "<main"})
    if (find_ignore_ascii_case(body, marker, 0)) return true;
  return false;
}

// The title is read from the whole page, since it normally lies outside the chosen region. The
// region is the first of article, main and body that has a complete element, or the whole page
// under the name "document". text_mode becomes html_to_text's inline mode: no heading or list
// marks and no blank lines.
HtmlPage extract_html_page(std::string_view html, bool text_mode) {
  HtmlPage page;
  if (auto const title = inner_html_of_first(html, "title")) {
    std::string text = html_to_text(*title, true);
    // A title with no text left after conversion is treated like a missing one.
    if (!text.empty()) page.title = std::move(text);
  }
  std::string_view region = html;
  page.extractor = "document";
  for (std::string_view tag : {"article", "main", "body"}) {
    if (auto const inner = inner_html_of_first(html, tag)) {
      region = *inner;
      page.extractor = std::string(tag);
      break;
    }
  }
  static constexpr std::array<std::string_view, 9> kRemoved = {"script", "style",  "noscript", "svg", "nav",
                                                               "header", "footer", "aside",    "form"};
  // Spares the copy when there is nothing to remove. It must search for the same "<tag" text as
  // remove_elements_in_place, or elements could slip through.
  bool const any = std::any_of(kRemoved.begin(), kRemoved.end(), [&](std::string_view tag) {
    return find_ignore_ascii_case(region, "<" + std::string(tag), 0).has_value();
  });
  if (!any) {
    page.text = html_to_text(region, text_mode);
    return page;
  }
  std::string cleaned(region);
  // Has to happen before the conversion, which drops only the tags: the code inside a script
  // element would come out as page text.
  for (std::string_view tag : kRemoved) remove_elements_in_place(cleaned, tag);
  page.text = html_to_text(cleaned, text_mode);
  return page;
}

}  // namespace qc::agent::tools::web

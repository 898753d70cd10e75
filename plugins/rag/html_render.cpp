// HTML to plain text: the page is parsed with gumbo and rendered block by block, wrapped at a
// line width. Headings get "#" marks, list items "* " (or "1. " in ordered lists), table cells
// are joined with " | ", preformatted text keeps its lines; scripts, styles and the head are
// left out.

#include "plugins/rag/rag.h"

#include "utils/text.h"

#include <gumbo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace qc::rag {

namespace {

// Gumbo frees its tree recursively, which a deeply nested page could overflow; every block it
// allocates is tracked instead and freed at once after rendering (the tree is never freed
// through gumbo).
struct Arena {
  std::unordered_set<void*> blocks;
  ~Arena() {
    for (void* p : blocks) std::free(p);
  }
};

void* arena_alloc(void* userdata, size_t size) {
  auto* arena = static_cast<Arena*>(userdata);
  void* p = std::malloc(size ? size : 1);
  if (!p) std::abort();  // gumbo has no way to report a failed allocation
  arena->blocks.insert(p);
  return p;
}

void arena_free(void* userdata, void* ptr) {
  if (!ptr) return;
  auto* arena = static_cast<Arena*>(userdata);
  if (arena->blocks.erase(ptr)) std::free(ptr);
}

class TextWriter {
 public:
  explicit TextWriter(std::size_t width) : m_width(width) {}

  // Collapsed text: words wrapped at the width.
  void words(std::string_view text) {
    bool space_before = !text.empty() && is_space(text.front());
    for (std::string_view word : utils::split_whitespace(text)) {
      word_out(word, space_before || m_pending_space);
      space_before = true;
    }
    m_pending_space = !text.empty() && is_space(text.back()) && m_line_chars > 0;
  }

  // Text kept as it is (preformatted).
  void raw(std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        newline();
      } else {
        m_line += c;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++m_line_chars;
      }
    }
  }

  // Text that must start the line it is on ("* ", "## ").
  void marker(std::string_view text) {
    m_line += text;
    m_line_chars += utils::count_code_points(text);
    m_pending_space = false;
  }

  void newline() {
    while (!m_line.empty() && m_line.back() == ' ') m_line.pop_back();
    m_out += m_line;
    m_out += '\n';
    m_line.clear();
    m_line_chars = 0;
    m_pending_space = false;
  }

  // Ends the current line, if any, and makes sure `blank_lines` empty lines follow what came before.
  void block(int blank_lines) {
    if (m_line_chars > 0 || !m_line.empty()) newline();
    if (m_out.empty()) return;
    int have = 0;
    for (std::size_t i = m_out.size(); i >= 2 && m_out[i - 1] == '\n' && m_out[i - 2] == '\n'; --i) ++have;
    for (; have < blank_lines; ++have) m_out += '\n';
  }

  std::string finish() {
    if (!m_line.empty()) newline();
    while (!m_out.empty() && m_out.back() == '\n') m_out.pop_back();
    if (!m_out.empty()) m_out += '\n';
    return std::move(m_out);
  }

  void separator(std::string_view text) {
    m_line += text;
    m_line_chars += utils::count_code_points(text);
    m_pending_space = false;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

  void word_out(std::string_view word, bool space) {
    std::size_t const chars = utils::count_code_points(word);
    bool const need_space = space && m_line_chars > 0 && m_line.back() != ' ';
    if (m_line_chars > 0 && m_line_chars + (need_space ? 1 : 0) + chars > m_width) {
      newline();
    } else if (need_space) {
      m_line += ' ';
      ++m_line_chars;
    }
    m_line += word;
    m_line_chars += chars;
    m_pending_space = false;
  }

  std::size_t m_width;
  std::string m_out;
  std::string m_line;
  std::size_t m_line_chars = 0;
  bool m_pending_space = false;
};

bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SELECT:
      return true;
    default:
      return false;
  }
}

// Blank lines around a block element, or -1 for inline elements.
int block_spacing(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_FIGURE:
      return 1;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
      return 0;
    default:
      return -1;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1:
      return 1;
    case GUMBO_TAG_H2:
      return 2;
    case GUMBO_TAG_H3:
      return 3;
    case GUMBO_TAG_H4:
      return 4;
    case GUMBO_TAG_H5:
      return 5;
    case GUMBO_TAG_H6:
      return 6;
    default:
      return 0;
  }
}

// Gumbo's tree builder searches the stack of open elements for many start tags, so a page of
// deeply nested elements costs it time quadratic in the depth (a megabyte of "<div>" takes
// minutes). Before parsing, start and end tags that would nest deeper than kMaxNesting are
// dropped; their text stays. The depth is estimated with a small tag scanner that closes an open
// element when its end tag comes and treats void elements and self-closing tags as leaves.
constexpr std::size_t kMaxNesting = 512;

bool is_void_element(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view v : kVoid)
    if (name == v) return true;
  return false;
}

std::string limit_nesting(std::string_view html, bool& changed) {
  changed = false;
  std::string out;
  std::vector<std::string> open;
  std::size_t dropped_depth = 0;  // open elements above the limit whose tags were dropped
  std::size_t pos = 0;
  std::string raw_text_end;  // inside <script> or <style>: the end tag that ends it
  while (pos < html.size()) {
    std::size_t const lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      out += html.substr(pos);
      break;
    }
    out += html.substr(pos, lt - pos);
    if (html.substr(lt, 4) == "<!--") {
      std::size_t const end = html.find("-->", lt + 4);
      std::size_t const stop = end == std::string_view::npos ? html.size() : end + 3;
      out += html.substr(lt, stop - lt);
      pos = stop;
      continue;
    }
    // The tag runs to the next ">" outside quotes.
    std::size_t i = lt + 1;
    char quote = 0;
    while (i < html.size() && (quote || html[i] != '>')) {
      if (quote && html[i] == quote)
        quote = 0;
      else if (!quote && (html[i] == '"' || html[i] == '\''))
        quote = html[i];
      ++i;
    }
    std::size_t const stop = i < html.size() ? i + 1 : html.size();
    std::string_view const tag = html.substr(lt, stop - lt);
    pos = stop;
    bool const closing = tag.size() > 1 && tag[1] == '/';
    std::size_t name_start = closing ? 2 : 1;
    std::size_t name_end = name_start;
    while (name_end < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[name_end])) || tag[name_end] == '-'))
      ++name_end;
    std::string name = utils::ascii_lower(tag.substr(name_start, name_end - name_start));
    if (!raw_text_end.empty()) {
      if (closing && name == raw_text_end) raw_text_end.clear();
      out += tag;
      continue;
    }
    if (name.empty()) {
      out += tag;
      continue;
    }
    bool const self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (closing) {
      if (dropped_depth > 0) {
        --dropped_depth;
        changed = true;
        continue;
      }
      for (std::size_t k = open.size(); k-- > 0;) {
        if (open[k] == name) {
          open.resize(k);
          break;
        }
      }
      out += tag;
      continue;
    }
    if (is_void_element(name) || self_closing) {
      out += tag;
      continue;
    }
    if (name == "script" || name == "style") raw_text_end = name;
    if (open.size() >= kMaxNesting && raw_text_end.empty()) {
      ++dropped_depth;
      changed = true;
      continue;
    }
    open.push_back(std::move(name));
    out += tag;
  }
  return out;
}

}  // namespace

std::string render_html(std::string_view page, std::size_t width) {
  bool changed = false;
  std::string const limited = limit_nesting(page, changed);
  std::string_view const html = changed ? std::string_view(limited) : page;
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = &arena;
  options.max_errors = 100;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return {};

  TextWriter writer(width);
  struct Frame {
    GumboNode const* node;
    unsigned int next_child;
    int list_counter;  // for <ol>: the next item number; 0 for <ul>
  };
  std::vector<Frame> stack;
  std::vector<int*> lists;  // counters of the open lists, innermost last
  int pre_depth = 0;
  stack.push_back({output->root, 0, 0});

  auto enter = [&](Frame& frame) {
    GumboNode const* node = frame.node;
    GumboElement const& el = node->v.element;
    GumboTag const tag = el.tag;
    int const spacing = block_spacing(tag);
    if (spacing >= 0) writer.block(spacing);
    if (int level = heading_level(tag)) writer.marker(std::string(static_cast<std::size_t>(level), '#') + " ");
    if (tag == GUMBO_TAG_LI) {
      if (!lists.empty() && *lists.back() > 0)
        writer.marker(std::to_string((*lists.back())++) + ". ");
      else
        writer.marker("* ");
    }
    if (tag == GUMBO_TAG_OL) frame.list_counter = 1;
    if (tag == GUMBO_TAG_OL || tag == GUMBO_TAG_UL) lists.push_back(&frame.list_counter);
    if (tag == GUMBO_TAG_PRE) ++pre_depth;
    if (tag == GUMBO_TAG_BR) writer.newline();
    if (tag == GUMBO_TAG_HR) writer.marker("---");
    if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && node->index_within_parent > 0) {
      // Cells after the first of a row get a separator when an earlier sibling cell exists.
      GumboVector const& siblings = node->parent->v.element.children;
      for (unsigned int i = 0; i < node->index_within_parent; ++i) {
        auto const* s = static_cast<GumboNode const*>(siblings.data[i]);
        if (s->type == GUMBO_NODE_ELEMENT && (s->v.element.tag == GUMBO_TAG_TD || s->v.element.tag == GUMBO_TAG_TH)) {
          writer.separator(" | ");
          break;
        }
      }
    }
    if (tag == GUMBO_TAG_IMG) {
      if (GumboAttribute const* alt = gumbo_get_attribute(&el.attributes, "alt"); alt && alt->value[0])
        writer.words(std::string("[") + alt->value + "]");
    }
  };
  auto leave = [&](Frame const& frame) {
    GumboTag const tag = frame.node->v.element.tag;
    if (tag == GUMBO_TAG_OL || tag == GUMBO_TAG_UL) lists.pop_back();
    if (tag == GUMBO_TAG_PRE) --pre_depth;
    int const spacing = block_spacing(tag);
    if (spacing >= 0) writer.block(spacing);
  };

  while (!stack.empty()) {
    Frame& frame = stack.back();
    GumboNode const* node = frame.node;
    if (node->type == GUMBO_NODE_DOCUMENT || node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      GumboVector const& children =
          node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
      if (frame.next_child < children.length) {
        auto const* child = static_cast<GumboNode const*>(children.data[frame.next_child++]);
        if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
          if (skipped(child->v.element.tag)) continue;
          stack.push_back({child, 0, 0});
          enter(stack.back());
        } else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
                   child->type == GUMBO_NODE_CDATA) {
          if (pre_depth > 0)
            writer.raw(child->v.text.text);
          else
            writer.words(child->v.text.text);
        }
        continue;
      }
      if (node->type != GUMBO_NODE_DOCUMENT) leave(frame);
    }
    stack.pop_back();
  }
  // The tree goes with the arena; gumbo_destroy_output would walk it recursively.
  return writer.finish();
}

}  // namespace qc::rag

/*
 * Makes unified diffs of two text files and applies unified diffs to files reached through the
 * call's roots. For a diff, both texts are cut into lines, the line diff marks what to delete and
 * insert, and the marks are rendered as hunks with context. For a patch, the text is cut into one
 * section per file, and each section is parsed and applied in memory on top of what earlier
 * sections left. The disk is written after all sections have passed, so a bad section changes no
 * file. If a write fails, the files already written are put back from the contents kept in the
 * state map.
 */
#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <unordered_map>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

// The text cut after every line feed; each line keeps its own.
std::vector<std::string_view> split_lines_keep(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b", and an empty
  // text gives no lines. Since the line feed is part of the line, a last line without one differs
  // from the same words with one.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t const end = text.find('\n', pos);
    std::size_t const next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

// --- The line diff: Myers' middle-snake search in linear space, after lines that occur on one
// side only are set aside (they match nothing, so the shortest edit stays the same).

class LineDiff {
 public:
  // Equal lines get equal numbers, so the search compares integers. With a = x, y and b = y, z the
  // numbers are x 0, y 1, z 2: x is marked deleted and z inserted at once, and just y reaches the
  // search.
  LineDiff(std::vector<std::string_view> const& a, std::vector<std::string_view> const& b)
      : deleted(a.size(), false), inserted(b.size(), false) {
    std::unordered_map<std::string_view, int> ids;
    std::vector<int> ida;
    std::vector<int> idb;
    // The map's size is read before the insertion, so a new line gets the next free number, while
    // a repeated line keeps the number it already has.
    for (auto l : a) ida.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
    for (auto l : b) idb.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
    std::vector<char> in_a(ids.size(), 0);
    std::vector<char> in_b(ids.size(), 0);
    for (int id : ida) in_a[static_cast<std::size_t>(id)] = 1;
    for (int id : idb) in_b[static_cast<std::size_t>(id)] = 1;
    for (std::size_t i = 0; i < ida.size(); ++i) {
      if (in_b[static_cast<std::size_t>(ida[i])]) {
        m_a.push_back(ida[i]);
        // Remembers where the kept line stood, because the search works on positions in the
        // shortened list while the marks belong to the full one.
        m_a_index.push_back(i);
      } else {
        deleted[i] = true;
      }
    }
    for (std::size_t j = 0; j < idb.size(); ++j) {
      if (in_a[static_cast<std::size_t>(idb[j])]) {
        m_b.push_back(idb[j]);
        m_b_index.push_back(j);
      } else {
        inserted[j] = true;
      }
    }
    int const n = static_cast<int>(m_a.size());
    int const m = static_cast<int>(m_b.size());
    // A diagonal is d = x - y and runs from -m to n. The search also writes a sentinel one step
    // beyond either end, so the arrays need n + m + 3 places, and the offset m + 1 puts diagonal
    // -m - 1 at index 0.
    m_offset = m + 1;
    m_fd.assign(static_cast<std::size_t>(n + m + 3), 0);
    m_bd.assign(static_cast<std::size_t>(n + m + 3), 0);
    compare(0, n, 0, m);
  }

  std::vector<bool> deleted;
  std::vector<bool> inserted;

 private:
  // The furthest x the forward search has reached on diagonal d; `bd` holds the lowest x the
  // backward search has reached. The y follows as x - d, so it is not stored.
  int& fd(int d) { return m_fd[static_cast<std::size_t>(d + m_offset)]; }
  int& bd(int d) { return m_bd[static_cast<std::size_t>(d + m_offset)]; }

  // Marks the edits between the half-open ranges [xoff, xlim) and [yoff, ylim). Equal lines at
  // both ends are stripped first; if one side is then empty, the rest of the other is purely
  // inserted or deleted. Otherwise the ranges are split at a point on a shortest edit path and
  // both parts are solved alone.
  void compare(int xoff, int xlim, int yoff, int ylim) {
    while (xoff < xlim && yoff < ylim && m_a[xoff] == m_b[yoff]) ++xoff, ++yoff;
    while (xlim > xoff && ylim > yoff && m_a[xlim - 1] == m_b[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      for (int y = yoff; y < ylim; ++y) inserted[m_b_index[static_cast<std::size_t>(y)]] = true;
    } else if (yoff == ylim) {
      for (int x = xoff; x < xlim; ++x) deleted[m_a_index[static_cast<std::size_t>(x)]] = true;
    } else {
      // The split point is copied out before the recursion, because the nested calls reuse the
      // same two diagonal arrays.
      auto const [xmid, ymid] = middle(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

  // Searches from both corners at once, one more edit per round, until the two fronts meet on a
  // diagonal. For a = 1, 2 and b = 2, 1 the forward round reaches x = 2 on diagonal 1, the
  // backward round comes down to x = 1 there, and (1, 0) is returned. That split deletes the first
  // 1 and inserts one at the end. Both ranges must be non-empty.
  std::pair<int, int> middle(int xoff, int xlim, int yoff, int ylim) {
    int const dmin = xoff - ylim;
    int const dmax = xlim - yoff;
    int const fmid = xoff - yoff;
    int const bmid = xlim - ylim;
    int fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    // The number of edits has the same parity as the difference of the two side lengths. When it
    // is odd the fronts can first meet in a forward step, when it is even in a backward step, so
    // each loop tests for just its own case.
    bool const odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (;;) {
      // The range of diagonals widens by one per round and gets a sentinel of -1 just outside,
      // which loses against a real x. At the edge of the box it shrinks instead, which keeps the
      // step of 2 on diagonals of the right parity.
      if (fmin > dmin)
        fd(--fmin - 1) = -1;
      else
        ++fmin;
      if (fmax < dmax)
        fd(++fmax + 1) = -1;
      else
        --fmax;
      for (int d = fmax; d >= fmin; d -= 2) {
        int const tlo = fd(d - 1);
        int const thi = fd(d + 1);
        // Coming from diagonal d - 1 deletes a line of a, so x grows by one; coming from d + 1
        // inserts a line of b and leaves x alone. The larger x wins, then equal lines are followed
        // without cost.
        int x = tlo >= thi ? tlo + 1 : thi;
        int y = x - d;
        while (x < xlim && y < ylim && m_a[x] == m_b[y]) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y};
      }
      if (bmin > dmin)
        bd(--bmin - 1) = INT_MAX;
      else
        ++bmin;
      // The backward front wants the smallest x, so its sentinel is INT_MAX, the counterpart of
      // the -1 used going forward.
      if (bmax < dmax)
        bd(++bmax + 1) = INT_MAX;
      else
        --bmax;
      for (int d = bmax; d >= bmin; d -= 2) {
        int const tlo = bd(d - 1);
        int const thi = bd(d + 1);
        // Mirrors the forward step: from d - 1 a line of b is taken back and x stays, from d + 1 a
        // line of a is taken back and x drops by one.
        int x = tlo < thi ? tlo : thi - 1;
        int y = x - d;
        while (x > xoff && y > yoff && m_a[x - 1] == m_b[y - 1]) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y};
      }
    }
  }

  // The numbers of the lines that occur on both sides, in their original order; the index lists
  // beside them lead back to the full line positions.
  std::vector<int> m_a, m_b;
  std::vector<std::size_t> m_a_index, m_b_index;
  std::vector<int> m_fd, m_bd;
  int m_offset = 0;
};

// A count of one is left out, as the format allows: start 5 gives "5" for one line, "5,3" for
// three and "5,0" for none.
std::string range_text(std::size_t start, std::size_t count) {
  if (count == 1) return std::to_string(start);
  return fmt::format("{},{}", start, count);
}

void append_hunk_line(std::string& out, char prefix, std::string_view line) {
  // An empty context line is written as a bare line feed without the leading blank.
  // `parse_section` reads such a line back as context.
  if (prefix == ' ' && line == "\n") {
    out += '\n';
    return;
  }
  out += prefix;
  out += line;
  // A line without a line feed can just be the last of its file. It gets one here so the marker
  // starts on its own line, and the marker tells the reader to take it away again.
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// The unified hunks of a diff of the two line lists, 3 lines of context.
std::string render_hunks(std::vector<std::string_view> const& a, std::vector<std::string_view> const& b) {
  LineDiff const diff(a, b);
  constexpr std::size_t kContext = 3;
  // The edit script as a walk: runs of equal lines and of changes.
  struct Op {
    char kind;  // ' ', '-', '+'
    // The 0-based positions on both sides at the moment of the step. For an insertion `ai` is the
    // next old line, for a deletion `bi` is the next new line; the hunk header relies on that.
    std::size_t ai, bi;
  };
  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Deletions are tested first, so within one change the '-' lines come before the '+' lines.
    if (i < a.size() && diff.deleted[i]) {
      ops.push_back({'-', i++, j});
    } else if (j < b.size() && diff.inserted[j]) {
      ops.push_back({'+', i, j++});
    } else {
      // Lines unmarked on both sides are equal and pair up in order, which is why both positions
      // advance together.
      ops.push_back({' ', i++, j++});
    }
  }
  std::string out;
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    std::size_t start = k >= kContext ? k - kContext : 0;
    // Extend while the next change is within twice the context.
    std::size_t end = k;
    for (;;) {
      while (end < ops.size() && ops[end].kind != ' ') ++end;
      std::size_t next = end;
      while (next < ops.size() && ops[next].kind == ' ') ++next;
      // Up to six equal lines between two changes keep them in one hunk. With seven, three go to
      // each hunk as context and one is shown in neither, so hunks do not overlap.
      if (next < ops.size() && next - end <= 2 * kContext) {
        end = next;
        continue;
      }
      end = std::min(ops.size(), end + kContext);
      break;
    }
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t t = start; t < end; ++t) {
      if (ops[t].kind != '+') ++old_count;
      if (ops[t].kind != '-') ++new_count;
    }
    // Here `ai` equals the number of old lines before the hunk. That is the right number for an
    // empty range, which names the line before it; a range with lines needs one more. Filling an
    // empty file with one line gives "@@ -0,0 +1 @@".
    std::size_t const old_start = old_count == 0 ? ops[start].ai : ops[start].ai + 1;
    std::size_t const new_start = new_count == 0 ? ops[start].bi : ops[start].bi + 1;
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_start, old_count), range_text(new_start, new_count));
    for (std::size_t t = start; t < end; ++t)
      append_hunk_line(out, ops[t].kind, ops[t].kind == '+' ? b[ops[t].bi] : a[ops[t].ai]);
    k = end;
  }
  return out;
}

// --- The patch reader --------------------------------------------------------------------------

struct HunkLine {
  char kind;  // ' ', '-', '+'
  std::string text;
};

// The four numbers are the header's own, 1-based; `parse_section` refuses a hunk whose lines do
// not add up to the two counts.
struct Hunk {
  std::uint64_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<HunkLine> lines;
};

// The part of a patch that concerns one file. A missing old name means the file is created, a
// missing new name that it is deleted, and two different names that it is moved.
struct Section {
  std::optional<std::string> old_name;  // none: /dev/null
  std::optional<std::string> new_name;
  std::vector<Hunk> hunks;
};

// Takes what follows "--- " or "+++ ". The name ends at the first tab, behind which tools put a
// timestamp, else at the line feed. A tab inside a quoted name must therefore be written as an
// escape. A prefix such as "a/" is left on the name.
tl::expected<std::string, std::string> parse_name(std::string_view rest) {
  std::size_t end = rest.find('\t');
  if (end == std::string_view::npos) end = rest.find('\n');
  if (end == std::string_view::npos) return tl::make_unexpected("filename unterminated");
  std::string_view const raw = rest.substr(0, end);
  std::string name;
  if (raw.starts_with('"')) {
    std::size_t i = 1;
    bool closed = false;
    while (i < raw.size()) {
      char const c = raw[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        if (i >= raw.size()) return tl::make_unexpected("expected escaped character");
        char const e = raw[i++];
        switch (e) {
          case '"':
            name += '"';
            break;
          case '\\':
            name += '\\';
            break;
          case '0':
            name += '\0';
            break;
          case 'n':
            name += '\n';
            break;
          case 'r':
            name += '\r';
            break;
          case 't':
            name += '\t';
            break;
          default:
            return tl::make_unexpected("invalid escaped character");
        }
      } else if (c == '\0' || c == '\r' || c == '\n' || c == '\t') {
        return tl::make_unexpected("invalid unescaped character");
      } else {
        name += c;
      }
    }
    // The closing quote must be the last character; anything between it and the tab or line feed
    // is refused.
    if (!closed || i != raw.size()) return tl::make_unexpected("unable to parse filename");
    return name;
  }
  // An unquoted name with a carriage return is refused, so a header line that ends in CR LF passes
  // just when a tab ends the name earlier.
  for (char const c : raw)
    if (c == '\0' || c == '\r' || c == '"' || c == '\\')
      return tl::make_unexpected("invalid char in unquoted filename");
  return std::string(raw);
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Nineteen digits give at most 9999999999999999999, which still fits in 64 bits, so the loop
  // below cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool parse_range(std::string_view text, std::uint64_t& start, std::uint64_t& count) {
  auto const comma = text.find(',');
  if (comma == std::string_view::npos) {
    // A range without a comma covers one line: "5" is start 5, count 1.
    count = 1;
    return parse_number(text, start);
  }
  return parse_number(text.substr(0, comma), start) && parse_number(text.substr(comma + 1), count);
}

tl::expected<Hunk, std::string> parse_hunk_header(std::string_view line) {
  Hunk h;
  if (!line.starts_with("@@ -")) return tl::make_unexpected("unable to parse hunk header");
  std::string_view rest = line.substr(4);
  auto const close = rest.find(" @@");
  if (close == std::string_view::npos) return tl::make_unexpected("hunk header unterminated");
  std::string_view const ranges = rest.substr(0, close);
  std::string_view const after = rest.substr(close + 3);
  // After the closing "@@" a blank may introduce free text, which is ignored; otherwise the line
  // has to end there.
  if (!after.empty() && after[0] != ' ' && after[0] != '\n' && !after.starts_with("\r\n"))
    return tl::make_unexpected("unable to parse hunk header");
  auto const space = ranges.find(" +");
  if (space == std::string_view::npos) return tl::make_unexpected("unable to parse hunk header");
  if (!parse_range(ranges.substr(0, space), h.old_start, h.old_count) ||
      !parse_range(ranges.substr(space + 2), h.new_start, h.new_count))
    return tl::make_unexpected("can't parse range");
  return h;
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// Reads the two name lines, in either order but each exactly once, and then the hunks. The hunk
// bodies keep their line feeds, so they can be compared directly with lines cut by
// `split_lines_keep`.
tl::expected<Section, std::string> parse_section(std::string_view text) {
  auto const lines = split_lines_keep(text);
  Section section;
  bool seen_old = false, seen_new = false;
  std::size_t idx = 0;
  while (idx < lines.size() && !lines[idx].starts_with("@@")) {
    std::string_view const line = lines[idx++];
    bool const is_old = line.starts_with("--- ");
    if (!is_old && !line.starts_with("+++ ")) return tl::make_unexpected("unable to parse filename");
    if (is_old ? seen_old : seen_new)
      return tl::make_unexpected(is_old ? "multiple '---' lines" : "multiple '+++' lines");
    auto name = parse_name(line.substr(4));
    if (!name) return tl::make_unexpected(std::move(name).error());
    std::optional<std::string> value;
    // "/dev/null" becomes an absent name here, so later steps ask whether a name is there instead
    // of comparing text.
    if (*name != "/dev/null") value = std::move(*name);
    (is_old ? section.old_name : section.new_name) = std::move(value);
    (is_old ? seen_old : seen_new) = true;
  }
  if (!seen_old || !seen_new) return tl::make_unexpected("unable to parse filename");
  std::uint64_t old_end = 0, new_end = 0;
  while (idx < lines.size()) {
    auto hunk = parse_hunk_header(lines[idx++]);
    if (!hunk) return tl::make_unexpected(std::move(hunk).error());
    char marker_after = 0;  // the kind of line a "No newline" marker followed
    std::uint64_t old_seen = 0, new_seen = 0;
    bool first = true;
    // A body runs to the next line that starts with "@". The header's counts do not decide where
    // it ends; they are checked against what was read.
    while (idx < lines.size() && !lines[idx].starts_with("@")) {
      std::string_view const line = lines[idx++];
      // Compared as a prefix, so the marker is accepted with or without its own line feed, even as
      // the last line of the patch.
      if (line.starts_with(kNoNewline)) {
        if (first) return tl::make_unexpected("unexpected 'No newline at end of file' line");
        if (marker_after != 0) return tl::make_unexpected("expected end of hunk");
        HunkLine& last = hunk->lines.back();
        // Takes back the line feed that the line before the marker carried, so that line matches
        // and is written without one.
        if (last.text.ends_with('\n')) last.text.pop_back();
        marker_after = last.kind;
        continue;
      }
      first = false;
      if (!line.ends_with('\n')) return tl::make_unexpected("missing newline");
      char kind = 0;
      std::string body;
      if (line == "\n") {
        kind = ' ';
        body = "\n";
      } else if (line[0] == ' ' || line[0] == '-' || line[0] == '+') {
        kind = line[0];
        body = std::string(line.substr(1));
      } else {
        return tl::make_unexpected("unexpected line in hunk body");
      }
      if (marker_after == ' ') return tl::make_unexpected("expected end of hunk");
      if (marker_after == '-' && kind == '-') return tl::make_unexpected("expected no more deleted lines");
      if (marker_after == '+' && kind == '+') return tl::make_unexpected("expected no more inserted lines");
      // A context line counts on both sides, a deletion on the old side and an insertion on the
      // new side.
      if (kind != '+') ++old_seen;
      if (kind != '-') ++new_seen;
      hunk->lines.push_back({kind, std::move(body)});
    }
    if (old_seen != hunk->old_count || new_seen != hunk->new_count)
      return tl::make_unexpected("Hunk header does not match hunk");
    // Zero-length ranges name the line before them.
    std::uint64_t const old_first = hunk->old_count == 0 ? hunk->old_start + 1 : hunk->old_start;
    std::uint64_t const new_first = hunk->new_count == 0 ? hunk->new_start + 1 : hunk->new_start;
    if (old_first < old_end || new_first < new_end) return tl::make_unexpected("Hunks not in order or overlap");
    old_end = old_first + hunk->old_count;
    new_end = new_first + hunk->new_count;
    section.hunks.push_back(std::move(*hunk));
  }
  return section;
}

// The section's hunks applied to the text; the 1-based number of the first hunk that fits
// nowhere otherwise.
tl::expected<std::string, std::size_t> apply_hunks(std::string_view text, std::vector<Hunk> const& hunks) {
  struct Line {
    std::string text;
    // Set on the lines an earlier hunk produced, its context included, so a later hunk cannot
    // match text that the patch itself has put there.
    bool changed = false;
  };
  std::vector<Line> lines;
  for (auto l : split_lines_keep(text)) lines.push_back({std::string(l), false});
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    Hunk const& hunk = hunks[h];
    // What the hunk expects to find (context and deletions) and what it leaves behind (context and
    // insertions). The pointers lead into `hunks`, which does not change here.
    std::vector<std::string const*> pre;
    std::vector<std::string const*> post;
    for (HunkLine const& l : hunk.lines) {
      if (l.kind != '+') pre.push_back(&l.text);
      if (l.kind != '-') post.push_back(&l.text);
    }
    // Every expected line must be equal to the byte, line feed included, and still untouched. A
    // hunk that expects nothing fits at any position up to the end.
    auto const fits = [&](std::size_t pos) {
      if (pos + pre.size() > lines.size()) return false;
      for (std::size_t k = 0; k < pre.size(); ++k)
        if (lines[pos + k].changed || lines[pos + k].text != *pre[k]) return false;
      return true;
    };
    std::size_t const count = lines.size();
    // The new-side number is used because the hunks before this one have already shifted the
    // lines. It is turned into a 0-based index, with 0 staying 0, and is held to the end of the
    // text.
    std::size_t const first = std::min<std::uint64_t>(hunk.new_start > 0 ? hunk.new_start - 1 : 0, count);
    std::optional<std::size_t> found;
    if (fits(first)) found = first;
    // Searches outwards and tries the earlier position first: from index 10 the order is 9, 11, 8,
    // 12 and so on, until both directions leave the text. The nearest fit therefore wins.
    for (std::size_t step = 1; !found && (step <= first || first + step <= count); ++step) {
      if (step <= first && fits(first - step))
        found = first - step;
      else if (first + step <= count && fits(first + step))
        found = first + step;
    }
    if (!found) return tl::make_unexpected(h + 1);
    std::vector<Line> replacement;
    for (std::string const* p : post) replacement.push_back({*p, true});
    auto const at = lines.begin() + static_cast<std::ptrdiff_t>(*found);
    lines.erase(at, at + static_cast<std::ptrdiff_t>(pre.size()));
    // The position is worked out again because the erase has made `at` invalid.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*found), replacement.begin(), replacement.end());
  }
  std::string out;
  for (Line const& l : lines) out += l.text;
  return out;
}

// The key of a path in the state map: "." components dropped, so dir/./a and dir/a are one.
fs::path state_key(fs::path const& path) {
  // This works on the spelling alone: links are not resolved and ".." stays. Empty components,
  // such as the one after a trailing slash, are dropped too.
  fs::path key;
  for (fs::path const& part : path) {
    if (part == "." || part.empty()) continue;
    key /= part;
  }
  return key;
}

// Whether the name reaches a file through the roots.
bool exists_within(ToolRoots const& roots, fs::path const& path) { return roots.open(path, O_PATH).has_value(); }

// The place a patch name reaches now: links that exist resolved, as the path policy resolved
// them when it approved the call. A name the roots reach with no link on the way (or whose
// folder they reach so, for a file still to be made) is its own real place.
fs::path real_place(ToolRoots const& roots, fs::path const& path) {
  fs::path normal = utils::normalize_path(path);
  // O_PATH asks just whether the name can be reached; nothing is read and no read permission on
  // the file is needed.
  auto const reached = roots.open(normal, O_PATH);
  if (reached) return normal;
  // The file may be one the patch is about to create, so a missing last component is accepted if
  // its folder can be reached.
  if (reached.error().code == ENOENT && roots.open(normal.parent_path(), O_PATH | O_DIRECTORY)) return normal;
  // The result is no permission in itself: reads and writes go through the roots again with it.
  return utils::canonicalize_allowing_missing(normal);
}

// Removes the file through the roots, never through a link.
tl::expected<void, std::string> unlink_within(ToolRoots const& roots, fs::path const& path, fs::path const& shown) {
  auto place = roots.place(path, utils::MissingFolders::Fail);
  if (!place) return tl::make_unexpected(fmt::format("{}: {}", shown.string(), place.error().message));
  // Works on the opened folder and the bare name, so a later swap of a parent folder cannot
  // redirect it. With flags 0 a link is removed itself and a folder is refused.
  if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0)
    return tl::make_unexpected(fmt::format("{}: {}", shown.string(), utils::os_error_text(errno)));
  return {};
}

// Writes the file through the roots, never through a link; its folder must exist.
tl::expected<void, std::string> write_within(ToolRoots const& roots, fs::path const& path, fs::path const& shown,
                                             std::string_view content) {
  // Folders are not made on the way, so a patch that creates a file in a missing folder fails at
  // this point.
  auto place = roots.place(path, utils::MissingFolders::Fail);
  if (!place) return tl::make_unexpected(fmt::format("{}: {}", shown.string(), place.error().message));
  return write_file_via_temp_rename_at(place->folder.get(), place->name, shown, content);
}

}  // namespace

// Both files are read before either is checked as text, so a read error in the second is reported
// ahead of a text error in the first.
tl::expected<std::string, std::string> diff_text_files(ToolRoots const& roots, fs::path const& a, fs::path const& b,
                                                       std::string_view label_a, std::string_view label_b) {
  auto bytes_a = read_tool_text_file(roots, a);
  if (!bytes_a) return tl::make_unexpected(std::move(bytes_a).error());
  auto bytes_b = read_tool_text_file(roots, b);
  if (!bytes_b) return tl::make_unexpected(std::move(bytes_b).error());
  if (auto ok = check_tool_text(a, *bytes_a); !ok) return tl::make_unexpected(ok.error());
  if (auto ok = check_tool_text(b, *bytes_b); !ok) return tl::make_unexpected(ok.error());
  // Equal files give an empty string, without the two name lines.
  if (*bytes_a == *bytes_b) return std::string();
  std::string body = render_hunks(split_lines_keep(*bytes_a), split_lines_keep(*bytes_b));
  // Carriage returns show as line ends, so the text reads the same on every platform.
  std::string shown;
  shown.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // CR LF becomes one line feed and a lone CR becomes one as well. The comparison has already
    // been made, so lines that differ just in their line ends appear as a '-' and a '+' line with
    // the same words.
    if (body[i] == '\r') {
      shown += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      shown += body[i];
    }
  }
  return fmt::format("--- {}\n+++ {}\n{}", label_a, label_b, shown);
}

// The working folder serves as the sole root.
tl::expected<std::string, std::string> apply_unified_patch(std::string_view patch, fs::path const& working_folder,
                                                           bool apply) {
  return apply_unified_patch(ToolRoots({working_folder}), patch, working_folder, apply);
}

// Builds the wanted end state of each file in memory and commits at the end. `states` holds, per
// file, the content before the patch and after it, where no content means that the file does not
// exist. The same checks run with `apply` off, except for those that come from writing.
tl::expected<std::string, std::string> apply_unified_patch(ToolRoots const& roots, std::string_view patch,
                                                           fs::path const& working_folder, bool apply) {
  // 1. The file headers: a "--- " line, a "+++ " line, an "@@ " line.
  auto const lines = split_lines_keep(patch);
  std::vector<std::size_t> offsets;
  std::size_t offset = 0;
  std::vector<std::size_t> starts;
  for (auto l : lines) {
    starts.push_back(offset);
    offset += l.size();
  }
  // Three lines in a row are required because a deleted line "-- x" also shows as "--- x". Text
  // before the first header is skipped; text between two sections belongs to the earlier one and
  // must parse as part of its hunks.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i)
    if (lines[i].starts_with("--- ") && lines[i + 1].starts_with("+++ ") && lines[i + 2].starts_with("@@ "))
      offsets.push_back(starts[i]);
  if (offsets.empty()) return tl::make_unexpected("Invalid unified diff: missing `---` header");
  // 2-3. Each section against the state the earlier ones left.
  std::map<fs::path, PatchFileState> states;
  // Each name's real place, found once.
  std::map<fs::path, fs::path> real_places;
  // The returned reference stays valid while more names are added, since a std::map does not move
  // its entries.
  auto const real_of = [&](fs::path const& path) -> fs::path const& {
    auto it = real_places.find(path);
    if (it == real_places.end()) it = real_places.emplace(path, real_place(roots, path)).first;
    return it->second;
  };
  // A name read through the roots at its real place; messages show the name as given. Most
  // names have no link on the way: they are read at once, and are their own real place.
  auto const read_within = [&](fs::path const& path) -> tl::expected<std::string, std::string> {
    if (!real_places.contains(path)) {
      fs::path normal = utils::normalize_path(path);
      // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a pipe.
      if (auto file = roots.open(normal, O_RDONLY | O_NONBLOCK)) {
        real_places.emplace(path, std::move(normal));
        std::string bytes;
        if (auto read = read_text_bytes_from(file->get(), path, bytes); !read)
          return tl::make_unexpected(std::move(read).error());
        return bytes;
      }
    }
    std::string const real = real_of(path).string();
    auto bytes = read_tool_text_file(roots, real);
    // The message starts with the resolved path; that part is exchanged for the path as the patch
    // gave it.
    if (!bytes && bytes.error().starts_with(real + ":"))
      return tl::make_unexpected(path.string() + bytes.error().substr(real.size()));
    return bytes;
  };
  // What a file held before the patch: an earlier section's record, else what was just read
  // from it (`disk`, the section's base).
  auto const content_before = [&](fs::path const& key, fs::path const& path,
                                  std::string& disk) -> tl::expected<std::optional<std::string>, std::string> {
    // A file with no earlier content was created by this patch, and changing, moving or deleting
    // it in a later section is refused.
    if (auto it = states.find(key); it != states.end()) {
      if (!it->second.before)
        return tl::make_unexpected(fmt::format("{}: file was created earlier in this patch", path.string()));
      return it->second.before;
    }
    // `disk` is emptied by this move, so the hunks have to be applied to it before this is called.
    return std::optional<std::string>(std::move(disk));
  };
  for (std::size_t s = 0; s < offsets.size(); ++s) {
    std::size_t const end = s + 1 < offsets.size() ? offsets[s + 1] : patch.size();
    auto section = parse_section(patch.substr(offsets[s], end - offsets[s]));
    if (!section)
      return tl::make_unexpected(fmt::format("Invalid unified diff: error parsing patch: {}", section.error()));
    if (!section->old_name && !section->new_name) return tl::make_unexpected("Patch has no source or target path");
    std::optional<fs::path> old_path, new_path;
    if (section->old_name) old_path = resolve_tool_path(working_folder, *section->old_name);
    if (section->new_name) new_path = resolve_tool_path(working_folder, *section->new_name);
    std::string base;
    if (old_path) {
      // A second section for the same file builds on the result of the first, not on the disk,
      // where nothing has changed yet.
      if (auto it = states.find(state_key(*old_path)); it != states.end()) {
        if (!it->second.after)
          return tl::make_unexpected(fmt::format("{}: file was already deleted by this patch", old_path->string()));
        base = *it->second.after;
      } else {
        auto bytes = read_within(*old_path);
        if (!bytes) return tl::make_unexpected(std::move(bytes).error());
        base = std::move(*bytes);
      }
      if (auto ok = check_tool_text(*old_path, base); !ok) return tl::make_unexpected(ok.error());
    }
    // For a file to be created the base is empty, so just hunks that expect no existing lines can
    // fit.
    auto result = apply_hunks(base, section->hunks);
    if (!result)
      return tl::make_unexpected(fmt::format("Patch validation failed: error applying hunk #{}", result.error()));
    if (old_path && new_path && state_key(*old_path) == state_key(*new_path)) {
      auto before = content_before(state_key(*old_path), *old_path, base);
      if (!before) return tl::make_unexpected(std::move(before).error());
      states[state_key(*old_path)] = {std::move(*before), std::move(*result)};
    } else if (old_path && new_path) {
      // The target must be free both in the patch and on the disk. A path that an earlier section
      // deleted still has its entry in `states` and is refused too.
      if (states.contains(state_key(*new_path)) || exists_within(roots, real_of(*new_path)))
        return tl::make_unexpected(fmt::format("{}: patch target already exists", new_path->string()));
      auto before = content_before(state_key(*old_path), *old_path, base);
      if (!before) return tl::make_unexpected(std::move(before).error());
      // A move is kept as a deletion and a creation, so it counts as two files in the closing
      // message.
      states[state_key(*old_path)] = {std::move(*before), std::nullopt};
      states[state_key(*new_path)] = {std::nullopt, std::move(*result)};
    } else if (old_path) {
      // A deletion has to remove each line of the file; leftover text means the patch was made for
      // other contents.
      if (!result->empty())
        return tl::make_unexpected(fmt::format("{}: delete patch did not produce an empty file", old_path->string()));
      auto before = content_before(state_key(*old_path), *old_path, base);
      if (!before) return tl::make_unexpected(std::move(before).error());
      states[state_key(*old_path)] = {std::move(*before), std::nullopt};
    } else {
      if (states.contains(state_key(*new_path)) || exists_within(roots, real_of(*new_path)))
        return tl::make_unexpected(fmt::format("{}: create target already exists", new_path->string()));
      states[state_key(*new_path)] = {std::nullopt, std::move(*result)};
    }
  }
  // 4-5. Nothing to do, or only the test.
  if (states.empty()) return tl::make_unexpected("Patch contains no file changes");
  if (!apply) return fmt::format("Patch valid for {} file(s); no files changed", states.size());
  // 6. The commit in key order, each write whole; on a failure the earlier ones are undone.
  // Every file is reached through the roots at the real place of its name.
  std::vector<std::pair<fs::path, PatchFileState const*>> written;
  for (auto const& [path, state] : states) {
    fs::path const real = real_of(path);
    tl::expected<void, std::string> done =
        state.after ? write_within(roots, real, path, *state.after) : unlink_within(roots, real, path);
    if (!done) {
      // Newest first: a file the patch created is unlinked, and one it changed or deleted is
      // written again from its `before`.
      for (auto it = written.rbegin(); it != written.rend(); ++it) {
        if (!it->second->before)
          (void)unlink_within(roots, it->first, it->first);
        else
          (void)write_within(roots, it->first, it->first, *it->second->before);
      }
      return tl::make_unexpected(done.error() + "; prior writes were rolled back");
    }
    // Added after success, so the write that failed is not among those to undo. The pointer into
    // `states` holds because the map no longer changes.
    written.emplace_back(real, &state);
  }
  return fmt::format("Applied patch to {} file(s)", states.size());
}

ToolOutcome fs_diff(ToolCallPayload const& call, ToolContext& context) {
  auto a = require_string_arg(call.args, "pathA");
  if (!a) return error_outcome(std::move(a).error());
  auto b = require_string_arg(call.args, "pathB");
  if (!b) return error_outcome(std::move(b).error());
  fs::path const path_a = resolve_tool_path(context.working_folder, *a);
  fs::path const path_b = resolve_tool_path(context.working_folder, *b);
  auto diff = diff_text_files(ToolRoots::of_call(context, ToolRoots::Use::Read), path_a, path_b,
                              relative_display_path(path_a, context.working_folder),
                              relative_display_path(path_b, context.working_folder));
  if (!diff) return error_outcome(std::move(diff).error());
  // The cut is made on the finished diff, so a long one can end in the middle of a hunk.
  return ok_outcome(truncate_chars(*diff, kFsOutputChars));
}

ToolOutcome fs_patch(ToolCallPayload const& call, ToolContext& context) {
  auto patch = require_string_arg(call.args, "patch");
  if (!patch) return error_outcome(std::move(patch).error());
  bool apply = false;
  // An `apply` that is missing or not a boolean leaves the call a test that writes nothing.
  if (auto it = call.args.find("apply"); it != call.args.end() && it->is_boolean()) apply = it->get<bool>();
  // A test just reads, so it asks for the roots open to reading; write access is demanded when
  // files will change.
  ToolRoots::Use const use = apply ? ToolRoots::Use::Write : ToolRoots::Use::Read;
  auto result = apply_unified_patch(ToolRoots::of_call(context, use), *patch, context.working_folder, apply);
  if (!result) return error_outcome(std::move(result).error());
  return ok_outcome(std::move(*result));
}

}  // namespace qc::agent::tools

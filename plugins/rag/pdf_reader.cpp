/*
 * Turns a PDF into text, first with poppler inside the process and, when that gives too little,
 * with an outside program whose standard output is captured. The helper's output is split into
 * pages at form feeds, and if enough of them are nearly empty, a warning that names the gaps goes
 * in front of the text. Of the two texts the one with more non-whitespace characters is returned.
 * Too little text without such a warning ends in the fixed image-only error. A file that poppler
 * cannot load, or that is locked, fails before the helper is tried.
 */
#include "plugins/rag/rag.h"

#include "plugins/rag/rag_internal.h"
#include "utils/process.h"
#include "utils/text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>

namespace qc::rag {

namespace fs = std::filesystem;

namespace {

// This limit and the next count non-whitespace characters: this one over the whole document,
// kEmptyPage for a single page.
constexpr std::size_t kUsableText = 50;
constexpr std::size_t kEmptyPage = 20;
constexpr std::size_t kMostRanges = 20;
constexpr std::size_t kSnippetChars = 90;

constexpr std::string_view kImageOnly =
    "PDF appears to be image-based or scanned; no extractable text layer was found. The pages may be images that "
    "require OCR.";

void quiet_poppler(std::string const&, void*) {}

// The text of every page, extracted in-process.
tl::expected<std::string, std::string> extract_in_process(std::string const& bytes) {
  // The message handler is global to poppler, so it is set once for the process, even when several
  // threads get here together.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
  // The loader takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return tl::make_unexpected(std::string("the file is too large"));
  // The document reads from this buffer without copying it, so bytes must outlive doc.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return tl::make_unexpected(std::string("the document could not be loaded (damaged or not a PDF)"));
  if (doc->is_locked()) return tl::make_unexpected(std::string("the document is encrypted"));
  std::string out;
  int const pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    std::vector<char> const text = page->text().to_utf8();
    if (i) out += '\n';
    out.append(text.begin(), text.end());
  }
  return out;
}

// The helper's output when it ran to a successful end within the time allowed.
std::optional<std::string> run_pdftotext(fs::path const& path, PdfOptions const& options) {
  utils::SpawnOptions spawn;
  // The "-" sends the text to standard output, where it is captured.
  spawn.argv = {options.program, path.string(), "-"};
  spawn.stdin_mode = utils::Stdio::Null;
  auto result = utils::run_capture_with(std::move(spawn), options.timeout);
  // A failed start, a timeout and a non-zero exit all count as no helper; output printed before
  // the failure is discarded.
  if (!result || result->timed_out || result->status.code != 0) return std::nullopt;
  return utils::to_utf8_lossy(result->stdout_bytes);
}

// White space is collapsed first, so the snippet fits on one report line. Of 100 characters the
// first 10 are dropped and "..." takes their place.
std::string snippet_of(std::string_view page) {
  std::string joined;
  for (std::string_view word : utils::split_whitespace(page)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::size_t const chars = utils::count_code_points(joined);
  if (chars <= kSnippetChars) return joined;
  // Skip the characters before the last 90.
  std::string_view const head = utils::cut_code_points(joined, chars - kSnippetChars);
  return "..." + joined.substr(head.size());
}

}  // namespace

// Counts code points, not bytes; decode_utf8 moves pos forward, which is why the loop has no step
// of its own.
std::size_t non_whitespace_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();)
    if (!utils::is_unicode_whitespace(utils::decode_utf8(text, pos))) ++count;
  return count;
}

// The views point into text, which must outlive them. "a\f\fb\f" gives "a", "" and "b"; empty
// input gives one empty page.
std::vector<std::string_view> split_pdf_pages(std::string_view text) {
  std::vector<std::string_view> pages;
  std::size_t start = 0;
  while (true) {
    std::size_t const ff = text.find('\f', start);
    if (ff == std::string_view::npos) {
      if (start < text.size() || pages.empty()) pages.push_back(text.substr(start));
      break;
    }
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
    if (start == text.size()) break;  // a final form feed ends the last page
  }
  return pages;
}

std::string empty_page_report(std::vector<std::string_view> const& pages) {
  std::size_t const n = pages.size();
  std::vector<std::size_t> counts(n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    counts[i] = non_whitespace_count(pages[i]);
    if (counts[i] < kEmptyPage) ++k;
  }
  // Due at two or more empty pages that are also at least ten or a fifth of the total: 2 of 10 is
  // reported, 2 of 11 is not, 10 of 1000 is.
  if (!(k >= 2 && (k >= 10 || 5 * k >= n))) return {};

  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // 0-based, inclusive
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] >= kEmptyPage) continue;
    if (!ranges.empty() && ranges.back().second + 1 == i)
      ranges.back().second = i;
    else
      ranges.emplace_back(i, i);
  }

  std::string out = fmt::format(
      "[WARNING: incomplete text extraction] {} of {} pages contain no extractable text (likely scanned images).\n", k,
      n);
  out += "Empty page ranges:\n";
  for (std::size_t r = 0; r < ranges.size() && r < kMostRanges; ++r) {
    auto const [a, b] = ranges[r];
    std::string const label = a == b ? fmt::format("page {}", a + 1) : fmt::format("pages {}-{}", a + 1, b + 1);
    std::optional<std::size_t> before;
    // Ranges are as long as they can be, so the page just before one has text; before stays unset
    // only for a gap that starts at the first page.
    for (std::size_t p = a; p-- > 0;) {
      if (counts[p] >= kEmptyPage) {
        before = p;
        break;
      }
    }
    if (before)
      out += fmt::format("  - {} (last text before gap, page {}: \"{}\")\n", label, *before + 1,
                         snippet_of(pages[*before]));
    else
      out += fmt::format("  - {} (no text extracted before this gap)\n", label);
  }
  if (ranges.size() > kMostRanges)
    out += fmt::format("  - ... and {} more empty ranges\n", ranges.size() - kMostRanges);
  out += "These pages have no text layer and are omitted below; they may be scanned images that require OCR.\n";
  return out;
}

TextResult extract_pdf_text(fs::path const& path, PdfOptions const& options) {
  auto bytes = internal::read_document_bytes(path);
  if (!bytes) return bytes;
  tl::expected<std::string, std::string> in_process;
  try {
    in_process = extract_in_process(*bytes);
  } catch (std::exception const& e) {
    return tl::make_unexpected(RagError::parse(std::string("PDF parsing failed unexpectedly: ") + e.what()));
  } catch (...) {
    return tl::make_unexpected(RagError::parse("PDF parsing failed unexpectedly: unknown parser panic"));
  }
  if (!in_process) return tl::make_unexpected(RagError::parse("PDF parse error: " + in_process.error()));
  std::string const& a_text = *in_process;
  std::size_t const a = non_whitespace_count(a_text);
  if (a >= kUsableText) return a_text;

  std::optional<std::string> fallback = run_pdftotext(path, options);
  if (!fallback) return tl::make_unexpected(RagError::parse(std::string(kImageOnly)));
  // Built from the helper's text because the in-process text has no form feeds to split at.
  std::string const report = empty_page_report(split_pdf_pages(*fallback));
  std::size_t const b = non_whitespace_count(*fallback);
  // A report lets even a short text through, since it already tells the reader what is missing.
  if (report.empty() && b < kUsableText) return tl::make_unexpected(RagError::parse(std::string(kImageOnly)));
  // A tie goes to the in-process text.
  std::string const& body = b > a ? *fallback : a_text;
  if (report.empty()) return body;
  return report + "\n" + body;
}

}  // namespace qc::rag

/*
 * Reads one web page as text through a chain of sources, going to the next source when the one
 * before it fails. The tool entry point checks the arguments and passes a request to
 * fetch_page_via_exa, which asks Exa unless the URL names a PDF, then fetches the page directly,
 * then looks for an archived snapshot. The snapshot goes through the same direct fetch, so PDFs
 * and HTML are treated alike from both places. The direct fetch chooses between the PDF and the
 * text steps by looking at the response. The one piece of shared state is the document parser,
 * which has to be set before a PDF can be read as text.
 */
#include "core/agent/tools/web/web_fetch.h"

#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/web/html_text.h"
#include "core/agent/tools/web/url_guard.h"
#include "core/agent/tools/web/web_search.h"
#include "utils/digest.h"
#include "utils/http_status.h"
#include "utils/text.h"
#include "utils/url.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>

namespace qc::agent::tools::web {

namespace {

constexpr std::size_t kPageLimit = 2000000;
constexpr std::size_t kPdfLimit = 25000000;

// Held just long enough to copy or replace the parser, never while a document is being parsed.
std::mutex g_parser_mutex;
DocumentParser g_parser;  // guarded by g_parser_mutex

// Returns a copy, so a slow parse does not block set_document_parser, and a replacement made
// meanwhile does not touch the parse under way.
DocumentParser current_parser() {
  std::lock_guard const lock(g_parser_mutex);
  return g_parser;
}

// Gives JSON null for a missing text, so a key such as "title" is present in the details either
// way.
Json optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// Lower-cased but with its parameters kept, e.g. "Text/HTML; charset=UTF-8" becomes "text/html;
// charset=utf-8"; callers therefore search for a part of it and do not compare the whole. A
// missing or unprintable header gives an empty string.
std::string content_type_of(GuardedResponse const& response) {
  auto const value = response.header("content-type");
  if (!value || !is_visible_ascii(*value)) return {};
  return utils::ascii_lower(*value);
}

WebToolResult failed(std::string summary, std::optional<Json> details = std::nullopt) {
  ToolOutcome outcome = error_outcome(std::move(summary));
  outcome.details = std::move(details);
  return {true, std::move(outcome)};
}

// Stores the PDF before parsing it, so a failed extraction can still point to the file. That
// failure carries the details with savedPath; a failure to create the folder or write the file
// carries a summary alone.
WebToolResult pdf_steps(WebFetchRequest const& request, GuardedResponse const& response,
                        std::string const& content_type) {
  Json details{{"url", request.url},
               {"finalUrl", response.final_url},
               {"httpStatus", response.status},
               {"contentType", content_type},
               {"extractor", "pdf"}};
  std::filesystem::path const folder = request.base_folder / ".agent" / "downloads";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failed(fmt::format("Could not create {}: {}", folder.string(), error.message()));
  // The name is the first 16 hex digits of the body's SHA-256, so fetching the same bytes again
  // rewrites the same file instead of adding another.
  std::filesystem::path const file = folder / (utils::sha256_hex(response.body).substr(0, 16) + ".pdf");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
    // Closing first flushes the buffer, so the check below also catches a write that fails at the
    // very end, such as on a full disk.
    out.close();
    if (!out) return failed(fmt::format("Could not save PDF to {}: {}", file.string(), std::strerror(errno)));
  }
  details["savedPath"] = file.string();
  DocumentParser const parser = current_parser();
  // Calling an empty std::function would throw, so an unset parser becomes an ordinary extraction
  // error.
  tl::expected<std::string, std::string> text =
      parser ? parser(file, "pdf") : tl::make_unexpected(std::string("no document parser is available"));
  if (!text)
    return failed(
        fmt::format("Could not extract PDF text ({}). The raw PDF is saved at {}", text.error(), file.string()),
        std::move(details));
  std::size_t const chars = utils::count_code_points(*text);
  // The note is added after the cut, so the path survives however long the document is.
  std::string summary = truncate_chars(*text, request.max_chars) +
                        fmt::format("\n\n[PDF saved to {}; re-read it with os.fs.read_document]", file.string());
  details["originalChars"] = chars;
  // True for either kind of loss: the body was cut at the byte limit, or the text was longer than
  // asked. With max_chars 50000, a text of 60000 code points is reported as truncated with
  // originalChars 60000.
  details["truncated"] = response.truncated || chars > request.max_chars;
  ToolOutcome outcome = ok_outcome(std::move(summary));
  outcome.details = std::move(details);
  return {false, std::move(outcome)};
}

// Also handles answers outside 2xx, whose page text is still extracted and passed on in the
// details of the failure.
WebToolResult text_steps(WebFetchRequest const& request, GuardedResponse const& response,
                         std::string const& content_type) {
  std::string const body = utils::to_utf8_lossy(response.body);
  std::optional<std::string> title;
  std::string extractor;
  std::string text;
  // Markdown is tested first, so a markdown file with embedded tags is kept as it is and not run
  // through the HTML extraction.
  if (content_type.find("text/markdown") != std::string::npos) {
    text = std::string(utils::trim_whitespace(body));
    extractor = "markdown";
  } else if (content_type.find("html") != std::string::npos || looks_like_html(body)) {
    HtmlPage page = extract_html_page(body, request.text_mode);
    title = std::move(page.title);
    extractor = std::move(page.extractor);
    text = std::move(page.text);
  } else {
    text = std::string(utils::trim_whitespace(body));
    extractor = "plain";
  }
  bool cut = false;
  if (utils::count_code_points(text) > request.max_chars) {
    // The cut counts code points, not bytes, and the marker comes on top: with max_chars 100 the
    // result has 114 code points.
    text = std::string(utils::cut_code_points(text, request.max_chars)) + "\n\xE2\x80\xA6 [truncated]";
    cut = true;
  }
  bool const ok = response.status >= 200 && response.status <= 299;
  Json details{{"url", request.url},          {"finalUrl", response.final_url}, {"httpStatus", response.status},
               {"contentType", content_type}, {"extractor", extractor},         {"title", optional_text(title)}};
  if (ok) {
    details["extractMode"] = request.text_mode ? "text" : "markdown";
    details["truncated"] = response.truncated || cut;
    ToolOutcome outcome = ok_outcome(std::move(text));
    outcome.details = std::move(details);
    return {false, std::move(outcome)};
  }
  // The text moves into the details here because the summary is taken by the HTTP status.
  details["extractedText"] = text;
  details["truncated"] = response.truncated || cut;
  return failed(fmt::format("HTTP {} for {}", http::status_with_reason(response.status), response.final_url),
                std::move(details));
}

// Expects {"archived_snapshots": {"closest": {"available": true, "url": "..."}}}. Whatever
// deviates from that gives nullopt, as does a failed request, and the caller then keeps its first
// error.
std::optional<std::string> closest_snapshot(std::string const& url, std::stop_token stop) {
  HttpRequestSpec spec;
  spec.url = web_endpoints().wayback + "?url=" + form_urlencode(url);
  spec.headers = desktop_browser_headers();
  set_header(spec.headers, "accept", "application/json");
  spec.timeout = std::chrono::seconds(20);
  auto response = send_http_request(std::move(spec), {kPageLimit, true}, stop);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // With exceptions turned off, a malformed reply comes back as a discarded value, which is tested
  // below.
  Json const reply = Json::parse(response->body, nullptr, false);
  Json::json_pointer const at("/archived_snapshots/closest");
  if (reply.is_discarded() || !reply.contains(at)) return std::nullopt;
  Json const& closest = reply.at(at);
  if (!closest.is_object()) return std::nullopt;
  auto const available = closest.find("available");
  auto const snapshot = closest.find("url");
  if (available == closest.end() || !available->is_boolean() || !available->get<bool>()) return std::nullopt;
  if (snapshot == closest.end() || !snapshot->is_string() || !is_absolute_http_url(snapshot->get<std::string>()))
    return std::nullopt;
  return snapshot->get<std::string>();
}

}  // namespace

// Passing nullptr removes the parser; PDFs are then still stored, but their extraction fails.
void set_document_parser(DocumentParser parser) {
  std::lock_guard const lock(g_parser_mutex);
  g_parser = std::move(parser);
}

bool is_pdf_url(std::string_view url) {
  auto const parsed = utils::parse_url(url);
  if (!parsed) return false;
  std::string_view path = parsed->rest;
  // Drops the query and fragment, so "/a.PDF?v=2" counts as a PDF and "/view?file=a.pdf" does not.
  path = path.substr(0, path.find_first_of("?#"));
  return utils::ascii_lower(path).ends_with(".pdf");
}

WebToolResult fetch_page_direct(WebFetchRequest const& request, std::stop_token stop) {
  HttpRequestSpec spec;
  spec.url = request.url;
  spec.headers = desktop_browser_headers();
  set_header(spec.headers, "accept", "text/markdown,text/html;q=0.9,text/plain;q=0.8,*/*;q=0.5");
  spec.timeout = std::chrono::seconds(30);
  bool const pdf_url = is_pdf_url(request.url);
  BodyLimit limit{kPageLimit, true};
  // The type is known only once the response head is there, so the limit is chosen then. A URL
  // ending in .pdf gets the larger limit even when the server names another type.
  limit.choose = [pdf_url](GuardedResponse const& head) {
    return content_type_of(head).find("application/pdf") != std::string::npos || pdf_url ? kPdfLimit : kPageLimit;
  };
  auto response = send_http_request(std::move(spec), std::move(limit), stop);
  if (!response) return failed(http_failure_text(response.error()));
  std::string const content_type = content_type_of(*response);
  bool const ok = response->status >= 200 && response->status <= 299;
  // The leading bytes catch PDFs sent under a general type such as application/octet-stream. A
  // .pdf URL that answers with an HTML page is not treated as a PDF.
  if (ok && (content_type.find("application/pdf") != std::string::npos || response->body.starts_with("%PDF-")))
    return pdf_steps(request, *response, content_type);
  return text_steps(request, *response, content_type);
}

WebToolResult fetch_page_via_exa(WebFetchRequest const& request, std::stop_token stop) {
  // Stays empty when Exa was not asked, and then the direct result is not marked as a fallback.
  std::optional<std::string> exa_failure;
  if (!is_pdf_url(request.url)) {
    auto text = call_exa_tool("web_fetch_exa",
                              Json{{"urls", Json::array({request.url})}, {"maxCharacters", request.max_chars}}, stop);
    if (text) {
      auto const records = split_exa_records(*text);
      // A reply without a "Title:" record is used whole.
      std::string const block = records.empty() ? std::string(utils::trim_whitespace(*text)) : records.front();
      auto const title = exa_line_field(block, "Title");
      // Takes the first section that has content, in the order Text, Content, Highlights, and
      // otherwise the whole block with its labels.
      std::string content =
          exa_section(block, "Text")
              .value_or(exa_section(block, "Content").value_or(exa_section(block, "Highlights").value_or(block)));
      std::string_view const trimmed = utils::trim_whitespace(content);
      std::string answer(utils::cut_code_points(trimmed, request.max_chars));
      if (!answer.empty()) {
        ToolOutcome outcome = ok_outcome(answer);
        outcome.details = Json{{"provider", "exa"},
                               {"url", request.url},
                               {"finalUrl", request.url},
                               {"extractor", "exa"},
                               {"title", optional_text(title)},
                               {"extractMode", request.text_mode ? "text" : "markdown"},
                               {"truncated", answer.size() < trimmed.size()}};
        return {false, std::move(outcome)};
      }
      exa_failure = "empty_content";
    } else {
      exa_failure = text.error().kind;
    }
  }

  WebToolResult direct = fetch_page_direct(request, stop);
  if (exa_failure) {
    direct = annotate_fallback(std::move(direct), "direct_http", *exa_failure);
  }
  if (!direct.failed) return direct;
  auto const parsed = utils::parse_url(request.url);
  // A URL that is not a public address is not sent on to the archive service.
  if (!parsed || !check_public_http_url(*parsed)) return direct;

  auto const snapshot = closest_snapshot(request.url, stop);
  if (!snapshot) return direct;
  // Keeps the folder, limit and mode of the request; the details will therefore name the snapshot
  // as "url".
  WebFetchRequest archived = request;
  archived.url = *snapshot;
  WebToolResult from_archive = fetch_page_direct(archived, stop);
  // The first failure describes the page that was asked for, so it is returned instead of the
  // archive's.
  if (from_archive.failed) return direct;
  auto& details = from_archive.outcome.details;
  if (!details) details = Json::object();
  if (details->is_object()) {
    (*details)["provider"] = "wayback";
    (*details)["fallbackReason"] = "direct_fetch_failed";
    (*details)["fallbackFrom"] = "direct_http";
    (*details)["waybackSnapshotUrl"] = *snapshot;
  }
  return from_archive;
}

ToolOutcome run_web_fetch_tool(Json const& args, std::filesystem::path const& working_folder, std::stop_token stop) {
  auto url = require_string_arg(args, "url");
  if (!url) return error_outcome(std::move(url).error());
  bool text_mode = false;
  // An extractMode that is not a string is ignored and means markdown, while an unknown string is
  // refused.
  if (auto const it = args.find("extractMode"); it != args.end() && it->is_string()) {
    std::string const mode = it->get<std::string>();
    if (mode == "text") {
      text_mode = true;
    } else if (mode != "markdown") {
      return error_outcome(fmt::format("Invalid extractMode `{}`; expected `markdown` or `text`", mode));
    }
  }
  WebFetchRequest request;
  request.url = std::move(*url);
  request.base_folder = working_folder;
  request.max_chars = get_bounded_count_arg(args, "maxChars", 50000, 50000);
  request.text_mode = text_mode;
  return fetch_page_via_exa(request, stop).outcome;
}

}  // namespace qc::agent::tools::web

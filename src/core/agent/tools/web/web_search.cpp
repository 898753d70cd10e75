/*
 * Searches the web and turns the answers of three services into one numbered list with JSON
 * details. The tool entry point tries Serper when a key is set and otherwise, or when that yields
 * nothing, goes on to search_web, which asks Exa over MCP and then reads DuckDuckGo's HTML page.
 * An Exa reply is first joined into one text, then split into records, then read field by field;
 * the page fetch uses the same steps for its own Exa tool. DuckDuckGo's page goes through a small
 * tag scanner instead. Results from all three are rendered by the same function, so the details
 * keep one shape.
 */
#include "core/agent/tools/web/web_search.h"

#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/web/html_text.h"
#include "utils/http_status.h"
#include "utils/text.h"
#include "utils/url.h"

#include <fmt/format.h>

#include <array>

namespace qc::agent::tools::web {

namespace {

constexpr std::size_t kSearchPageLimit = 2000000;
constexpr std::size_t kExaLimit = 2097152;
// Limits the summary text alone; the details still list the results in full.
constexpr std::size_t kSearchSummaryChars = 16000;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string trimmed(std::string_view text) { return std::string(utils::trim_whitespace(text)); }

// Splits at line feeds and drops one carriage return before each, so "a\r\nb" gives "a" and "b".
// Text ending in a line feed gives a last empty line, and empty text gives one empty line. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t const nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The colon must follow the label directly: "Title: x" matches "Title", while "Titles: x" and
// "Title x" do not.
bool starts_with_label(std::string_view line, std::string_view label) {
  return line.size() > label.size() && line.starts_with(label) && line[label.size()] == ':';
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : utils::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// The names are tried in order and the first usable value wins; one that is unset, blank or not
// valid UTF-8 does not hide the next.
std::optional<std::string> serper_key(std::function<std::optional<std::string>(std::string_view)> const& getenv) {
  for (std::string_view name : {"AGENT_SERPER_KEY", "VURA_SERPER_KEY"}) {
    auto const value = getenv(name);
    if (!value || !utils::is_valid_utf8(*value)) continue;
    std::string key = trimmed(*value);
    if (!key.empty()) return key;
  }
  return std::nullopt;
}

// Nothing of a failed Serper attempt is reported: any problem is simply no answer.
std::optional<ToolOutcome> serper_step(std::string const& key, std::string const& query, std::size_t max_results,
                                       std::stop_token stop) {
  // The key becomes a header value, so one with other characters is not sent at all.
  if (!is_visible_ascii(key)) return std::nullopt;
  HttpRequestSpec spec;
  spec.method = "POST";
  spec.url = web_endpoints().serper + "/search";
  set_header(spec.headers, "content-type", "application/json");
  set_header(spec.headers, "x-api-key", key);
  spec.body = Json{{"q", query}}.dump();
  spec.timeout = kRequestTimeout;
  auto response = send_http_request(std::move(spec), {kSearchPageLimit, true}, stop);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  Json const body = Json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  std::vector<WebSearchResult> results;
  // find on a value that is not an object gives end(), so an array or a plain string as the reply
  // simply leaves no results.
  if (auto const it = body.find("organic"); body.is_object() && it != body.end() && it->is_array()) {
    for (Json const& entry : *it) {
      if (results.size() >= max_results) break;
      // Entries that do not parse are skipped and do not count towards max_results.
      if (auto result = parse_serper_organic(entry)) results.push_back(std::move(*result));
    }
  }
  // An empty list counts as no answer too, so the caller goes on to Exa.
  if (results.empty()) return std::nullopt;
  return render_search_results(query, results, "serper", false);
}

bool contains_ignore_case(std::string_view text, std::string_view marker) {
  return find_ignore_ascii_case(text, marker, 0).has_value();
}

std::optional<std::string> duckduckgo_target(std::string const& href, WebEndpoints const& endpoints) {
  auto const resolved = resolve_url_reference(endpoints.duckduckgo, href);
  if (!resolved) return std::nullopt;
  auto const parsed = utils::parse_url(*resolved);
  if (!parsed) return std::nullopt;
  std::string const host = parsed->host.value_or("");
  std::string const& domain = endpoints.duckduckgo_domain;
  if (host.ends_with(domain)) {
    std::string_view rest = parsed->rest;
    std::size_t const query_at = rest.find('?');
    // A link on the service's own domain without a target is no search result, so it gives nullopt
    // here and after the loop.
    if (query_at == std::string_view::npos) return std::nullopt;
    std::string_view query = rest.substr(query_at + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      std::size_t const amp = query.find('&');
      std::string_view const pair = query.substr(0, amp);
      std::size_t const eq = pair.find('=');
      // The key is decoded before the comparison, and the first uddg decides: if its value is not
      // an absolute http or https URL, later pairs are not tried.
      if (form_urldecode(pair.substr(0, eq)) == "uddg") {
        std::string target = eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
        if (!is_absolute_http_url(target)) return std::nullopt;
        return target;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  return *resolved;
}

WebToolResult duckduckgo_step(std::string const& query, std::size_t max_results, std::stop_token stop) {
  // One copy serves the whole step, so the links are resolved against the same address that was
  // asked, even if the settings change meanwhile.
  WebEndpoints const endpoints = web_endpoints();
  HttpRequestSpec spec;
  spec.url = endpoints.duckduckgo + "?q=" + form_urlencode(query);
  spec.headers = desktop_browser_headers();
  set_header(spec.headers, "accept", "text/html,application/xhtml+xml");
  spec.timeout = kRequestTimeout;
  auto response = send_http_request(std::move(spec), {kSearchPageLimit, true}, stop);
  if (!response) return {true, error_outcome(http_failure_text(response.error()))};
  // Page text goes into the JSON details, and nlohmann's dump throws by default on invalid UTF-8,
  // so broken bytes are replaced first.
  std::string const page = utils::to_utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299) {
    ToolOutcome outcome =
        error_outcome(fmt::format("DuckDuckGo search failed with HTTP {}", http::status_with_reason(response->status)));
    outcome.details = Json{{"provider", "duckduckgo"},
                           {"query", query},
                           {"httpStatus", response->status},
                           {"responsePreview", truncate_chars(page, 2000)}};
    return {true, std::move(outcome)};
  }

  std::vector<HtmlElement> const anchors = find_elements_by_class(page, "result__a");
  std::vector<WebSearchResult> results;
  // Anchors without a usable link or title are passed over without using up a place in
  // max_results.
  for (std::size_t i = 0; i < anchors.size() && results.size() < max_results; ++i) {
    HtmlElement const& anchor = anchors[i];
    auto const href = html_attribute_value(anchor.start_tag, "href");
    if (!href) continue;
    // The attribute arrives as written in the page, so entities such as "&amp;" have to be decoded
    // before the URL is taken apart.
    auto const url = duckduckgo_target(html_to_text(utils::trim_whitespace(*href), true), endpoints);
    if (!url) continue;
    std::string title = html_to_text(anchor.inner_html, true);
    if (title.empty()) continue;
    // The snippet is searched for only up to the next result link, so a result without one does
    // not take its neighbour's.
    std::size_t const area_end = i + 1 < anchors.size() ? anchors[i + 1].start : page.size();
    std::string snippet;
    // The scanner also finds elements nested in others, so the next one can start before this one
    // ends; the unsigned subtraction would then wrap around.
    if (area_end > anchor.end) {
      auto const snippets =
          find_elements_by_class(std::string_view(page).substr(anchor.end, area_end - anchor.end), "result__snippet");
      if (!snippets.empty()) snippet = html_to_text(snippets.front().inner_html, true);
    }
    results.push_back({std::move(title), *url, std::move(snippet)});
  }
  if (!results.empty()) return {false, render_search_results(query, results, "duckduckgo", response->truncated)};

  static constexpr std::array<std::string_view, 7> kChallenge = {
      "challenge-form",  "g-recaptcha",          "hcaptcha",          "captcha",
      "are you a human", "verify you are human", "automated requests"};
  bool const challenged = std::any_of(kChallenge.begin(), kChallenge.end(),
                                      [&](std::string_view marker) { return contains_ignore_case(page, marker); });
  // A marker such as "captcha" may also occur in ordinary page text, so it counts only when the
  // page has no trace of a result link, neither as a parsed element nor as plain text.
  if (anchors.empty() && !contains_ignore_case(page, "result__a") && challenged) {
    ToolOutcome outcome = error_outcome("DuckDuckGo blocked the automated search with a bot challenge");
    outcome.details = Json{{"provider", "duckduckgo"}, {"query", query}, {"blocked", true}};
    return {true, std::move(outcome)};
  }
  // An empty search is a success with advice for the next query, not a failure; search_web still
  // marks it as a fallback from Exa.
  ToolOutcome outcome = ok_outcome(
      "No results. Rewrite the query \xE2\x80\x94 fewer quoted phrases, broader or alternative terms \xE2\x80\x94 and "
      "search again.");
  outcome.details = Json{{"provider", "duckduckgo"},
                         {"query", query},
                         {"results", Json::array()},
                         {"responseTruncated", response->truncated}};
  return {false, std::move(outcome)};
}

}  // namespace

Json to_json(WebSearchResult const& result) {
  return Json{{"title", result.title}, {"url", result.url}, {"snippet", result.snippet}};
}

// Collects the data lines of a server-sent event stream. Each such line becomes a payload of its
// own, and blank ones and the "[DONE]" end mark are left out. A plain JSON body usually has no
// such line and gives an empty list.
std::vector<std::string> sse_data_payloads(std::string_view body) {
  std::vector<std::string> payloads;
  for (std::string_view line : lines_of(body)) {
    std::string_view const t = utils::trim_whitespace(line);
    if (!t.starts_with("data:")) continue;
    std::string payload = trimmed(t.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// Makes one JSON-RPC "tools/call" request and returns the text parts of the reply, joined by blank
// lines. Failures come back as short kinds such as "http_error" or "empty_content", which callers
// pass on as the fallback reason.
tl::expected<std::string, ExaFailure> call_exa_tool(std::string const& tool, Json arguments, std::stop_token stop) {
  auto fail = [](char const* kind) { return tl::make_unexpected(ExaFailure{kind}); };
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "tools/call";
  body["params"] = Json{{"name", tool}, {"arguments", std::move(arguments)}};
  HttpRequestSpec spec;
  spec.method = "POST";
  spec.url = web_endpoints().exa + "/mcp";
  set_header(spec.headers, "content-type", "application/json");
  set_header(spec.headers, "accept", "application/json, text/event-stream");
  spec.body = body.dump();
  spec.timeout = kRequestTimeout;
  auto response = send_http_request(std::move(spec), {kExaLimit, false}, stop);
  if (!response) return fail("transport_error");
  if (response->status < 200 || response->status > 299) return fail("http_error");
  // A cut reply could lose its closing braces or part of its records, so it is refused whole.
  if (response->truncated) return fail("response_too_large");
  if (!utils::is_valid_utf8(response->body)) return fail("invalid_response");

  std::vector<std::string> candidates = sse_data_payloads(response->body);
  // Without data lines the body is taken as a single JSON document, so both forms named in the
  // accept header are read.
  if (candidates.empty()) candidates.push_back(trimmed(response->body));
  std::optional<Json> reply;
  // Goes backwards and keeps the last payload that parses, since a stream can carry other messages
  // before the final one.
  for (auto it = candidates.rbegin(); it != candidates.rend() && !reply; ++it) {
    Json parsed = Json::parse(*it, nullptr, false);
    if (!parsed.is_discarded()) reply = std::move(parsed);
  }
  if (!reply) return fail("invalid_response");
  if (reply->is_object() && reply->contains("error")) return fail("mcp_error");
  // The pointer is tested before at(), which would throw for a path that does not exist. An error
  // reported by the tool itself arrives inside a successful reply, so it is checked apart from
  // "error" above.
  Json const* is_error = reply->contains(Json::json_pointer("/result/isError"))
                             ? &reply->at(Json::json_pointer("/result/isError"))
                             : nullptr;
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) return fail("mcp_error");
  std::string joined;
  Json::json_pointer const content_at("/result/content");
  if (reply->contains(content_at) && reply->at(content_at).is_array()) {
    for (Json const& item : reply->at(content_at)) {
      // Parts of another type, such as images, and blank texts are skipped; if nothing is left the
      // call fails as "empty_content".
      if (!item.is_object()) continue;
      auto const type = item.find("type");
      auto const text = item.find("text");
      if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
      std::string piece = trimmed(text->get<std::string>());
      if (piece.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += piece;
    }
  }
  if (joined.empty()) return fail("empty_content");
  return joined;
}

// Cuts Exa's text into records in two passes: before each line starting with "Title:", then at
// separator lines of three dashes. "Title: A\nText: x\n---\nTitle: B" gives "Title: A\nText: x"
// and "Title: B". A block without "Title:" is dropped, so introductory text and the remains after
// a separator do not become records.
std::vector<std::string> split_exa_records(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t const cut = text.find("\nTitle:", pos);
    std::string_view const piece = text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    // Steps over the line feed alone, so the next piece starts with its "Title:" and the search
    // does not find the same place again.
    pos = cut + 1;
  }
  std::vector<std::string> blocks;
  for (std::string_view piece : pieces) {
    std::size_t start = 0;
    for (;;) {
      std::size_t const cut = piece.find("\n---\n", start);
      std::string_view const block = utils::trim_whitespace(
          piece.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
      if (block.find("Title:") != std::string_view::npos) blocks.emplace_back(block);
      if (cut == std::string_view::npos) break;
      // Five is the length of the separator with both of its line feeds.
      start = cut + 5;
    }
  }
  return blocks;
}

// Reads a value that sits on the label's own line. A label with nothing after it is passed over
// and a later line with the same label may still answer, unlike in exa_section.
std::optional<std::string> exa_line_field(std::string_view block, std::string_view label) {
  for (std::string_view line : lines_of(block)) {
    std::string_view const t = utils::trim_whitespace(line);
    if (!starts_with_label(t, label)) continue;
    std::string value = trimmed(t.substr(label.size() + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Reads a value that may run over several lines: it starts behind the label and ends before a
// separator or a line that begins with one of the known labels. For "Text: a\nb\nURL: x" the Text
// section is "a\nb". The first line with the label decides, so an empty section gives nullopt even
// if the label occurs again.
std::optional<std::string> exa_section(std::string_view block, std::string_view label) {
  static constexpr std::array<std::string_view, 7> kStops = {
      "Title:", "URL:", "Published:", "Author:", "Text:", "Content:", "Highlights:"};
  auto const lines = lines_of(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view const t = utils::trim_whitespace(lines[i]);
    if (!starts_with_label(t, label) && t != std::string(label) + ":") continue;
    std::string value = trimmed(t.substr(label.size() + 1));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view const next = utils::trim_whitespace(lines[j]);
      if (next == "---" ||
          std::any_of(kStops.begin(), kStops.end(), [&](std::string_view stop) { return next.starts_with(stop); }))
        break;
      if (!value.empty()) value += '\n';
      // Appends the untrimmed line, so the indentation inside a section, for instance of code, is
      // kept.
      value.append(lines[j]);
    }
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> exa_section_collapsed(std::string_view block, std::string_view label) {
  auto const section = exa_section(block, label);
  if (!section) return std::nullopt;
  return collapse_whitespace(*section);
}

// A record needs a title and an absolute http or https URL, otherwise it is skipped. The snippet
// prefers Highlights over Text and may be empty.
std::vector<WebSearchResult> parse_exa_search_results(std::vector<std::string> const& blocks) {
  std::vector<WebSearchResult> results;
  for (std::string const& block : blocks) {
    auto title = exa_line_field(block, "Title");
    if (!title) continue;
    auto url = exa_line_field(block, "URL");
    if (!url || !is_absolute_http_url(*url)) continue;
    std::string snippet = exa_section_collapsed(block, "Highlights")
                              .value_or(exa_section_collapsed(block, "Text").value_or(std::string()));
    results.push_back({std::move(*title), std::move(*url), std::move(snippet)});
  }
  return results;
}

// Title and link are required and the snippet is optional. A snippet of the wrong type counts as
// missing and does not cost the result.
std::optional<WebSearchResult> parse_serper_organic(Json const& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto const title = entry.find("title");
  auto const link = entry.find("link");
  if (title == entry.end() || !title->is_string() || link == entry.end() || !link->is_string()) return std::nullopt;
  std::string t = trimmed(title->get<std::string>());
  std::string l = trimmed(link->get<std::string>());
  if (t.empty() || !is_absolute_http_url(l)) return std::nullopt;
  std::string snippet;
  if (auto const s = entry.find("snippet"); s != entry.end() && s->is_string())
    snippet = trimmed(s->get<std::string>());
  return WebSearchResult{std::move(t), std::move(l), std::move(snippet)};
}

// Finds an attribute in the text between "<" and ">" of a start tag, comparing names without case.
// For `a rel=nofollow href="/x"` and "href" it skips the tag name, reads past rel and returns
// "/x". An attribute with an empty value gives an empty string, while one that is absent or has no
// "=" gives nullopt. Entities are left as they are for the caller to decode.
std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name) {
  auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  while (i < tag.size() && !is_space(tag[i])) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    std::size_t const name_start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=') ++i;
    std::string_view const attribute = tag.substr(name_start, i - name_start);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_space(tag[i])) ++i;
      std::string_view value;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char const quote = tag[i++];
        std::size_t const close = tag.find(quote, i);
        // A quote that is not closed lets the value run to the end of the tag, and the scan ends
        // there.
        std::size_t const end = close == std::string_view::npos ? tag.size() : close;
        value = tag.substr(i, end - i);
        i = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        std::size_t const start = i;
        while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/') ++i;
        value = tag.substr(start, i - start);
      }
      if (utils::ascii_iequals(attribute, name)) return std::string(value);
    } else if (attribute.empty()) {
      if (i < tag.size()) ++i;  // a stray character: move on
    }
  }
  return std::nullopt;
}

// Returns the elements that carry the class, in page order, with offsets into `html`. It scans
// tags without building a tree: the content runs from the start tag to the next closing tag of the
// same name, and an element with no closing tag is left out.
std::vector<HtmlElement> find_elements_by_class(std::string_view html, std::string_view class_name) {
  std::vector<HtmlElement> found;
  std::size_t pos = 0;
  for (;;) {
    std::size_t const lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::size_t const gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view const tag = html.substr(lt + 1, gt - lt - 1);
    // The scan goes on right behind the start tag, not behind the element, so matching elements
    // inside it are found as well.
    pos = gt + 1;
    if (tag.empty() || tag.front() == '!' || tag.front() == '/' || tag.front() == '?') continue;
    auto const classes = html_attribute_value(tag, "class");
    if (!classes) continue;
    bool matched = false;
    std::size_t i = 0;
    auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < classes->size() && !matched) {
      while (i < classes->size() && is_space((*classes)[i])) ++i;
      std::size_t const start = i;
      while (i < classes->size() && !is_space((*classes)[i])) ++i;
      // Compares whole class names: "result__a big" matches "result__a", while "result__ab" does
      // not.
      matched = std::string_view(*classes).substr(start, i - start) == class_name && i > start;
    }
    if (!matched) continue;
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_space(tag[name_end])) ++name_end;
    std::string_view name = tag.substr(0, name_end);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) continue;
    auto const close = find_ignore_ascii_case(html, "</" + std::string(name) + ">", pos);
    if (!close) continue;
    // The 3 stands for "</" and ">", so the end lies just past the closing tag. In `<a
    // class="x">hi</a>` that tag starts at 15, so the end is 15 + 1 + 3 = 19 and the content is
    // "hi".
    found.push_back({lt, *close + name.size() + 3, std::string(tag), std::string(html.substr(pos, *close - pos))});
  }
  return found;
}

// Writes each result as "1. Title", the URL and, if there is one, the snippet, with a blank line
// between results. The fallbackReason starts as null, and annotate_fallback sets it when the
// results come from a substitute service.
ToolOutcome render_search_results(std::string const& query, std::vector<WebSearchResult> const& results,
                                  std::string_view provider, bool truncated) {
  std::string text;
  Json list = Json::array();
  for (std::size_t i = 0; i < results.size(); ++i) {
    WebSearchResult const& r = results[i];
    if (i > 0) text += "\n\n";
    text += fmt::format("{}. {}\n{}", i + 1, r.title, r.url);
    if (!r.snippet.empty()) text += "\n" + r.snippet;
    list.push_back(to_json(r));
  }
  ToolOutcome outcome = ok_outcome(truncate_chars(text, kSearchSummaryChars));
  outcome.details = Json{{"provider", provider},
                         {"query", query},
                         {"results", std::move(list)},
                         {"fallbackReason", nullptr},
                         {"responseTruncated", truncated}};
  return outcome;
}

// Asks Exa and, when it fails or gives no usable record, returns DuckDuckGo's answer marked with
// the reason, whether that answer is a success or a failure.
WebToolResult search_web(std::string const& query, std::size_t max_results, std::stop_token stop) {
  std::string reason;
  auto text = call_exa_tool("web_search_exa", Json{{"query", query}, {"numResults", max_results}}, stop);
  if (text) {
    auto results = parse_exa_search_results(split_exa_records(*text));
    // numResults is a request to the service, so the limit is applied again here.
    if (results.size() > max_results) results.resize(max_results);
    if (!results.empty()) return {false, render_search_results(query, results, "exa", false)};
    // Kept apart from the call's own kinds: Exa did answer, but no record had both a title and a
    // usable URL.
    reason = "empty_results";
  } else {
    reason = text.error().kind;
  }
  return annotate_fallback(duckduckgo_step(query, max_results, stop), "duckduckgo", reason);
}

// The environment is read through the getenv argument, so a caller can supply its own values. A
// Serper key that brings no results costs one extra request and is not mentioned in the final
// answer.
ToolOutcome run_web_search_tool(Json const& args,
                                std::function<std::optional<std::string>(std::string_view)> const& getenv,
                                std::stop_token stop) {
  auto query = require_string_arg(args, "query");
  if (!query) return error_outcome(std::move(query).error());
  std::size_t const max_results = get_bounded_count_arg(args, "maxResults", 8, 20);
  if (auto const key = serper_key(getenv)) {
    if (auto answer = serper_step(*key, *query, max_results, stop)) return std::move(*answer);
  }
  return search_web(*query, max_results, stop).outcome;
}

}  // namespace qc::agent::tools::web

/*
 * Checks a tool call's JSON arguments, runs it against a DocumentBridge and renders the answer as
 * JSON text in a ToolOutcome. run_docs_tool settles the scopes first and then hands over to one
 * body per tool; success() builds the good answers, and each failed check or bridge call that ends
 * the call becomes an error_outcome. No state is kept between calls, so what a call sees comes
 * from its arguments and its bridge. Retrieval has the longest path: resolve file references,
 * embed and search per query, merge the hits, choose up to top_k, then list the documents again to
 * name the citations.
 */
#include "core/agent/tools/docs/docs_tools.h"

#include "utils/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qc::agent::tools::docs {

namespace {

// Counted in code points, not bytes.
constexpr std::size_t kSummaryChars = 16000;
// Limits the distinct, non-blank queries that are kept; further ones are dropped without an error.
constexpr std::size_t kMaxQueries = 5;
// A larger top_k is lowered to this, not refused.
constexpr std::uint64_t kMaxTopK = 10;
constexpr std::int64_t kMaxChunkRange = 100;

// Lowercases with the root locale, so comparisons give the same result whatever the machine's
// language setting is.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string file_name_of(std::string_view path) {
  // Splits on both separators, so Windows and POSIX paths work: "/notes/Dogs.txt" gives
  // "Dogs.txt", and a path with no separator is returned whole.
  std::size_t const cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// An empty optional becomes JSON null, which keeps the key present in the output.
Json optional_json(auto const& value) { return value ? Json(*value) : Json(nullptr); }

// A missing or null scope selects all the available ones in the bridge's order. That order matters
// later: read_chunks stops at the first scope that answers, and equal scores in retrieve keep it.
tl::expected<std::vector<DocsScope>, std::string> select_scopes(Json const& args, DocumentBridge const& bridge) {
  std::vector<DocsScope> const available = bridge.available_scopes();
  auto const it = args.is_object() ? args.find("scope") : args.end();
  if (it == args.end() || it->is_null()) return available;
  if (!it->is_string()) return tl::make_unexpected(std::string("scope must be a string"));
  std::string const text = it->get<std::string>();
  auto const scope = parse_docs_scope(text);
  if (!scope)
    return tl::make_unexpected(fmt::format("scope must be \"thread\" or \"project\", got {}", Json(text).dump()));
  // A valid scope name must also be one that this turn's bridge offers.
  if (std::find(available.begin(), available.end(), *scope) == available.end())
    return tl::make_unexpected(
        std::string("No project documents are configured for this thread; omit `scope` or use `\"thread\"`"));
  return std::vector<DocsScope>{*scope};
}

// The details name the scopes that were consulted, not just those that gave results. When the text
// is cut it is no longer complete JSON, and "truncated" is how a consumer can tell.
ToolOutcome success(Json const& result, std::vector<DocsScope> const& scopes) {
  std::string text = result.dump();
  bool const cut = utils::count_code_points(text) > kSummaryChars;
  // The appended bytes are the UTF-8 form of the ellipsis character.
  if (cut) text = std::string(utils::cut_code_points(text, kSummaryChars)) + "\xE2\x80\xA6";
  Json names = Json::array();
  for (DocsScope s : scopes) names.push_back(scope_name(s));
  ToolOutcome outcome = ok_outcome(std::move(text));
  outcome.details = Json{{"docs", true}, {"scopes", std::move(names)}, {"mode", "linear"}, {"truncated", cut}};
  return outcome;
}

ToolOutcome list_documents(std::vector<DocsScope> const& scopes, DocumentBridge& bridge) {
  Json attachments = Json::array();
  for (DocsScope scope : scopes) {
    auto listed = bridge.list_scope_documents(scope);
    // One failing scope fails the whole listing; retrieve, in contrast, carries on when a listing
    // fails.
    if (!listed) return error_outcome(std::move(listed).error());
    for (auto const& a : *listed) attachments.push_back(to_json(a));
  }
  return success(Json{{"attachments", std::move(attachments)}}, scopes);
}

// Tries the scopes in order and answers from the first that returns chunks, naming that scope in
// the result.
ToolOutcome read_chunks(Json const& args, std::vector<DocsScope> const& scopes, DocumentBridge& bridge) {
  auto const it = args.find("file_id");
  std::string file_id;
  // A missing, non-string or blank id leaves file_id empty, so all three share the error below.
  if (it != args.end() && it->is_string()) file_id = std::string(utils::trim_whitespace(it->get<std::string>()));
  if (file_id.empty()) return error_outcome("file_id must be a non-empty string");
  auto const start = require_integer_arg(args, "start_order");
  if (!start) return error_outcome(start.error());
  auto const end = require_integer_arg(args, "end_order");
  if (!end) return error_outcome(end.error());
  if (*start < 0) return error_outcome("start_order must be >= 0");
  if (*end < *start) return error_outcome("end_order must be >= start_order");
  // Both ends are inclusive: 0 to 99 differs by 99 and is allowed as 100 chunks, while 0 to 100 is
  // refused. The two checks above guarantee 0 <= start <= end, so the subtraction cannot overflow.
  if (*end - *start > kMaxChunkRange - 1)
    return error_outcome(fmt::format("Chunk range is capped at {} chunks per call; narrow the range", kMaxChunkRange));
  for (DocsScope scope : scopes) {
    auto chunks = bridge.read_scope_chunks(scope, file_id, *start, *end);
    if (!chunks) return error_outcome(std::move(chunks).error());
    if (chunks->empty()) continue;
    Json list = Json::array();
    for (auto const& c : *chunks) list.push_back(to_json(c));
    return success(Json{{"file_id", file_id}, {"scope", scope_name(scope)}, {"chunks", std::move(list)}}, scopes);
  }
  return success(Json{{"file_id", file_id}, {"chunks", Json::array()}, {"note", "file_id not found in any collection"}},
                 scopes);
}

// Takes "query" first and then "queries", trims them, skips blanks and drops repeats that differ
// only in case, keeping the first spelling. " cats ", "CATS" and "dogs" become "cats" and "dogs".
tl::expected<std::vector<std::string>, std::string> read_queries(Json const& args) {
  // Points into args, so args must outlive this list.
  std::vector<Json const*> candidates;
  if (auto const q = args.find("query"); q != args.end() && !q->is_null()) candidates.push_back(&*q);
  if (auto const qs = args.find("queries"); qs != args.end() && !qs->is_null()) {
    if (!qs->is_array()) return tl::make_unexpected(std::string("queries must be an array of strings"));
    for (Json const& entry : *qs) candidates.push_back(&entry);
  }
  std::vector<std::string> kept;
  std::vector<std::string> lowered;
  for (Json const* candidate : candidates) {
    // Tested before the type check, so entries after the fifth kept query are not examined, even
    // when they are not strings.
    if (kept.size() >= kMaxQueries) break;
    if (!candidate->is_string()) return tl::make_unexpected(std::string("query and queries entries must be strings"));
    std::string text(utils::trim_whitespace(candidate->get<std::string>()));
    if (text.empty()) continue;
    std::string lower = unicode_lower(text);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) continue;
    lowered.push_back(std::move(lower));
    kept.push_back(std::move(text));
  }
  if (kept.empty())
    return tl::make_unexpected(
        std::string("query must be a non-empty string, or queries a non-empty array of strings"));
  return kept;
}

// Defaults to 5 and accepts whole numbers written as floating point: 3.0 is 3, while 2.5 and the
// string "3" are refused. The result lies between 1 and kMaxTopK.
tl::expected<std::uint64_t, std::string> read_top_k(Json const& args) {
  auto const it = args.find("top_k");
  if (it == args.end() || it->is_null()) return 5;
  std::uint64_t value = 0;
  if (auto const u = json_unsigned(*it)) {
    value = *u;
  } else if (it->is_number()) {
    double const d = it->get<double>();
    if (std::floor(d) != d) return tl::make_unexpected(std::string("top_k must be a positive integer"));
    // Negative values become 0 and fall into the "at least 1" error. The upper bound is tested
    // before the cast because converting a double of 2^64 or more to a 64-bit integer is
    // undefined.
    value = d <= 0 ? 0 : (d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d));
  } else {
    return tl::make_unexpected(std::string("top_k must be a positive integer"));
  }
  if (value == 0) return tl::make_unexpected(std::string("top_k must be at least 1"));
  return std::min(value, kMaxTopK);
}

// One chunk with the results of all queries that found it. The copy in chunk comes from the first
// such query, so its own score may be lower than the merged score here, which is the one used for
// ranking and output.
struct Merged {
  DocsChunk chunk;
  float score = 0;
  std::vector<std::string> matched;
};

// An empty return means either "no filter" or "bad input"; only a non-empty error tells them
// apart, so the caller must test error first. An empty array counts as no filter.
std::optional<std::vector<std::string>> read_file_ids(Json const& args, std::string& error) {
  auto const it = args.find("file_ids");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    error = "file_ids must be an array of strings";
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (Json const& entry : *it) {
    std::string text = entry.is_string() ? std::string(utils::trim_whitespace(entry.get<std::string>())) : "";
    if (text.empty()) {
      error = "file_ids entries must be non-empty strings";
      return std::nullopt;
    }
    ids.push_back(std::move(text));
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

ToolOutcome retrieve(Json const& args, std::vector<DocsScope> const& scopes, DocumentBridge& bridge,
                     std::stop_token cancel) {
  auto const queries = read_queries(args);
  if (!queries) return error_outcome(queries.error());
  auto const top_k = read_top_k(args);
  if (!top_k) return error_outcome(top_k.error());
  std::string ids_error;
  auto const requested = read_file_ids(args, ids_error);
  if (!ids_error.empty()) return error_outcome(ids_error);

  // E4: references to ids.
  std::vector<std::string> resolved;
  std::vector<std::string> unmatched;
  if (requested) {
    std::vector<DocsAttachment> documents;
    // Turns false when any scope cannot be listed; a reference without a match then proves nothing
    // about whether the document exists.
    bool complete = true;
    for (DocsScope scope : scopes) {
      auto listed = bridge.list_scope_documents(scope);
      if (!listed) {
        complete = false;
        continue;
      }
      documents.insert(documents.end(), listed->begin(), listed->end());
    }
    // Keeps the ids unique, since two references can lead to the same document.
    auto add = [&](std::string const& id) {
      if (std::find(resolved.begin(), resolved.end(), id) == resolved.end()) resolved.push_back(id);
    };
    // An exact id wins. Only without one are display names and file names compared, ignoring case,
    // and then every document that matches is added.
    for (std::string const& reference : *requested) {
      bool found = false;
      for (auto const& d : documents)
        if (d.id == reference) add(d.id), found = true;
      if (!found) {
        std::string const lower = unicode_lower(reference);
        for (auto const& d : documents) {
          bool const by_name = d.name && unicode_lower(*d.name) == lower;
          bool const by_file = d.path && unicode_lower(file_name_of(*d.path)) == lower;
          if (by_name || by_file) add(d.id), found = true;
        }
      }
      if (found) continue;
      if (complete) {
        unmatched.push_back(reference);
      } else {
        // With an incomplete listing the reference may still be a real id, so it is passed to the
        // search as it stands.
        add(reference);
      }
    }
  }
  // No resolved id means no filter at all, not a filter that matches nothing, so a call whose
  // references all fail searches every document in the selected scopes.
  std::optional<std::vector<std::string>> const filter =
      resolved.empty() ? std::nullopt : std::optional<std::vector<std::string>>(resolved);

  // E5-E6: per query, search every scope, then merge by (scope, chunk id).
  std::vector<Merged> merged;
  // Maps to positions in merged, which stay valid while that vector grows; pointers to its
  // elements would not.
  std::map<std::pair<DocsScope, std::string>, std::size_t> index;
  std::vector<std::size_t> best_hits;
  for (std::string const& query : *queries) {
    auto vector = bridge.embed_text(query, cancel);
    if (!vector) return error_outcome(std::move(vector).error());
    std::vector<DocsChunk> hits;
    for (DocsScope scope : scopes) {
      // Each scope is asked for the full top_k, because all of the best hits may lie in a single
      // scope.
      auto found = bridge.search_scope(scope, *vector, *top_k, filter, query);
      if (!found) return error_outcome(std::move(found).error());
      hits.insert(hits.end(), found->begin(), found->end());
    }
    // Best score first, hits without a score last, ties in scope order. The first element is then
    // this query's best hit, which the i == 0 test below relies on.
    std::stable_sort(hits.begin(), hits.end(), [](DocsChunk const& a, DocsChunk const& b) {
      if (a.score && b.score) return *a.score > *b.score;
      return a.score.has_value() && !b.score.has_value();
    });
    for (std::size_t i = 0; i < hits.size(); ++i) {
      auto const key = std::make_pair(hits[i].scope, hits[i].id);
      auto const known = index.find(key);
      std::size_t slot = 0;
      if (known == index.end()) {
        slot = merged.size();
        index.emplace(key, slot);
        merged.push_back({hits[i], hits[i].score.value_or(0.0f), {query}});
      } else {
        slot = known->second;
        Merged& m = merged[slot];
        // Keeps the highest score over the queries; a missing or NaN score leaves the earlier
        // value alone.
        if (hits[i].score && !std::isnan(*hits[i].score)) m.score = std::max(m.score, *hits[i].score);
        if (std::find(m.matched.begin(), m.matched.end(), query) == m.matched.end()) m.matched.push_back(query);
      }
      if (i == 0) best_hits.push_back(slot);
    }
  }

  // E7: each query's best hit first, then by score, up to top_k; shown in score order.
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return merged[a].score > merged[b].score; });
  // With top_k 3, hits of 0.9, 0.8 and 0.7 for one query and 0.5 for another, the best hits 0.9
  // and 0.5 are marked first and 0.8 fills the last place, so 0.7 is dropped. A chunk that is best
  // for two queries takes one place. If there are more queries than places, earlier queries win.
  std::set<std::size_t> marked;
  for (std::size_t slot : best_hits)
    if (marked.size() < *top_k) marked.insert(slot);
  for (std::size_t slot : order)
    if (marked.size() < *top_k) marked.insert(slot);
  std::vector<std::size_t> output;
  for (std::size_t slot : order)
    if (marked.count(slot) != 0) output.push_back(slot);

  // E8: names.
  std::map<DocsScope, std::optional<std::vector<DocsAttachment>>> tables;
  for (std::size_t slot : output) {
    DocsScope const scope = merged[slot].chunk.scope;
    if (tables.count(scope) != 0) continue;
    auto listed = bridge.list_scope_documents(scope);
    // A failed listing is stored as nullopt, which is different from an empty listing: its
    // citations are called "document" and are not marked as removed.
    tables[scope] = listed ? std::optional(std::move(*listed)) : std::nullopt;
  }

  // E9.
  Json citations = Json::array();
  Json sources = Json::array();
  std::set<std::pair<DocsScope, std::string>> sourced;
  for (std::size_t slot : output) {
    Merged const& m = merged[slot];
    DocsChunk const& c = m.chunk;
    std::string name = "document";
    bool removed = false;
    DocsAttachment const* document = nullptr;
    // The loop above has filled an entry for each scope in output, so this lookup adds none, and
    // document can point into the table while the citation is built.
    if (auto const& table = tables[c.scope]) {
      auto const it = std::find_if(table->begin(), table->end(), [&](auto const& d) { return d.id == c.file_id; });
      if (it == table->end()) {
        name = "removed document";
        removed = true;
      } else {
        document = &*it;
        // Prefers the display name, then the file name taken from the path, then the generic word.
        name = it->name ? *it->name : (it->path ? file_name_of(*it->path) : "document");
      }
    }
    // Square brackets inside a name would blur where the citation mark ends, so the label swaps
    // them: "Cats [draft]" at order 0 is cited as "[Cats (draft) §1]". "source" keeps the name
    // unchanged.
    std::string label = name;
    std::replace(label.begin(), label.end(), '[', '(');
    std::replace(label.begin(), label.end(), ']', ')');
    // The passage number counts from 1 for readers, while chunk_file_order keeps the stored number
    // that docs.chunks takes. An infinite or NaN score is written as null, since JSON has no such
    // numbers.
    Json citation{{"cite", fmt::format("[{} \xC2\xA7{}]", label, c.chunk_file_order + 1)},
                  {"source", name},
                  {"passage", c.chunk_file_order + 1},
                  {"text", c.text},
                  {"score", std::isfinite(m.score) ? Json(m.score) : Json(nullptr)},
                  {"file_id", c.file_id},
                  {"chunk_file_order", c.chunk_file_order},
                  {"scope", scope_name(c.scope)}};
    if (removed) citation["removed"] = true;
    // With a single query the list would be the same on every citation, so it is left out.
    if (queries->size() > 1) citation["matched"] = m.matched;
    citations.push_back(std::move(citation));
    // Adds each document once per scope, however many of its passages are cited. Citations without
    // a listed document add no source.
    if (document != nullptr && sourced.insert({c.scope, document->id}).second) {
      sources.push_back(Json{{"file_id", document->id},
                             {"name", name},
                             {"path", optional_json(document->path)},
                             {"passages", document->chunk_count},
                             {"scope", scope_name(c.scope)}});
    }
  }
  Json result{
      {"queries", *queries}, {"citations", std::move(citations)}, {"sources", std::move(sources)}, {"mode", "linear"}};
  // Unmatched references are collected only when every listing succeeded, so the note never rests
  // on a partial one.
  if (!unmatched.empty()) {
    std::string const list = Json(unmatched).dump();
    result["note"] = resolved.empty()
                         ? fmt::format(
                               "file_ids {} matched no attached document, so every document was searched. Pass "
                               "file ids or file names from docs.list to narrow the search.",
                               list)
                         : fmt::format("file_ids {} matched no attached document and were ignored.", list);
  }
  return success(result, scopes);
}

}  // namespace

std::string_view scope_name(DocsScope scope) { return scope == DocsScope::Thread ? "thread" : "project"; }

Json to_json(DocsAttachment const& a) {
  return Json{{"id", a.id},
              {"name", optional_json(a.name)},
              {"type", optional_json(a.type)},
              {"size", optional_json(a.size)},
              {"chunk_count", a.chunk_count},
              {"scope", scope_name(a.scope)}};
}

Json to_json(DocsChunk const& c) {
  return Json{{"id", c.id},
              {"text", c.text},
              {"score", c.score ? Json(*c.score) : Json(nullptr)},
              {"file_id", c.file_id},
              {"chunk_file_order", c.chunk_file_order},
              {"scope", scope_name(c.scope)}};
}

std::string document_index_error_text(std::string const& display_text) {
  // Recognises the mismatch by the word "dimension" in any letter case, so it depends on the
  // wording of the store's message.
  if (utils::ascii_lower(display_text).find("dimension") != std::string::npos)
    return "The document index was built with a different embedding model and needs re-indexing; do not retry this "
           "tool.";
  return fmt::format("Document index error: {}; do not retry this tool", display_text);
}

// Scope errors are reported before any error in the tool's own arguments. Every name other than
// docs.list and docs.chunks runs retrieval, so the registered names must stay in step with these
// tests. The stop token reaches only the query embedding.
ToolOutcome run_docs_tool(std::string_view tool, Json const& args, DocumentBridge* bridge, std::stop_token cancel) {
  if (bridge == nullptr) return error_outcome("Document tools are not available this turn");
  auto const scopes = select_scopes(args, *bridge);
  if (!scopes) return error_outcome(scopes.error());
  if (tool == "docs.list") return list_documents(*scopes, *bridge);
  if (tool == "docs.chunks") return read_chunks(args, *scopes, *bridge);
  return retrieve(args, *scopes, *bridge, std::move(cancel));
}

void register_docs_tools(ToolBodies& bodies, std::shared_ptr<DocumentBridge> bridge) {
  for (char const* name : {"docs.list", "docs.chunks", "docs.retrieve"}) {
    // Each body captures its own shared_ptr, which keeps the bridge alive as long as the body
    // exists.
    bodies.add(name, [bridge](ToolCallPayload const& call, ToolContext& context) {
      return run_docs_tool(call.tool, call.args, bridge.get(), context.cancel);
    });
  }
}

void register_docs_tools(ToolBodies& bodies) {
  for (char const* name : {"docs.list", "docs.chunks", "docs.retrieve"}) {
    bodies.add(name, [](ToolCallPayload const& call, ToolContext& context) {
      // The bridge is read from the context at call time, so each call uses its own turn's; a null
      // one is answered by run_docs_tool.
      return run_docs_tool(call.tool, call.args, context.documents.get(), context.cancel);
    });
  }
}

}  // namespace qc::agent::tools::docs

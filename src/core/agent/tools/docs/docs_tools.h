#pragma once

// docs.list, docs.chunks and docs.retrieve: the documents the user indexed for the thread and
// its project, through the turn's DocumentBridge. The bodies check the arguments, pick the
// scopes, resolve document references, merge the hits of several queries, name the citations
// and render the result; the bridge does the store work and the query embedding.

#include "core/agent/tools/tool_args.h"
#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools::docs {

[[nodiscard]] std::string_view scope_name(DocsScope scope);  // "thread", "project"

struct DocsAttachment {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::int64_t> size;
  std::int64_t chunk_count = 0;
  DocsScope scope = DocsScope::Thread;
  std::optional<std::string> path;  // not serialised by docs.list
};
[[nodiscard]] Json to_json(DocsAttachment const& attachment);

struct DocsChunk {
  std::string id;
  std::string text;
  std::optional<float> score;
  std::string file_id;
  std::int64_t chunk_file_order = 0;
  DocsScope scope = DocsScope::Thread;
};
[[nodiscard]] Json to_json(DocsChunk const& chunk);

// The turn's document operations, in their fixed order; failures are the tools' texts.
class DocumentBridge {
 public:
  virtual ~DocumentBridge() = default;
  [[nodiscard]] virtual std::vector<DocsScope> available_scopes() const = 0;
  [[nodiscard]] virtual tl::expected<std::vector<float>, std::string> embed_text(std::string const& text,
                                                                                 std::stop_token cancel) = 0;
  [[nodiscard]] virtual tl::expected<std::vector<DocsAttachment>, std::string> list_scope_documents(
      DocsScope scope) = 0;
  [[nodiscard]] virtual tl::expected<std::vector<DocsChunk>, std::string> search_scope(
      DocsScope scope, std::vector<float> const& query, std::uint64_t limit,
      std::optional<std::vector<std::string>> const& file_ids, std::string const& query_text) = 0;
  [[nodiscard]] virtual tl::expected<std::vector<DocsChunk>, std::string> read_scope_chunks(DocsScope scope,
                                                                                            std::string const& file_id,
                                                                                            std::int64_t first,
                                                                                            std::int64_t last) = 0;
};

// The store's error text as the tools show it: a dimension mismatch asks for re-indexing,
// anything else is "Document index error: {}; do not retry this tool".
[[nodiscard]] std::string document_index_error_text(std::string const& display_text);

// One of the three tools; no bridge answers "Document tools are not available this turn".
[[nodiscard]] ToolOutcome run_docs_tool(std::string_view tool, Json const& args, DocumentBridge* bridge,
                                        std::stop_token cancel = {});

// The three tools over a fixed bridge, for a dispatcher built with it.
void register_docs_tools(ToolBodies& bodies, std::shared_ptr<DocumentBridge> bridge);
// The three tools over the bridge of each call's turn (ToolContext::documents).
void register_docs_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools::docs

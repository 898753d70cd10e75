/*
 * Installs the `vector-db` and `rag` plugins. Each has a table of command specs, a router its
 * handlers are bound to, and a plugin entry that forwards calls to that router under their short
 * names. A handler runs on the blocking pool, calls the vector_db or rag function and turns the
 * result into an answer. Arguments the table declares as plain JSON are checked in the handler
 * before the database is used. The handlers that work on the database share one VectorDbState, set
 * up once at installation.
 */
#include "lib/commands/documents.h"

#include "lib/commands/commands_internal.h"
#include "platform/known_folders/known_folders.h"
#include "plugins/rag/rag.h"
#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"
#include "utils/log.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

namespace qc::lib {

namespace {

using shell::ArgKind;
using shell::CommandSpec;
using shell::RunMode;

constexpr auto A = RunMode::Async;

// The `vector-db` commands, in the order the plugin registers them. Arguments whose JSON form the
// shell's kinds do not cover (float arrays, signed orders, an optional list) are read as JSON
// and checked by the handler with the standard invalid-value error.
constexpr std::array<CommandSpec, 11> kVectorDbCommands{{
    CommandSpec{"create_collection", A, {{"name", ArgKind::Text}, {"dimension", ArgKind::U64}}, "null"},
    CommandSpec{"insert_chunks",
                A,
                {{"collection", ArgKind::Text},
                 {"fileId", ArgKind::Text},
                 {"chunks", ArgKind::RecordList, "MinimalChunkInput"}},
                "null"},
    CommandSpec{"create_file",
                A,
                {{"collection", ArgKind::Text}, {"file", ArgKind::Record, "FileInput"}},
                "AttachmentFileInfo"},
    CommandSpec{"search_collection",
                A,
                {{"collection", ArgKind::Text},
                 {"queryEmbedding", ArgKind::Json},
                 {"limit", ArgKind::U64},
                 {"threshold", ArgKind::Json},
                 {"mode", ArgKind::OptText},
                 {"fileIds", ArgKind::OptJson},
                 {"queryText", ArgKind::OptText}},
                "array of SearchResult"},
    CommandSpec{"delete_chunks", A, {{"collection", ArgKind::Text}, {"ids", ArgKind::TextList}}, "null"},
    CommandSpec{"delete_file", A, {{"collection", ArgKind::Text}, {"fileId", ArgKind::Text}}, "null"},
    CommandSpec{"delete_collection", A, {{"collection", ArgKind::Text}}, "null"},
    CommandSpec{"chunk_text",
                A,
                {{"text", ArgKind::Text}, {"chunkSize", ArgKind::U64}, {"chunkOverlap", ArgKind::U64}},
                "array of text"},
    CommandSpec{"get_status", A, {}, "Status"},
    CommandSpec{"list_attachments",
                A,
                {{"collection", ArgKind::Text}, {"limit", ArgKind::OptJson}},
                "array of AttachmentFileInfo"},
    CommandSpec{"get_chunks",
                A,
                {{"collection", ArgKind::Text},
                 {"fileId", ArgKind::Text},
                 {"startOrder", ArgKind::Json},
                 {"endOrder", ArgKind::Json}},
                "array of SearchResult"},
}};

constexpr std::array<CommandSpec, 1> kRagCommands{{
    CommandSpec{"parse_document", A, {{"filePath", ArgKind::Text}, {"fileType", ArgKind::Text}}, "text"},
}};

// Database errors are answered in their own JSON form, whereas a bad JSON-typed argument is
// answered as plain text through error_text.
Answer vector_db_error(vector_db::VectorDbError const& error) { return Answer::error(vector_db::to_json(error)); }

template <class T>
Answer list_answer(tl::expected<std::vector<T>, vector_db::VectorDbError> const& r) {
  // Each item type used here needs a vector_db::to_json overload. An empty result is answered as
  // [] and not as null, because `out` starts as an array.
  if (!r) return vector_db_error(r.error());
  shell::Json out = shell::Json::array();
  for (T const& item : *r) out.push_back(vector_db::to_json(item));
  return Answer::value(std::move(out));
}

Answer null_answer(tl::expected<void, vector_db::VectorDbError> const& r) {
  if (!r) return vector_db_error(r.error());
  return Answer::value();
}

// Argument readers for the JSON-typed arguments; the error is the standard invalid-value text.
tl::expected<std::vector<float>, std::string> float_list(Invocation const& inv, std::string_view key) {
  shell::Json const& v = inv.json(key);
  // Only the element types are checked here; the length is not compared with the collection's
  // dimension. An empty array passes as an empty list.
  if (!v.is_array()) return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a sequence"));
  std::vector<float> out;
  out.reserve(v.size());
  for (auto const& x : v) {
    if (!x.is_number()) return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a number"));
    // Whole numbers count as numbers too, so [1, 0.5] is accepted. Each value is read as a double
    // and then narrowed, so 0.1 becomes the float nearest to it.
    out.push_back(static_cast<float>(x.get<double>()));
  }
  return out;
}

tl::expected<float, std::string> float_arg(Invocation const& inv, std::string_view key) {
  shell::Json const& v = inv.json(key);
  if (!v.is_number()) return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a number"));
  return static_cast<float>(v.get<double>());
}

tl::expected<std::int64_t, std::string> signed_arg(Invocation const& inv, std::string_view key) {
  shell::Json const& v = inv.json(key);
  // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so both
  // forms are handled. The range is tested before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 falls through to the error.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // is_number_integer() is true for unsigned values as well. Without the second test, a number too
  // large for the branch above would be read here as a negative one. A value such as 2.0 is a
  // float and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a 64-bit signed integer"));
}

tl::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(Invocation const& inv, std::string_view key) {
  shell::Json const& v = inv.json(key);
  if (v.is_null()) return std::optional<std::uint64_t>{};
  // Zero is a present value and is passed on, unlike null. Parsed from text, -1 is stored as
  // signed and 5.0 as a float, so both are refused.
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a non-negative integer"));
}

tl::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(Invocation const& inv,
                                                                                  std::string_view key) {
  shell::Json const& v = inv.json(key);
  // Null gives no list and [] gives a present, empty one, so the two reach search_collection as
  // different values.
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  if (!v.is_array()) return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a sequence"));
  std::vector<std::string> out;
  for (auto const& x : v) {
    if (!x.is_string()) return tl::make_unexpected(shell::invalid_value_error(inv.command(), key, "expected a string"));
    out.push_back(x.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

shell::RecordDecoder file_decoder() {
  return shell::record_decoder<vector_db::FileInput>(
      [](shell::Json const& j) { return vector_db::file_input_from_json(j); });
}

// The record is the whole vector, so the handler must ask for it with exactly that type.
shell::RecordDecoder chunks_decoder() {
  return shell::record_decoder<std::vector<vector_db::MinimalChunkInput>>(
      [](shell::Json const& list) -> tl::expected<std::vector<vector_db::MinimalChunkInput>, std::string> {
        std::vector<vector_db::MinimalChunkInput> out;
        out.reserve(list.size());
        for (auto const& item : list) {
          auto chunk = vector_db::chunk_input_from_json(item);
          // One bad chunk fails the whole argument, so insert_chunks is never called with only
          // part of the list.
          if (!chunk) return tl::make_unexpected(std::move(chunk).error());
          out.push_back(std::move(*chunk));
        }
        return out;
      });
}

// The callback captures the shared pointer, so the router and the handlers bound to it live as
// long as the callback does.
void add_plugin(shell::App& app, char const* name, std::shared_ptr<shell::CommandRouter> router) {
  (void)app.plugins().add(name, [router](std::string_view command, shell::CommandCall&& call) {
    // The plugin's own names are the part after the '|'.
    std::string full = std::move(call.name);
    // The router's table holds short names such as "get_status", so the call must carry the short
    // name before it is routed.
    call.name = std::string(command);
    if (router->route(std::move(call))) return true;
    // After a refusal the caller still holds `call`, so it gets back the full name it sent and not
    // the shortened one.
    call.name = std::move(full);
    return false;
  });
}

}  // namespace

void install_vector_db_plugin(shell::App& app, app::SettingsContext const& settings) {
  // Plugin setup: the database folder under the data folder, and the legacy move from the roaming
  // folder's "Quorix Chat/data/db".
  auto data = app::get_velmo_data_folder_path(settings);
  // Without a data folder the plugin is not added at all. The failure is logged and goes no
  // further, so the caller is not told of it.
  if (!data) {
    QC_LOG_WARN("plugin_vector_db::state", "[vector-db] no data folder, the plugin is not available: {}", data.error());
    return;
  }
  // A missing roaming folder is no error: it is passed on as nullopt, which leaves setup without
  // an old location to move from.
  auto roaming = platform::roaming_app_data_dir(*settings.environment);
  auto state = std::make_shared<vector_db::VectorDbState>(
      vector_db::setup_vector_db(*data, roaming ? std::optional<std::filesystem::path>(*roaming) : std::nullopt));
  // The commands reach the state through their router; no other part of the program needs it (the
  // agent's document bridge forms the same folder from the data folder).

  auto router = std::make_shared<shell::CommandRouter>(app, kVectorDbCommands);
  // The names and argument keys used below must match the rows of kVectorDbCommands; a new command
  // needs both a row there and a binding here.
  auto bind = [&](std::string_view name, Binding binding) { (void)router->bind(name, std::move(binding)); };
  // A new handler that uses `s` must capture `state` as well, even though it looks unused: the
  // local pointer ends with this function, and a reference owns nothing.
  vector_db::VectorDbState const& s = *state;  // kept alive by the router's handlers below

  bind("create_collection", Binding::blocking([&s, state](Invocation& inv) {
         return null_answer(vector_db::create_collection(s, inv.text("name"), inv.integer("dimension")));
       }));
  bind("insert_chunks",
       Binding::blocking([&s, state](Invocation& inv) {
         // The list is required by the table and decoded before the handler runs, which is why the
         // pointer is used without a check.
         auto const* chunks = inv.record<std::vector<vector_db::MinimalChunkInput>>("chunks");
         return null_answer(vector_db::insert_chunks(s, inv.text("collection"), inv.text("fileId"), *chunks));
       }).decode("chunks", chunks_decoder()));
  bind("create_file", Binding::blocking([&s, state](Invocation& inv) {
                        auto info = vector_db::create_file(s, inv.text("collection"),
                                                           *inv.record<vector_db::FileInput>("file"));
                        if (!info) return vector_db_error(info.error());
                        return Answer::value(vector_db::to_json(*info));
                      }).decode("file", file_decoder()));
  bind("search_collection", Binding::blocking([&s, state](Invocation& inv) {
         // The query, the threshold and the file ids are checked in this order, and the first bad
         // one is the answer. The search starts only when all three have passed.
         auto query = float_list(inv, "queryEmbedding");
         if (!query) return Answer::error_text(query.error());
         auto threshold = float_arg(inv, "threshold");
         if (!threshold) return Answer::error_text(threshold.error());
         auto file_ids = optional_texts(inv, "fileIds");
         if (!file_ids) return Answer::error_text(file_ids.error());
         // Both optional texts are kept in locals that last until search_collection returns,
         // because the views made from them below own no text.
         auto const mode = inv.opt_text("mode");
         auto const text = inv.opt_text("queryText");
         return list_answer(
             vector_db::search_collection(s, inv.text("collection"), *query, inv.integer("limit"), *threshold,
                                          mode ? std::optional<std::string_view>(*mode) : std::nullopt, *file_ids,
                                          text ? std::optional<std::string_view>(*text) : std::nullopt));
       }));
  bind("delete_chunks", Binding::blocking([&s, state](Invocation& inv) {
         return null_answer(vector_db::delete_chunks(s, inv.text("collection"), inv.texts("ids")));
       }));
  bind("delete_file", Binding::blocking([&s, state](Invocation& inv) {
         return null_answer(vector_db::delete_file(s, inv.text("collection"), inv.text("fileId")));
       }));
  bind("delete_collection", Binding::blocking([&s, state](Invocation& inv) {
         // Unlike delete_chunks and delete_file, this command has no error answer of its own: it
         // answers null once the call returns.
         vector_db::delete_collection(s, inv.text("collection"));
         return Answer::value();
       }));
  // Works on the given text alone, so it captures no state. If there are no windows the answer is
  // [].
  bind("chunk_text", Binding::blocking([](Invocation& inv) {
         shell::Json out = shell::Json::array();
         for (auto& window :
              vector_db::chunk_text(inv.text("text"), inv.integer("chunkSize"), inv.integer("chunkOverlap")))
           out.push_back(std::move(window));
         return Answer::value(std::move(out));
       }));
  bind("get_status", Binding::blocking([&s, state](Invocation&) {
         auto status = vector_db::get_status(s);
         if (!status) return vector_db_error(status.error());
         return Answer::value(vector_db::to_json(*status));
       }));
  bind("list_attachments", Binding::blocking([&s, state](Invocation& inv) {
         // Null or no limit reaches list_attachments as an empty optional; the meaning of that is
         // left to the database code.
         auto limit = optional_unsigned(inv, "limit");
         if (!limit) return Answer::error_text(limit.error());
         return list_answer(vector_db::list_attachments(s, inv.text("collection"), *limit));
       }));
  bind("get_chunks", Binding::blocking([&s, state](Invocation& inv) {
         // Negative orders are accepted, and `startOrder` is not compared with `endOrder` here;
         // get_chunks receives both as they were sent.
         auto start = signed_arg(inv, "startOrder");
         if (!start) return Answer::error_text(start.error());
         auto end = signed_arg(inv, "endOrder");
         if (!end) return Answer::error_text(end.error());
         return list_answer(vector_db::get_chunks(s, inv.text("collection"), inv.text("fileId"), *start, *end));
       }));
  // Added last, when the handlers are bound, so a call that comes in through the plugin finds them
  // in place.
  add_plugin(app, "vector-db", std::move(router));
}

// Needs neither settings nor state, so this plugin is added even when no data folder can be found
// and `vector-db` is left out.
void install_rag_plugin(shell::App& app) {
  auto router = std::make_shared<shell::CommandRouter>(app, kRagCommands);
  (void)router->bind("parse_document", Binding::blocking([](Invocation& inv) {
                       auto text = rag::parse_document(inv.text("filePath"), inv.text("fileType"));
                       // A parse error is answered in rag's own JSON form, in the same way as the
                       // database errors above; on success the text is moved into the answer.
                       if (!text) return Answer::error(rag::to_json(text.error()));
                       return Answer::value(std::move(*text));
                     }));
  add_plugin(app, "rag", std::move(router));
}

}  // namespace qc::lib

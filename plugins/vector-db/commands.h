#pragma once

// The eleven commands of the `vector-db` plugin (`plugin:vector-db|<command>`) as plain
// functions over the collection store. Every command that names a collection, except
// `delete_collection`, opens it with open_collection (creating the file when it is missing) and
// closes it when it ends, except that `search_collection` keeps its connection open for the
// collection's next search. Diagnostics go to standard output with the prefix "[VectorDB] ".

#include "plugins/vector-db/vector_db.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::vector_db {

// The command names in the order the plugin registers them.
inline constexpr std::array<std::string_view, 11> kCommandNames = {
    "create_collection", "insert_chunks", "create_file", "search_collection", "delete_chunks", "delete_file",
    "delete_collection", "chunk_text",    "get_status",  "list_attachments",  "get_chunks",
};

struct Status {
  bool ann_available = false;
};
[[nodiscard]] nlohmann::ordered_json to_json(Status const& status);

[[nodiscard]] tl::expected<void, VectorDbError> create_collection(VectorDbState const& state, std::string_view name,
                                                                  std::uint64_t dimension);

// Stores the chunks of one file after its highest order so far, in one transaction, with their
// vector rows when the collection has a vector table, and recounts the file's chunks.
[[nodiscard]] tl::expected<void, VectorDbError> insert_chunks(VectorDbState const& state, std::string_view collection,
                                                              std::string_view file_id,
                                                              std::vector<MinimalChunkInput> const& chunks);

// Registers a document by path; an already registered path answers its stored record unchanged.
[[nodiscard]] tl::expected<AttachmentFileInfo, VectorDbError> create_file(VectorDbState const& state,
                                                                          std::string_view collection,
                                                                          FileInput const& file);

// Searches on a connection kept from the collection's previous search when there is one (opened,
// tuned for reading and given the extension otherwise). A kept connection is not reused once the
// collection was written or removed through these commands, the file at its path was replaced,
// or the extension's place changed; changes written by anything else are seen as on a fresh
// connection, since it holds no transaction between searches.
[[nodiscard]] tl::expected<std::vector<SearchResult>, VectorDbError> search_collection(
    VectorDbState const& state, std::string_view collection, std::span<float const> query_embedding,
    std::uint64_t limit, float threshold, std::optional<std::string_view> mode,
    std::optional<std::vector<std::string>> const& file_ids, std::optional<std::string_view> query_text);

// Deletes chunks by id, with their vector rows; the files' chunk counts stay as they were.
[[nodiscard]] tl::expected<void, VectorDbError> delete_chunks(VectorDbState const& state, std::string_view collection,
                                                              std::vector<std::string> const& ids);

// Deletes a file's row, its chunks and their vector rows.
[[nodiscard]] tl::expected<void, VectorDbError> delete_file(VectorDbState const& state, std::string_view collection,
                                                            std::string_view file_id);

// Removes the collection file (and the database's side files) when there is one. Never fails.
void delete_collection(VectorDbState const& state, std::string_view collection);

// Overlapping windows of `chunk_size` characters (Unicode scalar values), `chunk_overlap`
// characters shared between neighbours.
[[nodiscard]] std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size,
                                                  std::uint64_t chunk_overlap);

// Whether the vector extension loads, tried on the scratch collection "__status__".
[[nodiscard]] tl::expected<Status, VectorDbError> get_status(VectorDbState const& state);

[[nodiscard]] tl::expected<std::vector<AttachmentFileInfo>, VectorDbError> list_attachments(
    VectorDbState const& state, std::string_view collection, std::optional<std::uint64_t> limit);

[[nodiscard]] tl::expected<std::vector<SearchResult>, VectorDbError> get_chunks(VectorDbState const& state,
                                                                                std::string_view collection,
                                                                                std::string_view file_id,
                                                                                std::int64_t start_order,
                                                                                std::int64_t end_order);

// Argument records read from the command's JSON: FileInput (`path` required, `name`, `type`,
// `size` optional or null, other keys ignored) and MinimalChunkInput (`text` and `embedding`
// required). The error names the key and what was wrong with it.
[[nodiscard]] tl::expected<FileInput, std::string> file_input_from_json(nlohmann::json const& value);
[[nodiscard]] tl::expected<FileInput, std::string> file_input_from_json(nlohmann::ordered_json const& value);
[[nodiscard]] tl::expected<MinimalChunkInput, std::string> chunk_input_from_json(nlohmann::json const& value);
[[nodiscard]] tl::expected<MinimalChunkInput, std::string> chunk_input_from_json(nlohmann::ordered_json const& value);

}  // namespace qc::vector_db

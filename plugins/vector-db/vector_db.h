#pragma once

// The collection store: one SQLite database file per collection of document chunks and their
// embeddings, in the data folder's "db" folder. This header is what the plugin's commands and
// the agent's document tools use: opening a collection, loading the vector extension, the
// records exchanged with callers, the two read queries and the chunk search.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qc::vector_db {

// The error of every store operation and plugin command.
struct VectorDbError {
  enum class Kind {
    DatabaseError,  // a failure of the database library; `text` is its message
    InvalidInput,   // a request that cannot be served
  };
  Kind kind = Kind::DatabaseError;
  std::string text;

  static VectorDbError database(std::string text) { return {Kind::DatabaseError, std::move(text)}; }
  static VectorDbError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
};

// {"DatabaseError": "<text>"} or {"InvalidInput": "<text>"}.
[[nodiscard]] nlohmann::ordered_json to_json(VectorDbError const& error);
// "Database error: <text>" or "Invalid input: <text>".
[[nodiscard]] std::string display_text(VectorDbError const& error);

// One `files` row as callers see it.
struct AttachmentFileInfo {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> type;
  std::optional<std::int64_t> size;
  std::int64_t chunk_count = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(AttachmentFileInfo const& info);

// One chunk as callers see it. `score` is a distance (smallest first) when the vector index
// answered, a similarity (largest first) when the linear scan answered, and empty for chunks
// read back by order.
struct SearchResult {
  std::string id;
  std::string text;
  std::optional<float> score;
  std::string file_id;
  std::int64_t chunk_file_order = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(SearchResult const& result);

// The new-file record of `create_file`.
struct FileInput {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::int64_t> size;
};

// One chunk of `insert_chunks`.
struct MinimalChunkInput {
  std::string text;
  std::vector<float> embedding;
};

// An open collection database. Move-only; closing happens when it is dropped. A connection is
// used by one task at a time.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : m_db(db) {}
  Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  ~Connection();

  [[nodiscard]] sqlite3* get() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
};

// The plugin's shared state: the database folder.
struct VectorDbState {
  std::filesystem::path db_folder;
};

// The collection files' folder of a data folder: `<data folder>/db`.
[[nodiscard]] std::filesystem::path vector_db_folder(std::filesystem::path const& data_folder);

// Plugin setup: forms `<data folder>/db` (created with its parents; a failure is left for the
// first open to report), moves the collection files of the legacy folder
// `<roaming folder>/Quorix Chat/data/db` into it without overwriting anything, and answers the
// state. Without a roaming folder the legacy move is skipped.
[[nodiscard]] VectorDbState setup_vector_db(std::filesystem::path const& data_folder,
                                            std::optional<std::filesystem::path> const& roaming_folder);

// How many legacy files moved; the count is also logged.
[[nodiscard]] std::size_t move_legacy_collection_files(std::filesystem::path const& legacy_folder,
                                                       std::filesystem::path const& db_folder);

// The collection's file name: every "/" and "\" replaced by "_", then ".db".
[[nodiscard]] std::string collection_file_name(std::string_view collection);
[[nodiscard]] std::filesystem::path collection_db_path(VectorDbState const& state, std::string_view collection);

// Opens (creating it when missing) a collection file read-write with a 5000 ms busy time-out.
// Missing parent folders are created first.
[[nodiscard]] tl::expected<Connection, VectorDbError> open_collection(std::filesystem::path const& file);

// Opens the collection only when its file exists; creates nothing. No connection when there is
// no file.
[[nodiscard]] tl::expected<std::optional<Connection>, VectorDbError> open_collection_db(std::string_view db_folder,
                                                                                        std::string_view collection);

// Sets the read settings that make a search fast on this connection: memory-mapped reads and a
// page cache large enough for the whole database file.
void tune_for_search(Connection& connection);

// The places where the vector extension is looked for, in order. Every entry is an absolute path
// without the shared-library suffix (the loader adds ".so"): the resource folder (by default the
// folder of the running executable) joined with "resources", "bin" and "sqlite-vec". The
// extension is native code, so it is never looked for relative to the working folder.
[[nodiscard]] std::vector<std::string> sqlite_vec_candidate_paths();

// Replaces the resource folder that the extension is looked up in. An empty path means
// "nowhere": the store then always searches linearly. A relative path counts as empty.
void set_sqlite_vec_resource_folder(std::filesystem::path const& resource_folder);

// True when the `vec0` module is usable on this connection, loading the extension from the
// first candidate that works when it is not.
[[nodiscard]] bool ensure_sqlite_vec_loaded(Connection& connection);

// The files of a collection (table order); an empty list when the collection has no schema.
[[nodiscard]] tl::expected<std::vector<AttachmentFileInfo>, VectorDbError> list_collection_files(
    Connection& connection, std::optional<std::uint64_t> limit);

// The chunks of one file whose order lies in [start_order, end_order], by ascending order, each
// with an empty score.
[[nodiscard]] tl::expected<std::vector<SearchResult>, VectorDbError> get_file_chunks(Connection& connection,
                                                                                     std::string_view file_id,
                                                                                     std::int64_t start_order,
                                                                                     std::int64_t end_order);

// Creates the tables and indexes (all IF NOT EXISTS) and, when the extension is usable, the
// vector table of `dimension` floats. Answers whether the vector table was created.
[[nodiscard]] tl::expected<bool, VectorDbError> create_schema(Connection& connection, std::uint64_t dimension);

// Finds the chunks that match a query embedding: through the vector table (distances, nearest
// first) when it is present and `mode` is not "linear", else by a linear scan (cosine plus a
// lexical bonus, best first). An empty file list matches nothing.
[[nodiscard]] tl::expected<std::vector<SearchResult>, VectorDbError> search_chunks(
    Connection& connection, std::span<float const> query_embedding, std::uint64_t limit, float threshold,
    std::optional<std::string_view> mode, bool sqlite_vec_loaded,
    std::optional<std::vector<std::string>> const& file_ids, std::optional<std::string_view> query_text);

// Lower-case words and numbers of a text, in order, repeats included ("Version 2.5:10 of ABC-12"
// gives version, 2.5:10, of, abc, 12).
[[nodiscard]] std::vector<std::string> tokenize_query_text(std::string_view text);

// Stable sort by score, highest first; scores that compare neither way keep their order.
void sort_search_results_by_score(std::vector<SearchResult>& results);

// The embedding as the little-endian float blob stored in `chunks.embedding`.
[[nodiscard]] std::string embedding_blob(std::span<float const> embedding);
// The embedding as the JSON text written into the vector table: shortest round-trip floats,
// integral values with ".0", non-finite values as null, no spaces ("[0.25,-1.5,3.0]").
[[nodiscard]] std::string vector_json_text(std::span<float const> embedding);
// The shortest decimal text that reads back as the same 32-bit float, as a double, so that JSON
// output shows 0.1 rather than 0.10000000149011612.
[[nodiscard]] double float_for_json(float value);

}  // namespace qc::vector_db

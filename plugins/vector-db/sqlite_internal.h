#pragma once

// Small RAII helpers over the SQLite C API shared by the store's .cpp files.

#include "plugins/vector-db/vector_db.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qc::vector_db::internal {

inline constexpr std::string_view kLogTarget = "plugin_vector_db::state";

// The connection's current error message.
[[nodiscard]] inline std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }
[[nodiscard]] inline VectorDbError db_error(sqlite3* db) { return VectorDbError::database(errmsg(db)); }

// Writes one diagnostic line ("[VectorDB] ...") to standard output.
void print_line(std::string_view line);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : m_stmt(std::exchange(other.m_stmt, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    std::swap(m_stmt, other.m_stmt);
    return *this;
  }
  Statement(Statement const&) = delete;
  Statement& operator=(Statement const&) = delete;
  ~Statement() { sqlite3_finalize(m_stmt); }

  [[nodiscard]] static tl::expected<Statement, VectorDbError> prepare(sqlite3* db, std::string_view sql) {
    Statement s;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.m_stmt, nullptr) != SQLITE_OK)
      return tl::make_unexpected(db_error(db));
    return s;
  }

  [[nodiscard]] sqlite3_stmt* get() const { return m_stmt; }

  void bind_text(int index, std::string_view text) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_blob(int index, std::string_view bytes) {
    sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
  void bind_null(int index) { sqlite3_bind_null(m_stmt, index); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(m_stmt); }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Runs one statement without results.
[[nodiscard]] tl::expected<void, VectorDbError> exec(sqlite3* db, std::string_view sql);

// Runs a statement that answers one row; true when a row came back.
[[nodiscard]] bool has_vector_table(sqlite3* db);

// "Invalid column type <type> at index: <i>, name: <name>" for a column of the wrong type.
[[nodiscard]] VectorDbError column_type_error(sqlite3_stmt* stmt, int index);

// "Invalid UTF-8 text in column <i>": a text column whose bytes are not UTF-8.
[[nodiscard]] VectorDbError invalid_utf8_error(int index);

// Column readers that check the stored type (and that text is UTF-8).
[[nodiscard]] tl::expected<std::string, VectorDbError> column_text(sqlite3_stmt* stmt, int index);
[[nodiscard]] tl::expected<std::optional<std::string>, VectorDbError> column_optional_text(sqlite3_stmt* stmt,
                                                                                           int index);
[[nodiscard]] tl::expected<std::int64_t, VectorDbError> column_int64(sqlite3_stmt* stmt, int index);
[[nodiscard]] tl::expected<std::optional<std::int64_t>, VectorDbError> column_optional_int64(sqlite3_stmt* stmt,
                                                                                             int index);

// A files row selected as (id, path, name, type, size, chunk count).
[[nodiscard]] tl::expected<AttachmentFileInfo, VectorDbError> file_info_row(sqlite3_stmt* stmt);

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  [[nodiscard]] static tl::expected<Transaction, VectorDbError> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
  Transaction(Transaction const&) = delete;
  Transaction& operator=(Transaction const&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] tl::expected<void, VectorDbError> commit();

 private:
  explicit Transaction(sqlite3* db) : m_db(db) {}
  sqlite3* m_db = nullptr;
};

// The vec0 probe: creates and drops the temporary probe table; true when vec0 is usable.
[[nodiscard]] bool probe_vec0(sqlite3* db);
// Allows the C API (never SQL) to load extensions on this connection.
void enable_extension_loading(sqlite3* db);
// Loads the extension from one candidate and probes; true when vec0 is then usable.
[[nodiscard]] bool try_load_sqlite_vec(sqlite3* db, std::string const& path);
// Changes whenever the place the extension is looked up in is set, so that a connection kept
// open from before can be told apart.
[[nodiscard]] std::uint64_t sqlite_vec_place_version();

}  // namespace qc::vector_db::internal

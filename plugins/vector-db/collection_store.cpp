/*
 * Keeps each collection of file chunks in its own SQLite file and supplies the helpers that the
 * searches share. setup_vector_db yields the folder, open_collection or open_collection_db a
 * Connection to a file, and create_schema the tables, plus chunks_vec when the vec0 module can be
 * loaded. Column readers check the stored type and the UTF-8 and return an error instead of a
 * converted value. The place to load the extension from is shared by the whole process, guarded by
 * a mutex and counted by a version.
 */
#include "plugins/vector-db/vector_db.h"

#include "platform/known_folders/known_folders.h"
#include "plugins/vector-db/sqlite_internal.h"
#include "utils/expected.h"
#include "utils/log.h"
#include "utils/text.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace qc::vector_db {

namespace fs = std::filesystem;
using namespace internal;

// ---------------------------------------------------------------------------------------------
// Records

nlohmann::ordered_json to_json(VectorDbError const& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[error.kind == VectorDbError::Kind::DatabaseError ? "DatabaseError" : "InvalidInput"] = error.text;
  return out;
}

std::string display_text(VectorDbError const& error) {
  return (error.kind == VectorDbError::Kind::DatabaseError ? "Database error: " : "Invalid input: ") + error.text;
}

namespace {
template <class T>
nlohmann::ordered_json optional_json(std::optional<T> const& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(AttachmentFileInfo const& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["name"] = optional_json(info.name);
  out["path"] = optional_json(info.path);
  out["type"] = optional_json(info.type);
  out["size"] = optional_json(info.size);
  out["chunk_count"] = info.chunk_count;
  return out;
}

nlohmann::ordered_json to_json(SearchResult const& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = result.id;
  out["text"] = result.text;
  // JSON has no NaN or infinity, so such a score is written as null, just like a missing one.
  if (result.score && std::isfinite(*result.score))
    out["score"] = float_for_json(*result.score);
  else
    out["score"] = nullptr;
  out["file_id"] = result.file_id;
  out["chunk_file_order"] = result.chunk_file_order;
  return out;
}

namespace {
// Shortest round-trip text of a finite float.
std::string_view shortest_float_text(float value, std::array<char, 64>& buffer) {
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 64 bytes always hold a float
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}
}  // namespace

// Goes through the shortest text so that the double prints as the float did. 0.1f widened directly
// would show as 0.10000000149011612; as the text "0.1" it is read back as the double 0.1.
double float_for_json(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::array<char, 64> buffer{};
  std::string_view text = shortest_float_text(value, buffer);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// Writes each float as four bytes, lowest first, whatever the byte order of the machine: 1.0f has
// the bits 0x3F800000 and is stored as 00 00 80 3F. linear_search relies on four bytes per
// dimension when it checks a blob's size.
std::string embedding_blob(std::span<float const> embedding) {
  std::string out(embedding.size() * 4, '\0');
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &embedding[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::string vector_json_text(std::span<float const> embedding) {
  std::string out = "[";
  out.reserve(embedding.size() * 12 + 2);
  std::array<char, 64> buffer{};
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    if (i) out += ',';
    float const v = embedding[i];
    if (!std::isfinite(v)) {
      out += "null";
      continue;
    }
    std::string_view text = shortest_float_text(v, buffer);
    out += text;
    // The shortest text of a whole number can lack a point, so ".0" marks it as a float: 1 becomes
    // "1.0". A text with an exponent, such as "1e+20", is left alone.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------
// SQLite helpers

namespace internal {

// The line and its newline go out in one write, so output from another thread can't fall between
// them, and the flush makes it visible at once even when stdout is a pipe.
void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

tl::expected<void, VectorDbError> exec(sqlite3* db, std::string_view sql) {
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = stmt.step();
  if (rc != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  return {};
}

// Tells only that the table is recorded in the file, which can be read without the extension;
// using the table also needs the module on this connection. A failed prepare counts as no table.
bool has_vector_table(sqlite3* db) {
  auto stmt = Statement::prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='chunks_vec'");
  return stmt && stmt->step() == SQLITE_ROW;
}

// Reads the type and name from the current row, so call it before the statement is stepped or
// reset and before the value is converted. A NULL value falls to the default case.
VectorDbError column_type_error(sqlite3_stmt* stmt, int index) {
  char const* type = "Null";
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      type = "Integer";
      break;
    case SQLITE_FLOAT:
      type = "Real";
      break;
    case SQLITE_TEXT:
      type = "Text";
      break;
    case SQLITE_BLOB:
      type = "Blob";
      break;
    default:
      break;
  }
  char const* name = sqlite3_column_name(stmt, index);
  return VectorDbError::database(
      fmt::format("Invalid column type {} at index: {}, name: {}", type, index, name ? name : ""));
}

tl::expected<std::string, VectorDbError> column_text(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) return tl::make_unexpected(column_type_error(stmt, index));
  // The text is fetched before its length, because the fetch may convert the value and so change
  // the byte count.
  auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(stmt, index));
  std::string text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (!utils::is_valid_utf8(text)) return tl::make_unexpected(invalid_utf8_error(index));
  return text;
}

VectorDbError invalid_utf8_error(int index) {
  return VectorDbError::database(fmt::format("Invalid UTF-8 text in column {}", index));
}

tl::expected<std::optional<std::string>, VectorDbError> column_optional_text(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<std::string>{};
  ASSIGN_OR_RETURN(auto text, column_text(stmt, index));
  return std::optional<std::string>(std::move(text));
}

tl::expected<std::int64_t, VectorDbError> column_int64(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) return tl::make_unexpected(column_type_error(stmt, index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
}

tl::expected<std::optional<std::int64_t>, VectorDbError> column_optional_int64(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<std::int64_t>{};
  ASSIGN_OR_RETURN(auto value, column_int64(stmt, index));
  return std::optional<std::int64_t>(value);
}

// Expects the columns id, path, name, type, size, chunk_count in this order, as
// list_collection_files selects them. The struct takes name before path, so the two swap places in
// the return. Id and chunk_count may not be NULL, or the row is an error.
tl::expected<AttachmentFileInfo, VectorDbError> file_info_row(sqlite3_stmt* stmt) {
  ASSIGN_OR_RETURN(auto id, column_text(stmt, 0));
  ASSIGN_OR_RETURN(auto path, column_optional_text(stmt, 1));
  ASSIGN_OR_RETURN(auto name, column_optional_text(stmt, 2));
  ASSIGN_OR_RETURN(auto type, column_optional_text(stmt, 3));
  ASSIGN_OR_RETURN(auto size, column_optional_int64(stmt, 4));
  ASSIGN_OR_RETURN(auto count, column_int64(stmt, 5));
  return AttachmentFileInfo{std::move(id), std::move(name), std::move(path), std::move(type), size, count};
}

tl::expected<Transaction, VectorDbError> Transaction::begin(sqlite3* db) {
  // A deferred transaction takes no lock until its first read or write, so a busy database shows
  // up at a later statement and not here.
  RETURN_IF_ERROR(exec(db, "BEGIN DEFERRED"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // m_db is null once commit has succeeded; otherwise leaving the scope, early returns included,
  // undoes the work.
  if (m_db) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

tl::expected<void, VectorDbError> Transaction::commit() {
  auto done = exec(m_db, "COMMIT");
  if (!done) return done;  // the destructor rolls back
  m_db = nullptr;
  return {};
}

// Creating a throwaway table is the test: it fails when the vec0 module isn't registered. It lives
// in the temp schema, so the collection file isn't written, and it is dropped so that it doesn't
// linger on the connection.
bool probe_vec0(sqlite3* db) {
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.temp_vec USING vec0(embedding float[1])", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    return false;
  sqlite3_exec(db, "DROP TABLE IF EXISTS temp.temp_vec", nullptr, nullptr, nullptr);
  return true;
}

void enable_extension_loading(sqlite3* db) {
  // Only the C API may load extensions; the SQL function load_extension() stays off, so no
  // statement text can ever load a library.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
}

bool try_load_sqlite_vec(sqlite3* db, std::string const& path) {
  char* message = nullptr;
  int const rc = sqlite3_load_extension(db, path.c_str(), "sqlite3_vec_init", &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return false;
  // A library that loads doesn't prove that vec0 works, so the module is tried out as well.
  return probe_vec0(db);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Connections

Connection& Connection::operator=(Connection&& other) noexcept {
  // After the swap the other object holds the old handle and closes it when it is destroyed, and
  // self-assignment changes nothing.
  std::swap(m_db, other.m_db);
  return *this;
}

Connection::~Connection() {
  // The v2 form accepts statements that are still open and puts off the real close until they are
  // finalized.
  if (m_db) sqlite3_close_v2(m_db);
}

namespace {

tl::expected<Connection, VectorDbError> open_with_flags(fs::path const& file, int flags) {
  sqlite3* db = nullptr;
  // A connection is used by one task at a time, so SQLite's per-call connection mutex is not
  // needed (it costs a lock and an unlock for every column read of a scan).
  int const rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is read from it
    // first, since closing frees it, and it must be closed all the same.
    VectorDbError error = VectorDbError::database(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return tl::make_unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

}  // namespace

std::string collection_file_name(std::string_view collection) {
  std::string name(collection);
  // Path separators become underscores so that the name stays one file in the folder: "team/notes"
  // gives "team_notes.db".
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name + ".db";
}

fs::path collection_db_path(VectorDbState const& state, std::string_view collection) {
  return state.db_folder / collection_file_name(collection);
}

tl::expected<Connection, VectorDbError> open_collection(fs::path const& file) {
  std::error_code ignored;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
  return open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

tl::expected<std::optional<Connection>, VectorDbError> open_collection_db(std::string_view db_folder,
                                                                          std::string_view collection) {
  fs::path const file = fs::path(db_folder) / collection_file_name(collection);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<Connection>{};
  // Without the create flag, a file removed in between is reported rather than made anew.
  ASSIGN_OR_RETURN(auto connection, open_with_flags(file, SQLITE_OPEN_READWRITE));
  return std::optional<Connection>(std::move(connection));
}

void tune_for_search(Connection& connection) {
  sqlite3* db = connection.get();
  std::int64_t page_size = 4096;
  std::int64_t page_count = 0;
  if (auto stmt = Statement::prepare(db, "PRAGMA page_size"); stmt && stmt->step() == SQLITE_ROW)
    page_size = sqlite3_column_int64(stmt->get(), 0);
  if (auto stmt = Statement::prepare(db, "PRAGMA page_count"); stmt && stmt->step() == SQLITE_ROW)
    page_count = sqlite3_column_int64(stmt->get(), 0);
  std::int64_t const bytes = page_size * page_count;
  // Map the whole file (SQLite caps this at its compile-time maximum) and keep every page of it
  // cached, plus some room for the vector table's temporary results.
  std::int64_t const mapped = std::max<std::int64_t>(bytes + (1 << 20), 1 << 24);
  // With 25600 pages of 4096 bytes the file has 100 MiB, so 101 MiB are asked for the mapping and
  // the cache gets 102400 + 1024 = 103424 KiB.
  std::int64_t const cache_kib = std::max<std::int64_t>(bytes / 1024 + 1024, 2048);
  sqlite3_exec(db, fmt::format("PRAGMA mmap_size = {}", mapped).c_str(), nullptr, nullptr, nullptr);
  // A negative cache_size is read as KiB; a positive one would count pages.
  sqlite3_exec(db, fmt::format("PRAGMA cache_size = -{}", cache_kib).c_str(), nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The vector extension

namespace {

struct ExtensionPlace {
  std::mutex mutex;
  // Tells a folder that was set, even to an empty path, from one that was never set.
  bool overridden = false;
  fs::path resource_folder;  // guarded by mutex
  std::atomic<std::uint64_t> version = 0;
};

ExtensionPlace& extension_place() {
  static ExtensionPlace place;
  return place;
}

}  // namespace

void set_sqlite_vec_resource_folder(fs::path const& resource_folder) {
  ExtensionPlace& place = extension_place();
  std::lock_guard lock(place.mutex);
  place.overridden = true;
  // A relative folder is stored as empty while overridden stays true, so no candidate is offered
  // and the lookup doesn't fall back to platform::resource_dir().
  place.resource_folder = resource_folder.is_absolute() ? resource_folder : fs::path();
  ++place.version;
}

namespace internal {
std::uint64_t sqlite_vec_place_version() { return extension_place().version.load(); }
}  // namespace internal

std::vector<std::string> sqlite_vec_candidate_paths() {
  fs::path folder;
  {
    ExtensionPlace& place = extension_place();
    std::lock_guard lock(place.mutex);
    if (place.overridden) {
      folder = place.resource_folder;
    } else if (auto exe_folder = platform::resource_dir()) {
      folder = *exe_folder;
    }
  }
  if (folder.empty() || !folder.is_absolute()) return {};
  // The path has no suffix: SQLite tries again with the platform's library suffix added.
  return {(folder / "resources" / "bin" / "sqlite-vec").string()};
}

bool ensure_sqlite_vec_loaded(Connection& connection) {
  sqlite3* db = connection.get();
  if (probe_vec0(db)) return true;
  enable_extension_loading(db);
  for (std::string const& path : sqlite_vec_candidate_paths())
    if (try_load_sqlite_vec(db, path)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Plugin setup and the legacy move

namespace {

// Component-wise equality that ignores a trailing separator.
bool same_folder(fs::path const& a, fs::path const& b) {
  // A path such as "/a/b/" ends in an empty component, which is dropped. The disk isn't consulted,
  // so links and ".." aren't resolved.
  auto components = [](fs::path const& p) {
    std::vector<fs::path> out;
    for (auto const& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return components(a) == components(b);
}

}  // namespace

std::size_t move_legacy_collection_files(fs::path const& legacy_folder, fs::path const& db_folder) {
  if (same_folder(legacy_folder, db_folder)) return 0;
  std::error_code ec;
  fs::directory_iterator it(legacy_folder, ec);
  if (ec) return 0;
  std::size_t moved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path const source = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(source, type_ec)) continue;
    fs::path const target = db_folder / source.filename();
    std::error_code exists_ec;
    // symlink_status doesn't follow links, so a dangling link counts as taken too. A file already
    // in the new folder wins and the old one stays where it is.
    if (fs::exists(fs::symlink_status(target, exists_ec))) continue;
    std::error_code rename_ec;
    fs::rename(source, target, rename_ec);
    if (!rename_ec) {
      ++moved;
      continue;
    }
    // Renaming can fail when the folders are on different volumes, so a copy followed by a removal
    // stands in for it. If the removal fails, the file exists in both folders, isn't counted, and
    // is skipped by a later run because the target exists.
    std::error_code copy_ec;
    std::error_code remove_ec;
    bool const copied = fs::copy_file(source, target, fs::copy_options::none, copy_ec) && !copy_ec;
    if (copied && fs::remove(source, remove_ec) && !remove_ec) {
      ++moved;
      continue;
    }
    QC_LOG_WARN(kLogTarget, "[vector-db] could not move {} into {}", source.string(), db_folder.string());
  }
  if (moved > 0) QC_LOG_INFO(kLogTarget, "[vector-db] moved {} collection file(s) into {}", moved, db_folder.string());
  return moved;
}

fs::path vector_db_folder(fs::path const& data_folder) { return data_folder / "db"; }

VectorDbState setup_vector_db(fs::path const& data_folder, std::optional<fs::path> const& roaming_folder) {
  VectorDbState state{vector_db_folder(data_folder)};
  std::error_code ignored;
  fs::create_directories(state.db_folder, ignored);
  // Without a known roaming folder there is no legacy folder to look at (never one relative to
  // the working folder).
  if (roaming_folder && roaming_folder->is_absolute())
    (void)move_legacy_collection_files(*roaming_folder / "Quorix Chat" / "data" / "db", state.db_folder);
  return state;
}

// ---------------------------------------------------------------------------------------------
// Schema and reads

tl::expected<bool, VectorDbError> create_schema(Connection& connection, std::uint64_t dimension) {
  sqlite3* db = connection.get();
  // The indexes need the chunks table, so the order matters. IF NOT EXISTS lets this run again on
  // an existing collection; a table that is already there keeps its columns.
  static constexpr std::array<std::string_view, 5> kStatements = {
      "CREATE TABLE IF NOT EXISTS files (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  path TEXT UNIQUE NOT NULL,\n"
      "  name TEXT,\n"
      "  type TEXT,\n"
      "  size INTEGER,\n"
      "  chunk_count INTEGER DEFAULT 0\n"
      ")",
      "CREATE TABLE IF NOT EXISTS chunks (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  text TEXT NOT NULL,\n"
      "  embedding BLOB NOT NULL,\n"
      "  file_id TEXT,\n"
      "  chunk_file_order INTEGER,\n"
      "  FOREIGN KEY (file_id) REFERENCES files(id)\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_chunks_id ON chunks(id)",
      "CREATE INDEX IF NOT EXISTS idx_chunks_file_id ON chunks(file_id)",
      "CREATE INDEX IF NOT EXISTS idx_chunks_file_order ON chunks(file_id, chunk_file_order)",
  };
  for (std::string_view sql : kStatements) {
    RETURN_IF_ERROR(exec(db, sql));
  }
  // False isn't an error: the plain tables exist and the linear scan works without chunks_vec.
  if (!ensure_sqlite_vec_loaded(connection)) return false;
  // The dimension is fixed when the table is made; one that already exists is kept with the
  // dimension it has.
  auto vec =
      exec(db, fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS chunks_vec USING vec0(embedding float[{}])", dimension));
  if (!vec) {
    print_line("[VectorDB] ✗ Failed to create chunks_vec: " + vec.error().text);
    return false;
  }
  return true;
}

tl::expected<std::vector<AttachmentFileInfo>, VectorDbError> list_collection_files(Connection& connection,
                                                                                   std::optional<std::uint64_t> limit) {
  sqlite3* db = connection.get();
  {
    ASSIGN_OR_RETURN(
        auto exists,
        Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'files')"));
    if (exists.step() != SQLITE_ROW) return tl::make_unexpected(db_error(db));
    // A file without a schema yet lists as empty, where the query below would fail on the absent
    // table.
    if (sqlite3_column_int64(exists.get(), 0) == 0) return std::vector<AttachmentFileInfo>{};
  }
  std::string sql = "SELECT id, path, name, type, size, chunk_count FROM files";
  if (limit) sql += fmt::format(" LIMIT {}", *limit);
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
  std::vector<AttachmentFileInfo> out;
  int rc = 0;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    ASSIGN_OR_RETURN(auto info, file_info_row(stmt.get()));
    out.push_back(std::move(info));
  }
  if (rc != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  return out;
}

tl::expected<std::vector<SearchResult>, VectorDbError> get_file_chunks(Connection& connection, std::string_view file_id,
                                                                       std::int64_t start_order,
                                                                       std::int64_t end_order) {
  sqlite3* db = connection.get();
  // Both bounds are included, so 2 to 4 covers the orders 2, 3 and 4, and a start above the end
  // finds nothing.
  ASSIGN_OR_RETURN(auto stmt,
                   Statement::prepare(db,
                                      "SELECT id, text, chunk_file_order FROM chunks\n"
                                      "WHERE file_id = ?1 AND chunk_file_order >= ?2 AND chunk_file_order <= ?3\n"
                                      "ORDER BY chunk_file_order"));
  stmt.bind_text(1, file_id);
  stmt.bind_int64(2, start_order);
  stmt.bind_int64(3, end_order);
  std::vector<SearchResult> out;
  int rc = 0;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    ASSIGN_OR_RETURN(auto id, column_text(s, 0));
    ASSIGN_OR_RETURN(auto text, column_text(s, 1));
    ASSIGN_OR_RETURN(auto order, column_int64(s, 2));
    // No ranking took place, so the score is left empty and to_json writes it as null. The file id
    // is the argument itself, since the WHERE clause lets no other through.
    out.push_back({std::move(id), std::move(text), std::nullopt, std::string(file_id), order});
  }
  if (rc != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  return out;
}

}  // namespace qc::vector_db

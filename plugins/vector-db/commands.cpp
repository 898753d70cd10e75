#include "plugins/vector-db/commands.h"

#include "plugins/vector-db/sqlite_internal.h"
#include "utils/expected.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

namespace qc::vector_db {

namespace fs = std::filesystem;
using namespace internal;

nlohmann::ordered_json to_json(Status const& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ann_available"] = status.ann_available;
  return out;
}

namespace {

tl::expected<AttachmentFileInfo, VectorDbError> read_file_row(sqlite3* db, std::string_view sql, std::string_view key) {
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
  stmt.bind_text(1, key);
  int const rc = stmt.step();
  if (rc == SQLITE_DONE) return tl::make_unexpected(VectorDbError::database("Query returned no rows"));
  if (rc != SQLITE_ROW) return tl::make_unexpected(db_error(db));
  return file_info_row(stmt.get());
}

// The row ids of the chunks that a statement with one text parameter selects.
tl::expected<std::vector<std::int64_t>, VectorDbError> chunk_rowids(sqlite3* db, std::string_view sql,
                                                                    std::string_view key) {
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
  stmt.bind_text(1, key);
  std::vector<std::int64_t> out;
  int rc = 0;
  while ((rc = stmt.step()) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt.get(), 0));
  if (rc != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  return out;
}

// Removes vector rows by row id. A vector row outliving its chunk would keep a place among the
// nearest neighbours and, once SQLite reuses the row id, would pair the old vector with a new
// chunk.
tl::expected<void, VectorDbError> delete_vector_rows(sqlite3* db, std::vector<std::int64_t> const& rowids) {
  if (rowids.empty()) return {};
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, "DELETE FROM chunks_vec WHERE rowid = ?1"));
  for (std::int64_t rowid : rowids) {
    sqlite3_reset(stmt.get());
    stmt.bind_int64(1, rowid);
    if (stmt.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  }
  return {};
}

// Whether this connection can change the collection's vector rows: the table exists and the
// extension that implements it is loaded.
bool vector_rows_writable(Connection& connection) {
  return ensure_sqlite_vec_loaded(connection) && has_vector_table(connection.get());
}

// Collection files whose vector table holds no row of a deleted chunk. Only the extension can
// change vector rows, so a delete made while it cannot load leaves its chunks' vector rows
// behind; they would keep places among the nearest neighbours and hide live chunks. A file is
// unchecked until this process has removed such rows once (an earlier process may have left
// them), and again after a delete that could not take its vector rows.
class DeadVectorRows {
 public:
  [[nodiscard]] bool checked(fs::path const& file) {
    std::lock_guard lock(m_mutex);
    return m_checked.contains(file.string());
  }
  void set_checked(fs::path const& file, bool checked) {
    std::lock_guard lock(m_mutex);
    if (checked)
      m_checked.insert(file.string());
    else
      m_checked.erase(file.string());
  }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_checked;  // guarded by m_mutex
};

DeadVectorRows& dead_vector_rows() {
  static DeadVectorRows rows;
  return rows;
}

// Removes the vector rows whose chunk is gone, once per check; the connection must be able to
// change vector rows.
tl::expected<void, VectorDbError> remove_dead_vector_rows(Connection& connection, fs::path const& file) {
  if (dead_vector_rows().checked(file)) return {};
  RETURN_IF_ERROR(exec(connection.get(), "DELETE FROM chunks_vec WHERE rowid NOT IN (SELECT rowid FROM chunks)"));
  dead_vector_rows().set_checked(file, true);
  return {};
}

// The file a path names while it is open. A file removed and made anew under the same name has
// another inode (the old one cannot be reused while a connection holds it open).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(FileIdentity const&) const = default;
};

std::optional<FileIdentity> identity_of(fs::path const& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Search connections kept open between searches, at most one idle per collection file. Opening,
// mapping the file and loading the vector extension cost more than a search of a large
// collection, and a kept connection answers exactly what a fresh one would: it is used by one
// search at a time, holds no transaction between searches (so every search reads what is
// committed when it starts, as SQLite checks the file at the start of each read), and is closed
// rather than reused once the file was written or removed through the store, the file at the path
// is another one, or the extension's place changed.
class SearchConnections {
 public:
  struct Lease {
    std::string key;                       // the collection file path
    std::optional<FileIdentity> identity;  // empty: not to be kept
    std::uint64_t generation = 0;
    std::uint64_t place_version = 0;
    bool vec_loaded = false;
    Connection connection;
  };

  tl::expected<Lease, VectorDbError> acquire(fs::path const& file) {
    std::optional<FileIdentity> const before = identity_of(file);
    std::uint64_t const place = sqlite_vec_place_version();
    Lease lease;
    std::vector<Lease> stale;  // closed outside the lock
    {
      std::lock_guard lock(m_mutex);
      lease.key = file.string();
      lease.generation = generation_of(lease.key);
      for (auto it = m_idle.begin(); it != m_idle.end();) {
        bool const same_key = it->key == lease.key;
        // A kept file that was removed or replaced behind the store is let go here, so that its
        // space is not held until the process ends.
        bool const usable = same_key ? before && it->identity == before && it->generation == lease.generation &&
                                           it->place_version == place
                                     : identity_of(it->key) == it->identity;
        if (usable && !same_key) {
          ++it;
          continue;
        }
        if (usable)
          lease = std::move(*it);
        else
          stale.push_back(std::move(*it));
        it = m_idle.erase(it);
      }
    }
    if (!lease.connection.get()) {
      ASSIGN_OR_RETURN(auto connection, open_collection(file));
      lease.connection = std::move(connection);
      lease.place_version = place;
      tune_for_search(lease.connection);
      lease.vec_loaded = ensure_sqlite_vec_loaded(lease.connection);
      // Kept only when the file opened is the one that was there before and still is.
      if (before && identity_of(file) == before) lease.identity = before;
    } else if (!lease.vec_loaded) {
      // A fresh connection would try to load the extension again.
      lease.vec_loaded = ensure_sqlite_vec_loaded(lease.connection);
    }
    return lease;
  }

  void release(Lease lease) {
    if (!lease.identity || !sqlite3_get_autocommit(lease.connection.get())) return;
    // An idle connection keeps its mapping of the file but not its cached pages (pages beyond
    // the mapping of a very large file would otherwise stay in memory between searches).
    sqlite3_db_release_memory(lease.connection.get());
    std::optional<Lease> dropped;
    {
      std::lock_guard lock(m_mutex);
      bool const current =
          lease.generation == generation_of(lease.key) && lease.place_version == sqlite_vec_place_version();
      bool const taken = std::any_of(m_idle.begin(), m_idle.end(), [&](Lease const& l) { return l.key == lease.key; });
      if (!current || taken) return;  // the lease closes when this returns
      m_idle.push_back(std::move(lease));
      if (m_idle.size() > kMaxIdle) {
        dropped = std::move(m_idle.front());
        m_idle.erase(m_idle.begin());
      }
    }
  }

  // The file was written or removed: connections opened before are not reused.
  void forget(fs::path const& file) {
    std::vector<Lease> dropped;
    std::lock_guard lock(m_mutex);
    std::string const key = file.string();
    ++m_generation[key];
    for (auto it = m_idle.begin(); it != m_idle.end();) {
      if (it->key == key) {
        dropped.push_back(std::move(*it));
        it = m_idle.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  std::uint64_t generation_of(std::string const& key) const {
    auto it = m_generation.find(key);
    return it == m_generation.end() ? 0 : it->second;
  }

  std::mutex m_mutex;
  std::vector<Lease> m_idle;                                    // guarded by m_mutex; least recently used first
  std::unordered_map<std::string, std::uint64_t> m_generation;  // guarded by m_mutex; writes per file
};

SearchConnections& search_connections() {
  static SearchConnections connections;
  return connections;
}

// Marks the collection file as changed when a writing command ends, however it ends.
class ForgetSearchConnections {
 public:
  explicit ForgetSearchConnections(fs::path file) : m_file(std::move(file)) {}
  ForgetSearchConnections(ForgetSearchConnections const&) = delete;
  ForgetSearchConnections& operator=(ForgetSearchConnections const&) = delete;
  ~ForgetSearchConnections() { search_connections().forget(m_file); }

 private:
  fs::path m_file;
};

}  // namespace

tl::expected<void, VectorDbError> create_collection(VectorDbState const& state, std::string_view name,
                                                    std::uint64_t dimension) {
  fs::path const file = collection_db_path(state, name);
  ForgetSearchConnections const changed(file);
  ASSIGN_OR_RETURN(auto connection, open_collection(file));
  ASSIGN_OR_RETURN(auto with_ann, create_schema(connection, dimension));
  if (with_ann)
    print_line(fmt::format("[VectorDB] ✓ Collection '{}' created with ANN support", name));
  else
    print_line(fmt::format("[VectorDB] ⚠ Collection '{}' created WITHOUT ANN support (will use linear search)", name));
  return {};
}

tl::expected<AttachmentFileInfo, VectorDbError> create_file(VectorDbState const& state, std::string_view collection,
                                                            FileInput const& file) {
  fs::path const db_file = collection_db_path(state, collection);
  ForgetSearchConnections const changed(db_file);
  ASSIGN_OR_RETURN(auto connection, open_collection(db_file));
  sqlite3* db = connection.get();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));

  std::optional<std::string> existing;
  if (auto lookup = Statement::prepare(db, "SELECT id FROM files WHERE path = ?1")) {
    lookup->bind_text(1, file.path);
    if (lookup->step() == SQLITE_ROW && sqlite3_column_type(lookup->get(), 0) == SQLITE_TEXT)
      existing = reinterpret_cast<char const*>(sqlite3_column_text(lookup->get(), 0));
  }
  if (existing) {
    ASSIGN_OR_RETURN(
        auto record,
        read_file_row(db, "SELECT id, path, name, type, size, chunk_count FROM files WHERE id = ?1", *existing));
    RETURN_IF_ERROR(tx.commit());
    return record;
  }

  std::string const id = utils::uuid_v4();
  std::optional<std::int64_t> size;
  if (file.size && *file.size > 0) {
    size = file.size;
  } else {
    std::error_code ec;
    auto const on_disk = fs::file_size(file.path, ec);
    if (!ec) size = static_cast<std::int64_t>(on_disk);
  }
  ASSIGN_OR_RETURN(
      auto insert,
      Statement::prepare(db,
                         "INSERT INTO files (id, path, name, type, size, chunk_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)"));
  insert.bind_text(1, id);
  insert.bind_text(2, file.path);
  if (file.name)
    insert.bind_text(3, *file.name);
  else
    insert.bind_null(3);
  if (file.type)
    insert.bind_text(4, *file.type);
  else
    insert.bind_null(4);
  if (size)
    insert.bind_int64(5, *size);
  else
    insert.bind_null(5);
  if (insert.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  ASSIGN_OR_RETURN(
      auto record,
      read_file_row(db, "SELECT id, path, name, type, size, chunk_count FROM files WHERE path = ?1", file.path));
  RETURN_IF_ERROR(tx.commit());
  return record;
}

tl::expected<void, VectorDbError> insert_chunks(VectorDbState const& state, std::string_view collection,
                                                std::string_view file_id,
                                                std::vector<MinimalChunkInput> const& chunks) {
  fs::path const file = collection_db_path(state, collection);
  ForgetSearchConnections const changed(file);
  ASSIGN_OR_RETURN(auto connection, open_collection(file));
  bool const vec_loaded = ensure_sqlite_vec_loaded(connection);
  sqlite3* db = connection.get();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  bool const write_vectors = vec_loaded && has_vector_table(db);
  // A row id of a deleted chunk may come back for a new chunk: its old vector row goes first.
  if (write_vectors) RETURN_IF_ERROR(remove_dead_vector_rows(connection, file));

  std::int64_t highest = -1;
  if (auto max = Statement::prepare(db, "SELECT COALESCE(MAX(chunk_file_order), -1) FROM chunks WHERE file_id = ?1")) {
    max->bind_text(1, file_id);
    if (max->step() == SQLITE_ROW) highest = sqlite3_column_int64(max->get(), 0);
  }

  ASSIGN_OR_RETURN(auto insert,
                   Statement::prepare(db,
                                      "INSERT OR REPLACE INTO chunks (id, text, embedding, file_id, chunk_file_order)\n"
                                      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  std::optional<Statement> rowid_of;
  std::optional<Statement> clear_vector;
  std::optional<Statement> insert_vector;
  if (write_vectors) {
    ASSIGN_OR_RETURN(auto a, Statement::prepare(db, "SELECT rowid FROM chunks WHERE id=?1"));
    rowid_of = std::move(a);
    // A failure to prepare these only means no vector rows are written, as for a refused vector.
    if (auto b = Statement::prepare(db, "DELETE FROM chunks_vec WHERE rowid = ?1")) clear_vector = std::move(*b);
    if (auto c = Statement::prepare(db, "INSERT OR REPLACE INTO chunks_vec(rowid, embedding) VALUES (?1, ?2)"))
      insert_vector = std::move(*c);
  }

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string const id = utils::uuid_v4();
    sqlite3_reset(insert.get());
    insert.bind_text(1, id);
    insert.bind_text(2, chunks[i].text);
    insert.bind_blob(3, embedding_blob(chunks[i].embedding));
    insert.bind_text(4, file_id);
    insert.bind_int64(5, highest + 1 + static_cast<std::int64_t>(i));
    if (insert.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
    if (!write_vectors) continue;

    sqlite3_reset(rowid_of->get());
    rowid_of->bind_text(1, id);
    int const rc = rowid_of->step();
    if (rc != SQLITE_ROW)
      return tl::make_unexpected(rc == SQLITE_DONE ? VectorDbError::database("Query returned no rows") : db_error(db));
    std::int64_t const rowid = sqlite3_column_int64(rowid_of->get(), 0);
    // A vector row left under this row id (by a collection written before vector rows were
    // deleted with their chunks) must not stay paired with the new chunk.
    if (clear_vector) {
      sqlite3_reset(clear_vector->get());
      clear_vector->bind_int64(1, rowid);
      (void)clear_vector->step();
    }
    if (insert_vector) {
      sqlite3_reset(insert_vector->get());
      insert_vector->bind_int64(1, rowid);
      insert_vector->bind_text(2, vector_json_text(chunks[i].embedding));
      (void)insert_vector->step();  // a refused vector leaves the chunk without a vector row
    }
  }

  ASSIGN_OR_RETURN(auto count, Statement::prepare(db, "SELECT COUNT(*) FROM chunks WHERE file_id = ?1"));
  count.bind_text(1, file_id);
  if (count.step() != SQLITE_ROW) return tl::make_unexpected(db_error(db));
  std::int64_t const chunk_count = sqlite3_column_int64(count.get(), 0);
  ASSIGN_OR_RETURN(auto update, Statement::prepare(db, "UPDATE files SET chunk_count = ?1 WHERE id = ?2"));
  update.bind_int64(1, chunk_count);
  update.bind_text(2, file_id);
  if (update.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  return tx.commit();
}

tl::expected<std::vector<SearchResult>, VectorDbError> search_collection(
    VectorDbState const& state, std::string_view collection, std::span<float const> query_embedding,
    std::uint64_t limit, float threshold, std::optional<std::string_view> mode,
    std::optional<std::vector<std::string>> const& file_ids, std::optional<std::string_view> query_text) {
  fs::path const file = collection_db_path(state, collection);
  SearchConnections& connections = search_connections();
  ASSIGN_OR_RETURN(auto lease, connections.acquire(file));
  if (lease.vec_loaded && !dead_vector_rows().checked(file)) {
    // The index must not answer with rows of deleted chunks: they go before it is searched.
    {
      ForgetSearchConnections const changed(file);
      ASSIGN_OR_RETURN(auto writer, open_collection(file));
      if (vector_rows_writable(writer))
        RETURN_IF_ERROR(remove_dead_vector_rows(writer, file));
      else
        dead_vector_rows().set_checked(file, true);  // no vector table: no vector rows
    }
    ASSIGN_OR_RETURN(lease, connections.acquire(file));
  }
  auto hits =
      search_chunks(lease.connection, query_embedding, limit, threshold, mode, lease.vec_loaded, file_ids, query_text);
  connections.release(std::move(lease));
  return hits;
}

namespace {

// Commits a delete. One that could not take its vector rows (the table exists, the extension
// cannot load) leaves the file unchecked, so that the first command able to change vector rows
// removes them; one that could also removes what earlier deletes left.
tl::expected<void, VectorDbError> finish_delete(Connection& connection, Transaction tx, fs::path const& file,
                                                bool vectors) {
  if (vectors) RETURN_IF_ERROR(remove_dead_vector_rows(connection, file));
  bool const left_vector_rows = !vectors && has_vector_table(connection.get());
  RETURN_IF_ERROR(tx.commit());
  if (left_vector_rows) dead_vector_rows().set_checked(file, false);
  return {};
}

}  // namespace

tl::expected<void, VectorDbError> delete_chunks(VectorDbState const& state, std::string_view collection,
                                                std::vector<std::string> const& ids) {
  fs::path const file = collection_db_path(state, collection);
  ForgetSearchConnections const changed(file);
  ASSIGN_OR_RETURN(auto connection, open_collection(file));
  bool const vectors = vector_rows_writable(connection);
  sqlite3* db = connection.get();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto remove, Statement::prepare(db, "DELETE FROM chunks WHERE id = ?1"));
  for (std::string const& id : ids) {
    if (vectors) {
      ASSIGN_OR_RETURN(auto rowids, chunk_rowids(db, "SELECT rowid FROM chunks WHERE id = ?1", id));
      RETURN_IF_ERROR(delete_vector_rows(db, rowids));
    }
    sqlite3_reset(remove.get());
    remove.bind_text(1, id);
    if (remove.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  }
  return finish_delete(connection, std::move(tx), file, vectors);
}

tl::expected<void, VectorDbError> delete_file(VectorDbState const& state, std::string_view collection,
                                              std::string_view file_id) {
  fs::path const file = collection_db_path(state, collection);
  ForgetSearchConnections const changed(file);
  ASSIGN_OR_RETURN(auto connection, open_collection(file));
  bool const vectors = vector_rows_writable(connection);
  sqlite3* db = connection.get();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  if (vectors) {
    ASSIGN_OR_RETURN(auto rowids, chunk_rowids(db, "SELECT rowid FROM chunks WHERE file_id = ?1", file_id));
    RETURN_IF_ERROR(delete_vector_rows(db, rowids));
  }
  for (std::string_view sql : {"DELETE FROM chunks WHERE file_id = ?1", "DELETE FROM files WHERE id = ?1"}) {
    ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
    stmt.bind_text(1, file_id);
    if (stmt.step() != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  }
  return finish_delete(connection, std::move(tx), file, vectors);
}

void delete_collection(VectorDbState const& state, std::string_view collection) {
  fs::path const file = collection_db_path(state, collection);
  ForgetSearchConnections const changed(file);
  dead_vector_rows().set_checked(file, false);  // a collection made anew under the name is checked afresh
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  fs::remove(file, ec);
  // A journal left beside a removed database would be replayed into the next database of the
  // same name.
  for (char const* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = file;
    side += suffix;
    fs::remove(side, ec);
  }
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  std::vector<std::string> out;
  if (chunk_size == 0) return out;
  // Byte offset of every character, plus the end.
  std::vector<std::size_t> offsets;
  for (std::size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    (void)utils::decode_utf8(text, pos);
  }
  std::uint64_t const n = offsets.size();
  offsets.push_back(text.size());
  std::uint64_t const step = chunk_overlap < chunk_size ? chunk_size - chunk_overlap : 1;
  std::uint64_t start = 0;
  while (start < n) {
    std::uint64_t const end = chunk_size >= n - start ? n : start + chunk_size;
    out.emplace_back(text.substr(offsets[start], offsets[end] - offsets[start]));
    if (end >= n) break;
    start += step;
  }
  return out;
}

tl::expected<Status, VectorDbError> get_status(VectorDbState const& state) {
  print_line("[VectorDB] Checking ANN availability...");
  ASSIGN_OR_RETURN(auto connection, open_collection(collection_db_path(state, "__status__")));
  sqlite3* db = connection.get();
  bool available = false;
  if (probe_vec0(db)) {
    print_line("[VectorDB] ✓ sqlite-vec already loaded");
    available = true;
  } else {
    enable_extension_loading(db);
    std::vector<std::string> const paths = sqlite_vec_candidate_paths();
    print_line(fmt::format("[VectorDB] Trying {} bundled paths...", paths.size()));
    for (std::string const& path : paths) {
      print_line(fmt::format("[VectorDB]   Trying: {}", path));
      if (try_load_sqlite_vec(db, path)) {
        print_line(fmt::format("[VectorDB] ✓ sqlite-vec loaded from: {}", path));
        available = true;
        break;
      }
    }
    if (!available) print_line("[VectorDB] ✗ Failed to load sqlite-vec from all paths");
  }
  print_line(fmt::format("[VectorDB] ANN status: {}", available ? "AVAILABLE ✓" : "NOT AVAILABLE ✗"));
  return Status{available};
}

tl::expected<std::vector<AttachmentFileInfo>, VectorDbError> list_attachments(VectorDbState const& state,
                                                                              std::string_view collection,
                                                                              std::optional<std::uint64_t> limit) {
  ASSIGN_OR_RETURN(auto connection, open_collection(collection_db_path(state, collection)));
  return list_collection_files(connection, limit);
}

tl::expected<std::vector<SearchResult>, VectorDbError> get_chunks(VectorDbState const& state,
                                                                  std::string_view collection, std::string_view file_id,
                                                                  std::int64_t start_order, std::int64_t end_order) {
  ASSIGN_OR_RETURN(auto connection, open_collection(collection_db_path(state, collection)));
  return get_file_chunks(connection, file_id, start_order, end_order);
}

// ---------------------------------------------------------------------------------------------
// Argument records

namespace {

template <class J>
tl::expected<std::optional<std::string>, std::string> optional_string(J const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(it->template get<std::string>());
}

template <class J>
tl::expected<FileInput, std::string> read_file_input(J const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("invalid type: expected a file record object"));
  auto path = value.find("path");
  if (path == value.end()) return tl::make_unexpected(std::string("missing field `path`"));
  if (!path->is_string()) return tl::make_unexpected(std::string("invalid type for `path`: expected a string"));
  FileInput out;
  out.path = path->template get<std::string>();
  ASSIGN_OR_RETURN(auto name, optional_string(value, "name"));
  out.name = std::move(name);
  ASSIGN_OR_RETURN(auto type, optional_string(value, "type"));
  out.type = std::move(type);
  if (auto size = value.find("size"); size != value.end() && !size->is_null()) {
    if (size->is_number_integer() && !(size->is_number_unsigned() && size->template get<std::uint64_t>() > INT64_MAX))
      out.size = size->template get<std::int64_t>();
    else
      return tl::make_unexpected(std::string("invalid type for `size`: expected a 64-bit signed integer"));
  }
  return out;
}

template <class J>
tl::expected<MinimalChunkInput, std::string> read_chunk_input(J const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("invalid type: expected a chunk object"));
  auto text = value.find("text");
  if (text == value.end()) return tl::make_unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return tl::make_unexpected(std::string("invalid type for `text`: expected a string"));
  auto embedding = value.find("embedding");
  if (embedding == value.end()) return tl::make_unexpected(std::string("missing field `embedding`"));
  if (!embedding->is_array())
    return tl::make_unexpected(std::string("invalid type for `embedding`: expected a sequence"));
  MinimalChunkInput out;
  out.text = text->template get<std::string>();
  out.embedding.reserve(embedding->size());
  for (auto const& v : *embedding) {
    if (!v.is_number()) return tl::make_unexpected(std::string("invalid type in `embedding`: expected a number"));
    out.embedding.push_back(static_cast<float>(v.template get<double>()));
  }
  return out;
}

}  // namespace

tl::expected<FileInput, std::string> file_input_from_json(nlohmann::json const& value) {
  return read_file_input(value);
}
tl::expected<FileInput, std::string> file_input_from_json(nlohmann::ordered_json const& value) {
  return read_file_input(value);
}
tl::expected<MinimalChunkInput, std::string> chunk_input_from_json(nlohmann::json const& value) {
  return read_chunk_input(value);
}
tl::expected<MinimalChunkInput, std::string> chunk_input_from_json(nlohmann::ordered_json const& value) {
  return read_chunk_input(value);
}

}  // namespace qc::vector_db

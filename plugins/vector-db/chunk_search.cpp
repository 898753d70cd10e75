/*
 * Answers a similarity search over the chunks of one collection. search_chunks hands the query
 * either to ann_search, which lets the chunks_vec virtual table find the neighbours, or to
 * linear_search, which reads the chunk rows itself. The scan gathers rows into batches, gets their
 * cosines in one go, adds a bonus for query tokens found in the text and keeps the best hits in a
 * bounded heap. The score is a distance on the first path and a cosine plus bonus on the second.
 * One tokenizer splits both query and texts, so tokens can be compared as strings.
 */
#include "plugins/vector-db/vector_db.h"

#include "plugins/vector-db/cosine_kernel.h"
#include "plugins/vector-db/sqlite_internal.h"
#include "utils/expected.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qc::vector_db {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Tokens

namespace {

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto const type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

// The full lower-case mapping of one character, without context (a lone capital sigma gives
// small sigma; U+0130 gives "i" and a combining dot).
void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t const len = u_strToLower(lowered, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || len > 8) {
    utils::append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT(lowered, i, len, cp);
    utils::append_utf8(out, static_cast<char32_t>(cp));
  }
}

// Calls `emit(token)` for each token of the text, in order.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  // One buffer serves all tokens: emit gets a reference to it and it is cleared right after, so a
  // callback must copy what it wants to keep. A token is a run of letters or a run of numeric
  // characters, and "Gpt4 v1.25" gives "gpt", "4", "v" and "1.25".
  std::string token;
  bool numeric_flag = false;
  auto end_token = [&] {
    if (!token.empty()) {
      emit(token);
      token.clear();
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t const c = utils::decode_utf8(text, pos);
    if (is_alphanumeric(c)) {
      bool const d = is_numeric(c);
      if (!token.empty() && d != numeric_flag) end_token();
      append_lowercase(token, c);
      numeric_flag = d;
    } else if ((c == '.' || c == ':') && numeric_flag) {
      // numeric_flag outlives the token it was set for, so the token can be empty here. In "1..2"
      // the first dot ends "1", the second lands here and is skipped, and "2" starts a new token.
      if (token.empty()) continue;
      bool next_numeric = false;
      if (pos < text.size()) {
        // The peek works on a copy of the position, so the next character is still read by the
        // main loop. A dot or colon joins only when a numeric character follows: "10:30" stays
        // whole, while "3." gives "3".
        std::size_t peek = pos;
        next_numeric = is_numeric(utils::decode_utf8(text, peek));
      }
      if (next_numeric)
        token += static_cast<char>(c);
      else
        end_token();
    } else {
      end_token();
    }
  }
  end_token();
}

}  // namespace

std::vector<std::string> tokenize_query_text(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string const& token) { out.push_back(token); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Ordering

namespace {

// A merge sort that moves an element of the right run ahead only when it is strictly better,
// so that equal scores and NaN keep their order without the comparator having to be a strict
// weak ordering.
void merge_sort(std::vector<SearchResult>& items, std::vector<SearchResult>& scratch, std::size_t lo, std::size_t hi) {
  if (hi - lo < 2) return;
  std::size_t const mid = lo + (hi - lo) / 2;
  merge_sort(items, scratch, lo, mid);
  merge_sort(items, scratch, mid, hi);
  // A missing score is read as NaN, and a comparison with NaN is false, so the left element goes
  // first. The list 0.3, none, 0.9 therefore comes back unchanged.
  auto score = [](SearchResult const& r) { return r.score.value_or(std::nanf("")); };
  std::size_t i = lo;
  std::size_t j = mid;
  std::size_t k = lo;
  while (i < mid && j < hi) {
    if (score(items[j]) > score(items[i]))
      scratch[k++] = std::move(items[j++]);
    else
      scratch[k++] = std::move(items[i++]);
  }
  while (i < mid) scratch[k++] = std::move(items[i++]);
  while (j < hi) scratch[k++] = std::move(items[j++]);
  for (std::size_t m = lo; m < hi; ++m) items[m] = std::move(scratch[m]);
}

}  // namespace

void sort_search_results_by_score(std::vector<SearchResult>& results) {
  std::vector<SearchResult> scratch(results.size());
  merge_sort(results, scratch, 0, results.size());
}

// ---------------------------------------------------------------------------------------------
// Search

namespace {

// Builds numbered placeholders only, and the caller binds the ids afterwards: a count of 2 from
// number 3 gives " (?3,?4)". A count of 0 gives " ()", which SQLite accepts as a list that matches
// nothing, so an empty id list finds no rows while an absent one sets no filter.
std::string in_list(std::size_t count, int first_number) {
  std::string out = " (";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += fmt::format("?{}", first_number + static_cast<int>(i));
  }
  out += ')';
  return out;
}

tl::expected<std::vector<SearchResult>, VectorDbError> ann_search(
    sqlite3* db, std::span<float const> query, std::uint64_t limit,
    std::optional<std::vector<std::string>> const& file_ids) {
  std::string sql =
      "SELECT c.id, c.text, c.file_id, c.chunk_file_order, v.distance\n"
      "FROM chunks_vec v\n"
      "JOIN chunks c ON c.rowid = v.rowid\n"
      "WHERE v.embedding MATCH ?1 AND k = ?2";
  if (file_ids) sql += "\n  AND c.file_id IN" + in_list(file_ids->size(), 3);
  sql += "\nORDER BY v.distance";
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) {
    print_line("[VectorDB] ✗ Failed to prepare ANN query: " + stmt.error().text);
    return tl::make_unexpected(stmt.error());
  }
  stmt->bind_text(1, vector_json_text(query));
  // SQLite integers are signed, so a larger limit is cut to INT64_MAX instead of turning negative.
  stmt->bind_int64(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  if (file_ids)
    for (std::size_t i = 0; i < file_ids->size(); ++i) stmt->bind_text(3 + static_cast<int>(i), (*file_ids)[i]);

  std::vector<SearchResult> out;
  int rc = 0;
  while ((rc = stmt->step()) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt->get();
    ASSIGN_OR_RETURN(auto id, column_text(s, 0));
    ASSIGN_OR_RETURN(auto text, column_text(s, 1));
    ASSIGN_OR_RETURN(auto file_id, column_text(s, 2));
    ASSIGN_OR_RETURN(auto order, column_int64(s, 3));
    int const type = sqlite3_column_type(s, 4);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return tl::make_unexpected(column_type_error(s, 4));
    float const distance = static_cast<float>(sqlite3_column_double(s, 4));
    out.push_back({std::move(id), std::move(text), distance, std::move(file_id), order});
  }
  if (rc != SQLITE_DONE) {
    VectorDbError error = db_error(db);
    print_line("[VectorDB] ✗ Failed to execute ANN query: " + error.text);
    return tl::make_unexpected(std::move(error));
  }
  print_line(fmt::format("[VectorDB] ANN search returned {} results", out.size()));
  return out;
}

// A hit kept by the linear scan, ranked by score (best first) and then by the order in which the
// rows came. A NaN score ranks below every number.
struct Ranked {
  float score = 0;
  std::uint64_t seq = 0;
  SearchResult result;
};

bool ranks_before(Ranked const& a, Ranked const& b) {
  // NaN is settled first, as comparing it with > would break the strict weak ordering that
  // std::sort and the heap functions require.
  bool const a_nan = std::isnan(a.score);
  bool const b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.seq < b.seq;
}

// Keeps the best `limit` hits seen so far; the worst kept one sits at the front of the heap.
class TopHits {
 public:
  explicit TopHits(std::uint64_t limit) : m_limit(limit) {}

  // True when a hit of this score and sequence number would be kept.
  [[nodiscard]] bool would_keep(float score, std::uint64_t seq) const {
    // With a limit of 0 the heap stays empty, so this must return before front() is read.
    if (m_limit == 0) return false;
    if (m_heap.size() < m_limit) return true;
    Ranked probe{score, seq, {}};
    return ranks_before(probe, m_heap.front());
  }

  // Ask would_keep first: a full heap gives up its worst hit without comparing it. With a limit of
  // 2 and scores 0.9 and 0.4 kept, adding 0.7 brings 0.4 to the back, overwrites it and leaves 0.7
  // at the front.
  void add(Ranked hit) {
    if (m_heap.size() >= m_limit) {
      std::pop_heap(m_heap.begin(), m_heap.end(), ranks_before);
      m_heap.back() = std::move(hit);
    } else {
      m_heap.push_back(std::move(hit));
    }
    // The heap functions put the element that sorts last at the front, and under ranks_before that
    // is the worst hit.
    std::push_heap(m_heap.begin(), m_heap.end(), ranks_before);
  }

  [[nodiscard]] std::vector<SearchResult> take_sorted() {
    std::sort(m_heap.begin(), m_heap.end(), ranks_before);
    std::vector<SearchResult> out;
    out.reserve(m_heap.size());
    for (Ranked& hit : m_heap) out.push_back(std::move(hit.result));
    return out;
  }

 private:
  std::uint64_t m_limit;
  std::vector<Ranked> m_heap;
};

// One row waiting in the batch for its cosine.
struct PendingRow {
  // These are copies because SQLite's column pointers hold only until the next step, while a row
  // waits here until its batch is flushed.
  std::string id;
  std::string text;
  std::string file_id;
  std::int64_t order = 0;
  float ratio = 0;
};

tl::expected<std::vector<SearchResult>, VectorDbError> linear_search(
    sqlite3* db, std::span<float const> query, std::uint64_t limit, float threshold,
    std::optional<std::vector<std::string>> const& file_ids, std::optional<std::string_view> query_text) {
  // Distinct tokens only, so a word repeated in the query doesn't weigh more in the ratio.
  std::vector<std::string> query_tokens;
  if (query_text) {
    for_each_token(*query_text, [&](std::string const& token) {
      if (std::find(query_tokens.begin(), query_tokens.end(), token) == query_tokens.end())
        query_tokens.push_back(token);
    });
  }

  std::string sql = "SELECT c.id, c.text, c.embedding, c.file_id, c.chunk_file_order FROM chunks c";
  if (file_ids) sql += " WHERE c.file_id IN" + in_list(file_ids->size(), 1);
  ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
  if (file_ids)
    for (std::size_t i = 0; i < file_ids->size(); ++i) stmt.bind_text(1 + static_cast<int>(i), (*file_ids)[i]);

  std::size_t const n = query.size();
  CosineBatch batch(query);
  // Slot r belongs to the r-th vector in the batch; the two must be filled and emptied together.
  std::vector<PendingRow> pending(CosineBatch::kRows);
  std::vector<bool> found(query_tokens.size());
  TopHits top(limit);
  std::uint64_t seq = 0;

  auto flush = [&]() -> tl::expected<void, VectorDbError> {
    std::size_t const rows = batch.size();
    float cosines[CosineBatch::kRows];
    batch.compute(cosines);
    for (std::size_t r = 0; r < rows; ++r) {
      PendingRow& row = pending[r];
      float const cosine = cosines[r];
      // A NaN cosine fails the threshold test and passes only by the ratio.
      if (!(row.ratio >= 0.5f || cosine >= threshold)) {
        // Rejected rows are counted too, so seq stays the row's place in the scan.
        ++seq;
        continue;
      }
      // A cosine of 0.6 with half of the query tokens found gives 0.6 + 0.2 * 0.5 = 0.7. The
      // threshold was compared with the bare cosine, not with this sum.
      float const score = cosine + 0.2f * row.ratio;
      if (top.would_keep(score, seq)) {
        // Texts are checked once a row can be answered, so the scan itself stays one pass.
        if (!utils::is_valid_utf8(row.id)) return tl::make_unexpected(invalid_utf8_error(0));
        if (!utils::is_valid_utf8(row.text)) return tl::make_unexpected(invalid_utf8_error(1));
        if (!utils::is_valid_utf8(row.file_id)) return tl::make_unexpected(invalid_utf8_error(3));
        top.add({score, seq, {std::move(row.id), std::move(row.text), score, std::move(row.file_id), row.order}});
      }
      ++seq;
    }
    batch.clear();
    return tl::expected<void, VectorDbError>{};
  };

  int rc = 0;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    // Types are tested before a value is read, because SQLite would otherwise convert silently and
    // the type is undefined after a conversion.
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return tl::make_unexpected(column_type_error(s, 0));
    if (sqlite3_column_type(s, 1) != SQLITE_TEXT) return tl::make_unexpected(column_type_error(s, 1));
    if (sqlite3_column_type(s, 2) != SQLITE_BLOB) return tl::make_unexpected(column_type_error(s, 2));
    if (sqlite3_column_type(s, 3) != SQLITE_TEXT) return tl::make_unexpected(column_type_error(s, 3));
    if (sqlite3_column_type(s, 4) != SQLITE_INTEGER) return tl::make_unexpected(column_type_error(s, 4));

    auto const* blob = static_cast<unsigned char const*>(sqlite3_column_blob(s, 2));
    std::size_t const blob_bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
    // Each dimension takes four bytes, so 3072 bytes match a query of 768 floats. One row of
    // another size fails the whole search.
    if (blob_bytes / 4 != n) return tl::make_unexpected(VectorDbError::invalid_input("Vector dimensions don't match"));

    PendingRow& row = pending[batch.size()];
    auto text_of = [&](int index, std::string& into) {
      auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(s, index));
      into.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
    };
    text_of(0, row.id);
    text_of(1, row.text);
    text_of(3, row.file_id);
    row.order = sqlite3_column_int64(s, 4);
    row.ratio = 0;
    if (!query_tokens.empty()) {
      std::fill(found.begin(), found.end(), false);
      std::size_t found_count = 0;
      for_each_token(row.text, [&](std::string const& token) {
        for (std::size_t q = 0; q < query_tokens.size(); ++q) {
          // A query token counts once however often the text has it. For the query "red fox 42"
          // and the text "the fox saw a fox" the count is 1 and the ratio 1/3, so that row still
          // needs its cosine to reach the threshold.
          if (!found[q] && query_tokens[q] == token) {
            found[q] = true;
            ++found_count;
          }
        }
      });
      row.ratio = static_cast<float>(found_count) / static_cast<float>(query_tokens.size());
    }
    batch.add(blob);
    if (batch.size() == CosineBatch::kRows) RETURN_IF_ERROR(flush());
  }
  if (rc != SQLITE_DONE) return tl::make_unexpected(db_error(db));
  // Rows left in a partly filled batch would be lost without this.
  if (batch.size() > 0) RETURN_IF_ERROR(flush());

  std::vector<SearchResult> out = top.take_sorted();
  print_line(fmt::format("[VectorDB] Linear search returned {} results", out.size()));
  return out;
}

}  // namespace

tl::expected<std::vector<SearchResult>, VectorDbError> search_chunks(
    Connection& connection, std::span<float const> query_embedding, std::uint64_t limit, float threshold,
    std::optional<std::string_view> mode, bool sqlite_vec_loaded,
    std::optional<std::vector<std::string>> const& file_ids, std::optional<std::string_view> query_text) {
  sqlite3* db = connection.get();
  bool const vector_table = sqlite_vec_loaded && has_vector_table(db);
  // A mode other than "linear", or none, takes the vector table when it is there. Both the table
  // and the extension are needed, since the table can be on file while this connection lacks the
  // module to read it.
  bool const use_ann = vector_table && !(mode && *mode == "linear");
  // The threshold and the query text play no part on this path.
  if (use_ann) return ann_search(db, query_embedding, limit, file_ids);
  return linear_search(db, query_embedding, limit, threshold, file_ids, query_text);
}

}  // namespace qc::vector_db

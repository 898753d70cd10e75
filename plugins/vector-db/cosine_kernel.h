#pragma once

// Cosine similarity of a batch of stored embeddings against one query, with the exact 32-bit
// arithmetic of the plain loop: for every row the sums dot = Σ q[i]·e[i] and se = Σ e[i]² are
// taken in index order, a product rounded before it is added. Speed comes from computing up to
// 16 rows side by side (one row per vector lane), never from reordering a row's sum, so every
// score is bit-for-bit what the plain loop gives.

#include <bit>
#include <cstddef>
#include <span>
#include <vector>

namespace qc::vector_db::internal {

static_assert(std::endian::native == std::endian::little, "embedding blobs are little-endian floats");

class CosineBatch {
 public:
  static constexpr std::size_t kRows = 16;

  explicit CosineBatch(std::span<float const> query);

  [[nodiscard]] std::size_t size() const { return m_rows; }
  // Copies one embedding of exactly query-length floats (little-endian bytes) into the batch.
  void add(unsigned char const* blob);
  void clear() { m_rows = 0; }
  // The cosine of each row added since the last clear, in the order added: dot / (√sq · √se),
  // or 0 when the length is 0 or either sum of squares is 0.
  void compute(float* cosines) const;

 private:
  std::vector<float> m_query;
  float m_sq = 0;            // Σ q[i]², in index order
  std::vector<float> m_buf;  // kRows rows of m_query.size() floats
  std::size_t m_rows = 0;
};

// The plain loop for one row, the reference the batch must match.
[[nodiscard]] float cosine_reference(std::span<float const> query, std::span<float const> row);

}  // namespace qc::vector_db::internal

#include "plugins/vector-db/cosine_kernel.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace qc::vector_db::internal {

namespace {

float finish(float dot, float sq, float se, std::size_t n) {
  if (n == 0 || sq == 0.0f || se == 0.0f) return 0.0f;
  return dot / (std::sqrt(sq) * std::sqrt(se));
}

// Sums of `count` rows (row r at rows + r * n), lane by lane, without vector instructions.
void sums_scalar(float const* q, float const* rows, std::size_t n, std::size_t count, float* dot, float* se) {
  for (std::size_t r = 0; r < count; ++r) {
    float const* e = rows + r * n;
    float d = 0.0f;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      d += q[i] * e[i];
      s += e[i] * e[i];
    }
    dot[r] = d;
    se[r] = s;
  }
}

// Element j of rows 0..7 into c[j], for j in 0..7, from eight rows of eight floats.
__attribute__((target("avx2"))) inline void transpose8(__m256 const r[8], __m256 c[8]) {
  __m256 const t0 = _mm256_unpacklo_ps(r[0], r[1]);
  __m256 const t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 const t2 = _mm256_unpacklo_ps(r[2], r[3]);
  __m256 const t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 const t4 = _mm256_unpacklo_ps(r[4], r[5]);
  __m256 const t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 const t6 = _mm256_unpacklo_ps(r[6], r[7]);
  __m256 const t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 const u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 const u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 const u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 const u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 const u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 const u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 const u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 const u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  c[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  c[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  c[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  c[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  c[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  c[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  c[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  c[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Sums of two groups of eight rows (16 rows at rows + r * n), one row per lane. Two groups run
// side by side so that the adds of one hide the latency of the other. Multiplies and adds stay
// separate instructions: a fused multiply-add would round differently from the plain loop.
__attribute__((target("avx2"))) void sums_avx2(float const* q, float const* rows, std::size_t n, float* dot,
                                               float* se) {
  __m256 dot_a = _mm256_setzero_ps();
  __m256 dot_b = _mm256_setzero_ps();
  __m256 se_a = _mm256_setzero_ps();
  __m256 se_b = _mm256_setzero_ps();
  float const* ga = rows;
  float const* gb = rows + 8 * n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 ra[8];
    __m256 rb[8];
    for (int k = 0; k < 8; ++k) {
      ra[k] = _mm256_loadu_ps(ga + k * n + i);
      rb[k] = _mm256_loadu_ps(gb + k * n + i);
    }
    __m256 ca[8];
    __m256 cb[8];
    transpose8(ra, ca);
    transpose8(rb, cb);
    for (int j = 0; j < 8; ++j) {
      __m256 const qj = _mm256_set1_ps(q[i + j]);
      dot_a = _mm256_add_ps(dot_a, _mm256_mul_ps(qj, ca[j]));
      dot_b = _mm256_add_ps(dot_b, _mm256_mul_ps(qj, cb[j]));
      se_a = _mm256_add_ps(se_a, _mm256_mul_ps(ca[j], ca[j]));
      se_b = _mm256_add_ps(se_b, _mm256_mul_ps(cb[j], cb[j]));
    }
  }
  for (; i < n; ++i) {
    __m256 const qi = _mm256_set1_ps(q[i]);
    __m256 const ca = _mm256_setr_ps(ga[i], ga[n + i], ga[2 * n + i], ga[3 * n + i], ga[4 * n + i], ga[5 * n + i],
                                     ga[6 * n + i], ga[7 * n + i]);
    __m256 const cb = _mm256_setr_ps(gb[i], gb[n + i], gb[2 * n + i], gb[3 * n + i], gb[4 * n + i], gb[5 * n + i],
                                     gb[6 * n + i], gb[7 * n + i]);
    dot_a = _mm256_add_ps(dot_a, _mm256_mul_ps(qi, ca));
    dot_b = _mm256_add_ps(dot_b, _mm256_mul_ps(qi, cb));
    se_a = _mm256_add_ps(se_a, _mm256_mul_ps(ca, ca));
    se_b = _mm256_add_ps(se_b, _mm256_mul_ps(cb, cb));
  }
  _mm256_storeu_ps(dot, dot_a);
  _mm256_storeu_ps(dot + 8, dot_b);
  _mm256_storeu_ps(se, se_a);
  _mm256_storeu_ps(se + 8, se_b);
}

bool have_avx2() {
  static bool const avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

static_assert(CosineBatch::kRows == 16, "sums_avx2 handles two groups of eight rows");

CosineBatch::CosineBatch(std::span<float const> query)
    : m_query(query.begin(), query.end()), m_buf(kRows * query.size(), 0.0f) {
  for (float v : m_query) m_sq += v * v;
}

void CosineBatch::add(unsigned char const* blob) {
  std::size_t const n = m_query.size();
  if (n) std::memcpy(m_buf.data() + m_rows * n, blob, n * sizeof(float));
  ++m_rows;
}

void CosineBatch::compute(float* cosines) const {
  std::size_t const n = m_query.size();
  float dot[kRows];
  float se[kRows];
  // A partly filled batch is computed whole (the unused rows hold earlier data or zeros) and only
  // the filled rows are answered.
  if (n > 0 && have_avx2() && m_rows > 4)
    sums_avx2(m_query.data(), m_buf.data(), n, dot, se);
  else
    sums_scalar(m_query.data(), m_buf.data(), n, m_rows, dot, se);
  for (std::size_t r = 0; r < m_rows; ++r) cosines[r] = finish(dot[r], m_sq, se[r], n);
}

float cosine_reference(std::span<float const> query, std::span<float const> row) {
  float dot = 0.0f;
  float sq = 0.0f;
  float se = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    dot += query[i] * row[i];
    sq += query[i] * query[i];
    se += row[i] * row[i];
  }
  return finish(dot, sq, se, query.size());
}

}  // namespace qc::vector_db::internal

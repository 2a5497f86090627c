// Built with floating-point contraction (src/CMakeLists.txt): the accumulations below are fused
// multiply-adds on processors that have them.
#include "mx/packed_product.h"

#include <algorithm>
#include <cstring>

#if defined(__GNUC__) && !defined(__clang__)
// The 64-byte vector helpers below are always inlined, so no call passes them by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace mx::detail {

namespace {

// Sixteen lanes: one AVX-512 register, two AVX2 registers or four SSE registers.
using Floats = float __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;
constexpr int64_t kVectors = kPanelColumns / kLanes;

[[gnu::always_inline]] inline Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }

// Rows [0, R) of C over the `columns` (at most 64) columns of one panel.
template <int R>
[[gnu::always_inline]] inline void panelRows(int64_t k, const float* a, int64_t lda, const float* panel, float* c,
                                             int64_t ldc, int64_t columns) {
  Floats acc[R][kVectors];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < kVectors; ++v) acc[r][v] = Floats{};
  for (int64_t p = 0; p < k; ++p) {
    const float* b = panel + p * kPanelColumns;
    Floats bv[kVectors];
    for (int v = 0; v < kVectors; ++v) bv[v] = load(b + v * kLanes);
    for (int r = 0; r < R; ++r) {
      const float s = a[r * lda + p];
      for (int v = 0; v < kVectors; ++v) acc[r][v] += s * bv[v];
    }
  }
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    if (columns == kPanelColumns) {
      for (int v = 0; v < kVectors; ++v) store(row + v * kLanes, acc[r][v]);
    } else {
      float buffer[kPanelColumns];
      for (int v = 0; v < kVectors; ++v) store(buffer + v * kLanes, acc[r][v]);
      std::copy(buffer, buffer + columns, row);
    }
  }
}

// The whole product in blocks of at most MaxRows rows: as many as the registers hold.
template <int MaxRows>
[[gnu::always_inline]] inline void productRows(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                                               const float* packed, float* c, int64_t ldc) {
  for (int64_t j0 = 0; j0 < n; j0 += kPanelColumns) {
    const float* panel = packed + (j0 / kPanelColumns) * k * kPanelColumns;
    const int64_t columns = std::min(kPanelColumns, n - j0);
    int64_t i = 0;
    for (; i + MaxRows <= m; i += MaxRows) panelRows<MaxRows>(k, a + i * lda, lda, panel, c + i * ldc + j0, ldc, columns);
    const float* ai = a + i * lda;
    float* ci = c + i * ldc + j0;
    switch (m - i) {
      case 5: if constexpr (MaxRows > 5) panelRows<5>(k, ai, lda, panel, ci, ldc, columns); break;
      case 4: if constexpr (MaxRows > 4) panelRows<4>(k, ai, lda, panel, ci, ldc, columns); break;
      case 3: if constexpr (MaxRows > 3) panelRows<3>(k, ai, lda, panel, ci, ldc, columns); break;
      case 2: if constexpr (MaxRows > 2) panelRows<2>(k, ai, lda, panel, ci, ldc, columns); break;
      case 1: if constexpr (MaxRows > 1) panelRows<1>(k, ai, lda, panel, ci, ldc, columns); break;
      default: break;
    }
  }
}

// 6 rows x 4 vectors of accumulators fill 24 of the 32 AVX-512 registers; with AVX2 a vector of
// sixteen lanes takes two of the sixteen registers, so one row is all that fits.
__attribute__((target("arch=x86-64-v4"))) void productWide(int64_t m, int64_t n, int64_t k, const float* a,
                                                           int64_t lda, const float* packed, float* c, int64_t ldc) {
  productRows<6>(m, n, k, a, lda, packed, c, ldc);
}

__attribute__((target("arch=x86-64-v3"))) void productAvx2(int64_t m, int64_t n, int64_t k, const float* a,
                                                           int64_t lda, const float* packed, float* c, int64_t ldc) {
  productRows<1>(m, n, k, a, lda, packed, c, ldc);
}

void productPlain(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* packed, float* c,
                  int64_t ldc) {
  productRows<1>(m, n, k, a, lda, packed, c, ldc);
}

using Product = void (*)(int64_t, int64_t, int64_t, const float*, int64_t, const float*, float*, int64_t);

Product chosenProduct() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return productWide;
  if (__builtin_cpu_supports("x86-64-v3")) return productAvx2;
  return productPlain;
}

}  // namespace

int64_t packed_size(int64_t k, int64_t n) { return (n + kPanelColumns - 1) / kPanelColumns * k * kPanelColumns; }

void pack_columns(int64_t k, int64_t n, const float* b, int64_t ldb, bool transposed, float* packed) {
  for (int64_t j0 = 0; j0 < n; j0 += kPanelColumns) {
    float* panel = packed + (j0 / kPanelColumns) * k * kPanelColumns;
    const int64_t columns = std::min(kPanelColumns, n - j0);
    for (int64_t p = 0; p < k; ++p) {
      float* row = panel + p * kPanelColumns;
      for (int64_t j = 0; j < columns; ++j) row[j] = transposed ? b[(j0 + j) * ldb + p] : b[p * ldb + j0 + j];
      std::fill(row + columns, row + kPanelColumns, 0.0f);
    }
  }
}

void packed_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* packed, float* c,
                    int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  static const Product product = chosenProduct();
  product(m, n, k, a, lda, packed, c, ldc);
}

}  // namespace mx::detail

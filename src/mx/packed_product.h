// Products whose right operand serves many calls: a weight that a kernel packs once into panels
// of columns and then multiplies by many small left operands (the steps of a recurrence, which
// each multiply a few rows by the same weight). Packed, a panel is read in order, one cache line
// after the other, and stays in the core's cache from call to call.
#pragma once

#include <cstdint>

namespace mx::detail {

// Columns of one panel.
inline constexpr int64_t kPanelColumns = 64;

// Floats that pack_columns writes for a [k, n] operand: ceil(n / 64) panels of k x 64.
int64_t packed_size(int64_t k, int64_t n);

// Packs B [k, n] into panels of 64 columns, k rows each, the columns past n zero. Element (p, j)
// of B is at b[p * ldb + j], or at b[j * ldb + p] when `transposed`. Any thread.
void pack_columns(int64_t k, int64_t n, const float* b, int64_t ldb, bool transposed, float* packed);

// C [m, n] = A [m, k] · B for A row-major with row stride lda, B packed by pack_columns and C with
// row stride ldc (k = 0 gives zeros). Runs on the calling thread. Sums each element in the order
// of k, with fused multiply-adds where the processor has them.
void packed_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* packed, float* c,
                    int64_t ldc);

}  // namespace mx::detail

// Private to the array layer: the row loops that finish a dense layer's product tile by tile
// (fast::linear) and the softmax over an inner axis, built in the fused kernels' file with their
// vector clones.
#pragma once

#include <cstdint>

namespace mx::detail {

// c = residual + scale · act(c + bias) over one block of a [rows, N] product, in place. Null
// pointers skip their step; bias and scale hold N values, residual is row-major [rows, N].
struct DenseFinish {
  const float* bias = nullptr;
  const float* scale = nullptr;
  const float* residual = nullptr;
  int64_t n = 0;  // columns of the whole product (the row stride of residual)
  bool gelu = false;
};

// Rows [i0, i0 + rows) and columns [j0, j0 + columns) of the product, stored from c with row
// stride ldc. Any thread.
void finish_dense(const DenseFinish& f, int64_t i0, int64_t j0, int64_t rows, int64_t columns, float* c,
                  int64_t ldc);

// o[i] = a[i] · sigmoid(g[i]) for i < n: fast::glu's gate, for kernels that gate their own
// tiles. o may be a or g. Any thread.
void glu_row(const float* a, const float* g, int64_t n, float* o);

// y = softmax of x over the middle axis of row-major [outer, D, inner] float32 data (D >= 1):
// exp(x − max) / Σ exp(x − max) with the fast exp of fast_math.h. The inner axis is walked in
// blocks of columns, so every pass reads whole cache lines; the backend's own kernel for a
// softmax over any axis but the last read one element per line. Runs on the backend's threads.
void softmax_inner_axis(const float* x, float* y, int64_t outer, int64_t D, int64_t inner);

}  // namespace mx::detail

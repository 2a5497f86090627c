// Private to the array layer: the row loops that finish a dense layer's product tile by tile
// (fast::linear), built in the fused kernels' file with their vector clones.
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

}  // namespace mx::detail

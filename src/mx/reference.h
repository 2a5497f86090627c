// The backend's own plain routines for work that the array layer does on faster paths of its
// own. Benchmarks measure the fast paths against these, and tests check that both agree.
// Same argument conventions as the operations they stand beside (ops.h, fast.h).
#pragma once

#include <utility>

#include "mx/array.h"

namespace mx::reference {

// The backend's batched matrix product ([..., M, K] x [..., K, N], equal batch shapes).
array batched_matmul(const array& a, const array& b);
// One plain 2-d product of each batch element, in a loop.
array looped_matmul(const array& a, const array& b);
// softmax(q k^T * scale) v with all scores at once, from plain products.
array attention(const array& queries, const array& keys, const array& values, float scale);
// The backend's transposed convolution on channels-last arrays (weights as in ops.h).
array conv_transpose2d(const array& input, const array& weight, std::pair<int, int> stride,
                       std::pair<int, int> padding);
// The backend's convolution on channels-first arrays: input [N, C, H, W], weight [O, C, KH, KW].
array conv2d_channels_first(const array& input, const array& weight, std::pair<int, int> padding);

}  // namespace mx::reference

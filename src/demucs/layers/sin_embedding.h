// Fixed sinusoidal position embeddings of the cross transformer, computed in float32 with
// whole-array operations.
#pragma once

#include <cstdint>

#include "mx/array.h"

namespace demucs {

// 1-D embedding [1, length, dim]: with half = dim / 2, pos = l + shift and
// phase[l][k] = pos / maxPeriod^(k / (half − 1)), element [l][k] is cos(phase[l][k]) for k < half
// and sin(phase[l][k − half]) for k >= half.
// Throws LayerError when length < 0, dim is odd or below 4 (the exponent divides by half − 1),
// or maxPeriod is not finite and positive.
mx::array createSinEmbedding(int64_t length, int64_t dim, int64_t shift, float maxPeriod);

// 2-D embedding [1, dModel, height, width]: with half = dModel / 2 and
// div[k] = exp(2k · (−ln(maxPeriod) / half)), channel c < half holds sin (c even) or cos (c odd)
// of w · div[c / 2], the same on every row; channel c >= half holds sin or cos of
// h · div[(c − half) / 2], the same on every column.
// Throws LayerError when dModel is not a positive multiple of 4, height or width is negative,
// or maxPeriod is not finite and positive.
mx::array create2DSinEmbedding(int64_t dModel, int64_t height, int64_t width, float maxPeriod);

}  // namespace demucs

// Fused operations of the array framework.
#pragma once

#include <functional>
#include <optional>

#include "mx/array.h"

namespace mx::fast {

// softmax(q k^T * scale) v over [B, H, L, D] queries and [B, H, S, D] keys/values, no mask.
// Runs per head in query blocks so that extra memory stays at one block of scores.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values,
                                   float scale);

// Rotary position embedding over the last axis of x ([..., L, D]), rotating the first `dims`
// features. traditional = true pairs features (2i, 2i+1); false pairs (i, i + dims/2).
// Position of row l is (offset + l) * scale; frequency of pair i is base^(-2i/dims), or the
// given `freqs` (dims/2 values, used as inverse wavelengths in place of base).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<array>& freqs = std::nullopt);

// Layer norm over the last axis with population variance; weight and bias optional.
array layer_norm(const array& x, const std::optional<array>& weight,
                 const std::optional<array>& bias, float eps);
array rms_norm(const array& x, const std::optional<array>& weight, float eps);

// f(x) for an element-wise f built from array operations, computed a cache-sized block of
// elements at a time on the backend's threads: the chain's temporaries stay in cache and only the
// result is a full-size array. f must treat each element on its own and keep the shape of its
// argument; the result has f's element type and x's shape. f is called from several threads at
// once, so it must be safe to call that way.
array blockwise(const array& x, const std::function<array(const array&)>& f);

}  // namespace mx::fast

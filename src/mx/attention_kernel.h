// The float32 attention kernel behind fast::scaled_dot_product_attention: softmax(scale q k^T) v
// for every batch and head, computed in blocks of queries and keys on the backend's threads, so
// that no more than one block of scores per thread exists at any time.
#pragma once

#include <cstdint>

namespace mx::detail {

// One operand of the kernel, [batch, heads, rows, width] with unit stride along the width:
// element (b, h, i, j) is at data[b * batch + h * head + i * row + j]. `row` is at least the
// width (rows may be padded or interleaved with other heads' rows).
struct AttentionOperand {
  const float* data;
  int64_t batch, head, row;
};

struct AttentionOutput {
  float* data;
  int64_t batch, head, row;
};

// out[b, h] = softmax(scale * q[b, h] k[b, g]^T) v[b, g] with g = h / (H / Hk), for queries
// q [B, H, L, D], keys k [B, Hk, S, D], values v [B, Hk, S, Dv] and out [B, H, L, Dv]; needs
// H a multiple of Hk and L, S, D, Dv >= 1. The softmax subtracts each row's maximum, so large
// scores do not overflow; a NaN or infinite score makes its row NaN. out must not overlap the
// inputs. Runs on the backend's threads (on the calling thread inside a parallel region).
void attention(int64_t B, int64_t H, int64_t Hk, int64_t L, int64_t S, int64_t D, int64_t Dv, float scale,
               const AttentionOperand& q, const AttentionOperand& k, const AttentionOperand& v,
               const AttentionOutput& out);

// The kernel's weight function, 2^y for y <= 0 within 1.502 units in the last place: 0 below
// -126, NaN for NaN. For tests.
float attention_exp2(float y);

}  // namespace mx::detail

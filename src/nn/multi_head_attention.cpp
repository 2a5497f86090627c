/*
 * Computes attention with four Linear layers: attend() projects the inputs, splits them into
 * heads, attends and joins the heads again, and the two call operators differ only in whether the
 * output projection also applies a scale and a residual.
 */
#include "nn/multi_head_attention.h"

#include <cmath>
#include <string>

#include "mx/fast.h"
#include "mx/ops.h"

namespace nn {

namespace {
int checkedHeads(int dims, int numHeads) {
  // Testing numHeads before the remainder prevents a division by zero; dims 10 with 4 heads is
  // refused because 10 % 4 is 2.
  if (dims < 1 || numHeads < 1 || dims % numHeads != 0) {
    throw Error("MultiHeadAttention: dims " + std::to_string(dims) + " not divisible by numHeads " +
                std::to_string(numHeads));
  }
  return numHeads;
}
}  // namespace

MultiHeadAttention::MultiHeadAttention(int dims, int numHeads_, bool bias)
    : numHeads(checkedHeads(dims, numHeads_)),
      queryProj(std::make_shared<Linear>(dims, dims, bias)),
      keyProj(std::make_shared<Linear>(dims, dims, bias)),
      valueProj(std::make_shared<Linear>(dims, dims, bias)),
      outProj(std::make_shared<Linear>(dims, dims, bias)) {
  registerModule("query_proj", queryProj);
  registerModule("key_proj", keyProj);
  registerModule("value_proj", valueProj);
  registerModule("out_proj", outProj);
}

mx::array MultiHeadAttention::operator()(const mx::array& queries, const mx::array& keys,
                                         const mx::array& values) const {
  return (*outProj)(attend(queries, keys, values));
}

mx::array MultiHeadAttention::operator()(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                         const std::optional<mx::array>& scale, const std::optional<mx::array>& residual) const {
  return outProj->fused(attend(queries, keys, values), mx::fast::Activation::none, scale, residual);
}

mx::array MultiHeadAttention::attend(const mx::array& queries, const mx::array& keys, const mx::array& values) const {
  const mx::array q = (*queryProj)(queries);
  const mx::array k = (*keyProj)(keys);
  const mx::array v = (*valueProj)(values);
  const int64_t B = q.shape(0), L = q.shape(1), S = k.shape(1), D = q.shape(2);
  const int64_t h = numHeads;
  // With D = 8 and h = 2, [B, n, 8] becomes [B, n, 2, 4] and then [B, 2, n, 4], so each head has
  // its own block of positions.
  auto heads = [&](const mx::array& a, int64_t n) {
    return mx::transpose(mx::reshape(a, {B, n, h, D / h}), {0, 2, 1, 3});
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(D / h));
  const mx::array o = mx::fast::scaled_dot_product_attention(heads(q, L), heads(k, S), heads(v, S), scale);
  // The head axis has to move back behind the positions first; reshaping [B, h, L, D / h] directly
  // would mix values of different positions in one row.
  return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, D});
}

}  // namespace nn

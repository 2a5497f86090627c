// Multi-head attention with projections "query_proj", "key_proj", "value_proj" and
// "out_proj" (each a Linear dims -> dims).
#pragma once

#include <memory>
#include <optional>

#include "mx/array.h"
#include "nn/linear.h"
#include "nn/module.h"

namespace nn {

class MultiHeadAttention : public Module {
 public:
  // Throws nn::Error unless numHeads >= 1 divides dims.
  MultiHeadAttention(int dims, int numHeads, bool bias = true);

  // queries [B, L, dims], keys and values [B, S, dims] -> [B, L, dims]. Each head attends with
  // scale 1/sqrt(dims/numHeads) and a softmax over the keys; no mask.
  mx::array operator()(const mx::array& queries, const mx::array& keys, const mx::array& values) const;
  // residual + scale · operator()(queries, keys, values), the scale [dims] per channel and the
  // residual [B, L, dims] finished inside the output projection's tiles (Linear::fused).
  mx::array operator()(const mx::array& queries, const mx::array& keys, const mx::array& values,
                       const std::optional<mx::array>& scale, const std::optional<mx::array>& residual) const;
  std::string typeName() const override { return "MultiHeadAttention"; }

  int numHeads;
  std::shared_ptr<Linear> queryProj;  // key "query_proj"
  std::shared_ptr<Linear> keyProj;    // key "key_proj"
  std::shared_ptr<Linear> valueProj;  // key "value_proj"
  std::shared_ptr<Linear> outProj;    // key "out_proj"

 private:
  // The heads' attention before the output projection, [B, L, dims].
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values) const;
};

}  // namespace nn

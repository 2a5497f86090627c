// Multi-head attention with projections "query_proj", "key_proj", "value_proj" and
// "out_proj" (each a Linear dims -> dims).
#pragma once

#include <memory>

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
  std::string typeName() const override { return "MultiHeadAttention"; }

  int numHeads;
  std::shared_ptr<Linear> queryProj;  // key "query_proj"
  std::shared_ptr<Linear> keyProj;    // key "key_proj"
  std::shared_ptr<Linear> valueProj;  // key "value_proj"
  std::shared_ptr<Linear> outProj;    // key "out_proj"
};

}  // namespace nn

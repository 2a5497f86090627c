// Lookup table: integer indices -> rows of `weight`.
#pragma once

#include "mx/array.h"
#include "nn/module.h"

namespace nn {

class Embedding : public Module {
 public:
  // weight [count, dims] starts as zeros. Throws nn::Error for non-positive sizes.
  Embedding(int count, int dims);
  // indices (integer array of any shape) -> [indices..., dims]. An index outside
  // [0, count) is an mx::error.
  mx::array operator()(const mx::array& indices) const;
  std::string typeName() const override { return "Embedding"; }

  mx::array weight;  // key "weight"
};

}  // namespace nn

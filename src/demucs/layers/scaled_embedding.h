// An embedding table whose rows are multiplied by a fixed scale on lookup (the scale is not a
// parameter). Tensor name: "embedding.weight" [count, dims].
#pragma once

#include <cstdint>
#include <memory>

#include "mx/array.h"
#include "nn/embedding.h"
#include "nn/module.h"

namespace demucs {

class ScaledEmbedding : public nn::Module {
 public:
  // Throws LayerError unless count and dims are in 1 ... int max.
  ScaledEmbedding(int64_t count, int64_t dims, float scale);

  // Integer indices of any shape -> [indices..., dims]: the rows times scale. An index outside
  // [0, count) is an mx::error.
  mx::array operator()(const mx::array& indices) const;
  std::string typeName() const override { return "ScaledEmbedding"; }

  std::shared_ptr<nn::Embedding> embedding;  // key "embedding"
  float scale;
};

}  // namespace demucs

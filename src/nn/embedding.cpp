/*
 * Checks both sizes before allocating the zero table, registers it as the layer's parameter, and
 * looks up rows by taking along axis 0.
 */
#include "nn/embedding.h"

#include <string>

#include "mx/ops.h"

namespace nn {

namespace {
mx::array table(int count, int dims) {
  if (count < 1 || dims < 1) {
    throw Error("Embedding needs positive sizes, got " + std::to_string(count) + " x " + std::to_string(dims));
  }
  return mx::zeros({count, dims});
}
}  // namespace

Embedding::Embedding(int count, int dims) : weight(table(count, dims)) { registerParameter("weight", weight); }

mx::array Embedding::operator()(const mx::array& indices) const { return mx::take(weight, indices, 0); }

}  // namespace nn

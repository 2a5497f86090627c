/*
 * Looks up embedding rows and scales the result, leaving the stored weights unscaled.
 */
#include "demucs/layers/scaled_embedding.h"

#include <limits>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs {

namespace {
int checkedSize(int64_t v, const char* what) {
  // Tested while still 64-bit, because the cast could turn an oversized value into a plausible
  // int.
  if (v < 1 || v > std::numeric_limits<int>::max()) {
    throw LayerError(std::string("ScaledEmbedding: ") + what + " " + std::to_string(v) + " is not in 1 ... int max");
  }
  return static_cast<int>(v);
}
}  // namespace

ScaledEmbedding::ScaledEmbedding(int64_t count, int64_t dims, float scale_)
    : embedding(std::make_shared<nn::Embedding>(checkedSize(count, "count"), checkedSize(dims, "dims"))),
      scale(scale_) {
  registerModule("embedding", embedding);
}

mx::array ScaledEmbedding::operator()(const mx::array& indices) const {
  // Scaling happens on each call, so weights loaded into the table must not already include the
  // factor.
  return mx::multiply((*embedding)(indices), mx::array(scale));
}

}  // namespace demucs

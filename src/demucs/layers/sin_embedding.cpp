/*
 * Builds fixed sine and cosine position tables with a leading batch axis of 1. The 1D form returns
 * [1, length, dim] with all cosines before the sines; the 2D form returns [1, dModel, height,
 * width], sines and cosines alternating, with the width channels ahead of the height ones. The two
 * layouts are not interchangeable.
 */
#include "demucs/layers/sin_embedding.h"

#include <cmath>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs {

namespace {

void checkPeriod(const char* who, float maxPeriod) {
  if (!std::isfinite(maxPeriod) || !(maxPeriod > 0.0f)) {
    throw LayerError(std::string(who) + ": maxPeriod must be finite and positive, got " + std::to_string(maxPeriod));
  }
}

// 0, 1, ..., n − 1 as float32.
mx::array counting(int64_t n) { return mx::arange(0.0, static_cast<double>(n), 1.0, mx::float32); }

}  // namespace

mx::array createSinEmbedding(int64_t length, int64_t dim, int64_t shift, float maxPeriod) {
  if (length < 0) throw LayerError("createSinEmbedding: negative length " + std::to_string(length));
  // half − 1 is a divisor below, so dim = 2 would give 0/0.
  if (dim < 4 || dim % 2 != 0) {
    throw LayerError("createSinEmbedding: dim must be even and at least 4, got " + std::to_string(dim));
  }
  checkPeriod("createSinEmbedding", maxPeriod);
  const int64_t half = dim / 2;
  const mx::array pos = mx::reshape(mx::add(counting(length), mx::array(static_cast<float>(shift))), {length, 1});
  // Exponents run from 0 to 1 inclusive: dim = 8 gives 0, 1/3, 2/3, 1, so the slowest channel
  // divides the position by maxPeriod itself.
  const mx::array adim = mx::divide(counting(half), mx::array(static_cast<float>(half - 1)));
  const mx::array phase = mx::divide(pos, mx::reshape(mx::power(mx::array(maxPeriod), adim), {1, half}));
  return mx::expand_dims(mx::concatenate({mx::cos(phase), mx::sin(phase)}, 1), 0);
}

mx::array create2DSinEmbedding(int64_t dModel, int64_t height, int64_t width, float maxPeriod) {
  if (dModel < 4 || dModel % 4 != 0) {
    throw LayerError("create2DSinEmbedding: dModel must be a positive multiple of 4, got " + std::to_string(dModel));
  }
  if (height < 0 || width < 0) {
    throw LayerError("create2DSinEmbedding: negative size " + std::to_string(height) + " x " + std::to_string(width));
  }
  checkPeriod("create2DSinEmbedding", maxPeriod);
  const int64_t half = dModel / 2, quarter = half / 2;
  // For dModel = 8 and maxPeriod = 10000, s is about −2.303 and div is 1, 0.01.
  const float s = -std::log(maxPeriod) / static_cast<float>(half);
  // div[k] = exp(2k · s), from the even numbers below half.
  const mx::array div = mx::exp(mx::multiply(mx::arange(0.0, static_cast<double>(half), 2.0, mx::float32), mx::array(s)));
  // [n, half]: sin and cos of position · div[k] interleaved, channel 2k sin, 2k + 1 cos.
  auto interleaved = [&](int64_t n) {
    const mx::array phase = mx::multiply(mx::reshape(counting(n), {n, 1}), mx::reshape(div, {1, quarter}));
    // Stacking on a new last axis gives [n, quarter, 2]; flattening the last two axes places each
    // sine next to its cosine.
    return mx::reshape(mx::stack({mx::sin(phase), mx::cos(phase)}, 2), {n, half});
  };
  // Width values repeat down the rows and height values across the columns, so each half of the
  // channels encodes one coordinate.
  const mx::array widthPart =
      mx::broadcast_to(mx::reshape(mx::transpose(interleaved(width), {1, 0}), {half, 1, width}), {half, height, width});
  const mx::array heightPart =
      mx::broadcast_to(mx::reshape(mx::transpose(interleaved(height), {1, 0}), {half, height, 1}), {half, height, width});
  return mx::expand_dims(mx::concatenate({widthPart, heightPart}, 0), 0);
}

}  // namespace demucs

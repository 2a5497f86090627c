/*
 * Gathers count, mean and squared deviations of float runs in double precision, and turns them
 * into normalised sigmoid gates. Runs measured by rowMoments can be joined with merge before
 * statsOf converts the total to float for the gate loops.
 */
#include "demucs/layers/row_moments.h"

#include <cmath>

#include "mx/fast_math.h"
#include "mx/vector_clones.h"

namespace demucs {

// Folds in place over widths 8, 4, 2, 1, so acc no longer holds the lane sums afterwards.
double foldLanes(double (&acc)[kLanes]) {
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
  return acc[0];
}

VORA_VECTOR_CLONES Moments rowMoments(const float* v, int64_t len) {
  if (len == 0) return {};
  double acc[kLanes] = {};
  const int64_t body = len - len % kLanes;
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] += static_cast<double>(v[i + j]);
  // The tail has fewer than kLanes values, so each lands in its own lane.
  for (int64_t i = body; i < len; ++i) acc[i - body] += static_cast<double>(v[i]);
  const double mean = foldLanes(acc) / static_cast<double>(len);
  double dev[kLanes] = {};
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const double d = static_cast<double>(v[i + j]) - mean;
      dev[j] += d * d;
    }
  for (int64_t i = body; i < len; ++i) {
    const double d = static_cast<double>(v[i]) - mean;
    dev[i - body] += d * d;
  }
  return Moments{static_cast<double>(len), mean, foldLanes(dev)};
}

Moments merge(const Moments& a, const Moments& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const double count = a.count + b.count, delta = b.mean - a.mean;
  // The delta term adds the spread between the means. Runs {1, 3} and {5}: mean 2 + 3·(1/3) = 3,
  // m2 2 + 0 + 9·(2/3) = 8.
  return Moments{count, a.mean + delta * (b.count / count), a.m2 + b.m2 + delta * delta * (a.count * b.count / count)};
}

Stats statsOf(const Moments& m, float eps) {
  // A constant run has var 0, so a positive eps is what keeps inv finite.
  const float var = static_cast<float>(m.m2 / m.count);
  return Stats{static_cast<float>(m.mean), 1.0f / std::sqrt(var + eps)};
}

VORA_VECTOR_CLONES void normalisedSigmoids(const float* x, int64_t n, Stats s, float w, float b, float* sig) {
  for (int64_t i = 0; i < n; ++i) {
    const float g = (x[i] - s.mean) * s.inv * w + b;
    sig[i] = 1.0f / (1.0f + mx::fastmath::expApprox(-g));
  }
}

VORA_VECTOR_CLONES void normalisedSigmoidsAcross(const float* x, int64_t n, Stats s, const float* w, const float* b,
                                                 float* sig) {
  for (int64_t i = 0; i < n; ++i) {
    const float g = (x[i] - s.mean) * s.inv * w[i] + b[i];
    sig[i] = 1.0f / (1.0f + mx::fastmath::expApprox(-g));
  }
}

}  // namespace demucs

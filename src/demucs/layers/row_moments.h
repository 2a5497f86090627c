// Moments of runs of float values for the normalising kernels: sums in kLanes double
// accumulators folded pairwise (a fixed order, and no single dependency chain through every
// element), two-pass mean and squared deviations per run, and the pairwise merge of two runs'
// moments. Results depend only on the values and the run boundaries, never on threads. Pure
// functions; any thread.
#pragma once

#include <cstdint>

namespace demucs {

constexpr int kLanes = 16;  // independent accumulators of a sum

// Count, mean and sum of squared deviations from the mean of a run of values.
struct Moments {
  double count = 0, mean = 0, m2 = 0;
};

// Sum of the accumulators, folded pairwise.
double foldLanes(double (&acc)[kLanes]);

// The moments of v[0 ..< len]; empty for len 0.
Moments rowMoments(const float* v, int64_t len);

// The moments of two disjoint runs together (a before b).
Moments merge(const Moments& a, const Moments& b);

// Mean and 1/√(var + eps) of a non-empty run, var the population variance.
struct Stats {
  float mean = 0, inv = 0;
};
Stats statsOf(const Moments& m, float eps);

// The GLU kernels' gates: sig[i] = sigmoid((x[i] − s.mean) · s.inv · w + b) for i < n
// (n <= kGateBlock), the sigmoid by the fast exp. Kept in a loop of its own: in one loop with the
// gated product, the compiler's code for the exp's clamp ran three times slower.
constexpr int64_t kGateBlock = 256;
void normalisedSigmoids(const float* x, int64_t n, Stats s, float w, float b, float* sig);
// The same with a weight and bias per element (channels along x).
void normalisedSigmoidsAcross(const float* x, int64_t n, Stats s, const float* w, const float* b, float* sig);

}  // namespace demucs

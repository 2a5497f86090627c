#include "demucs/layers/local_attention_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mx/allocator.h"
#include "mx/fast_math.h"
#include "mx/profile.h"
#include "mx/tiles.h"
#include "mx/vector_clones.h"

#if defined(__GNUC__) && !defined(__clang__)
// The 64-byte vector helpers below are always inlined, so no call passes them by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace demucs {

namespace {

using mx::fastmath::expApprox;
using Floats = mx::fastmath::Floats16;
constexpr int64_t kLanes = 16;

using mx::fastmath::load16;
using mx::fastmath::store16;

// The scores of one query step s against every key step t (x [T], the product of the query with
// the keys), finished in place into the softmax weights over t: the scale, the periodic term
// Σ_f kernel_f[t]·fq[f] (kernel rows `kernelStride` apart, each already at t = 0 for this s),
// the decay term (|s − t|·rate)·decayScale (distance[t] = |s − t|), the own step at −100, then
// exp(score − max) / Σ exp(score − max) with the layer kernels' fast exp.
VORA_VECTOR_CLONES void scoreRow(float* x, int64_t T, int64_t s, float scale, const float* kernel,
                                 int64_t kernelStride, const float* fq, int64_t nfreqs, const float* distance,
                                 float rate, float decayScale, bool decay) {
  // Lanes first, then the tail, each element with the same operations.
  auto finish = [&](auto v, auto kernelAt, auto distanceAt) {
    v = v * scale;
    if (nfreqs > 0) {
      auto acc = kernelAt(0) * fq[0];
      for (int64_t f = 1; f < nfreqs; ++f) acc += kernelAt(f) * fq[f];
      v = v + acc;
    }
    if (decay) v = v - (distanceAt() * rate) * decayScale;
    return v;
  };
  int64_t t = 0;
  for (; t + kLanes <= T; t += kLanes)
    store16(x + t, finish(
                     load16(x + t), [&](int64_t f) { return load16(kernel + f * kernelStride + t); },
                     [&] { return load16(distance + t); }));
  for (; t < T; ++t)
    x[t] = finish(
        x[t], [&](int64_t f) { return kernel[f * kernelStride + t]; }, [&] { return distance[t]; });
  x[s] = -100.0f;
  const float top = mx::fastmath::max16(x, T, x[0]);
  Floats lanes = {};
  for (t = 0; t + kLanes <= T; t += kLanes) {
    const Floats e = expApprox(load16(x + t) - top);
    store16(x + t, e);
    lanes += e;
  }
  float sum = 0.0f;
  for (; t < T; ++t) {
    x[t] = expApprox(x[t] - top);
    sum += x[t];
  }
  for (int j = 0; j < kLanes; ++j) sum += lanes[j];
  const float inverse = 1.0f / sum;
  for (t = 0; t + kLanes <= T; t += kLanes) store16(x + t, load16(x + t) * inverse);
  for (; t < T; ++t) x[t] *= inverse;
}

// Σ_t a[t]·b[t] in sixteen lanes.
VORA_VECTOR_CLONES float dotRow(const float* a, const float* b, int64_t n) {
  Floats lanes = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) lanes += load16(a + i) * load16(b + i);
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (int j = 0; j < kLanes; ++j) sum += lanes[j];
  return sum;
}

}  // namespace

void localAttentionKernel(const LocalAttentionTensors& w, float* out) {
  mx::profile::Scope timed("local_attention");
  const int64_t B = w.B, T = w.T, C = w.C, h = w.heads, d = C / h, nf = w.nfreqs;
  const int64_t Cr = h * (d + nf);  // result channels
  if (B * T * h == 0) return;
  mx::profile::flops(4.0 * static_cast<double>(B * h) * static_cast<double>(T) * static_cast<double>(T) *
                     static_cast<double>(d));
  // Query steps per block: the block's scores [n, T] stay within 512 KiB, in a core's cache
  // from the product that writes them to the one that reads them.
  const int64_t rows = std::clamp<int64_t>(131072 / T / 8 * 8, 8, 64);
  const int64_t blocks = (T + rows - 1) / rows;
  // |s − t| for s − t = (T − 1) − x: row s starts at entry (T − 1) − s.
  std::vector<float> distance(static_cast<size_t>(2 * T - 1));
  for (int64_t x = 0; x < 2 * T - 1; ++x) distance[static_cast<size_t>(x)] = std::fabs(static_cast<float>((T - 1) - x));
  mx::detail::parallel_tiles(B * h * blocks, [&](int64_t begin, int64_t end) {
    // At least a large block, so that it comes from the array cache, already faulted in.
    mx::detail::ScratchFloats scores(std::max<size_t>(static_cast<size_t>(rows * T), mx::detail::kLargeBlock / sizeof(float)));
    float* S = scores.data();
    std::vector<float> fq(static_cast<size_t>(nf));
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / (h * blocks), g = task / blocks % h, s0 = task % blocks * rows;
      const int64_t n = std::min(rows, T - s0);
      const float* kb = w.k + b * T * C + g * d;
      const float* vb = w.v + b * T * C + g * d;
      mx::detail::gemm(false, true, n, T, d, 1.0f, w.q + (b * T + s0) * C + g * d, C, kb, C, 0.0f, S, T);
      for (int64_t j = 0; j < n; ++j) {
        const int64_t s = s0 + j;
        const float* fqs = w.fq + (b * h + g) * nf * T + s;
        for (int64_t f = 0; f < nf; ++f) fq[f] = fqs[f * T];
        const float rate = w.ndecay > 0 ? w.decay[(b * h + g) * T + s] : 0.0f;
        scoreRow(S + j * T, T, s, w.scale, nf > 0 ? w.kernel + (T - 1 - s) : nullptr, 2 * T - 1, fq.data(), nf,
                 distance.data() + (T - 1 - s), rate, w.decayScale, w.ndecay > 0);
      }
      float* ob = out + (b * T + s0) * Cr + g * (d + nf);
      mx::detail::gemm(false, false, n, d, T, 1.0f, S, T, vb, C, 0.0f, ob, Cr);
      for (int64_t j = 0; j < n && nf > 0; ++j) {
        const int64_t s = s0 + j;
        for (int64_t f = 0; f < nf; ++f)
          ob[j * Cr + d + f] = dotRow(S + j * T, w.kernel + f * (2 * T - 1) + (T - 1 - s), T);
      }
    }
  });
}

}  // namespace demucs

#include "demucs/layers/dconv_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "mx/allocator.h"
#include "mx/fast_math.h"
#include "demucs/layers/row_moments.h"
#include "mx/vector_clones.h"
#include "mx/ops.h"
#include "mx/profile.h"
#include "mx/tiles.h"
#include "platform/parallel_rows.h"

namespace demucs {

namespace {

using mx::fastmath::erfApprox;

VORA_VECTOR_CLONES void fillRow(float v, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = v;
}

VORA_VECTOR_CLONES void normaliseGeluInPlace(float* h, int64_t n, Stats s, float w, float b) {
  const float rsqrt2 = std::bit_cast<float>(0x3F3504F3u);  // 1/√2
  for (int64_t i = 0; i < n; ++i) {
    const float v = (h[i] - s.mean) * s.inv * w + b;
    h[i] = 0.5f * v * (1.0f + erfApprox(v * rsqrt2));
  }
}

// out = x + scale · (norm(za) · sigmoid(norm(zb))), the gates a block at a time.
VORA_VECTOR_CLONES void gluScaleAdd(const float* __restrict za, const float* __restrict zb, const float* __restrict x,
                                    int64_t n, Stats s, float wa, float ba, float wb, float bb, float scale,
                                    float* __restrict out) {
  float sig[kGateBlock];
  for (int64_t i0 = 0; i0 < n; i0 += kGateBlock) {
    const int64_t m = std::min(kGateBlock, n - i0);
    normalisedSigmoids(zb + i0, m, s, wb, bb, sig);
    for (int64_t i = 0; i < m; ++i) {
      const float a = (za[i0 + i] - s.mean) * s.inv * wa + ba;
      out[i0 + i] = x[i0 + i] + (a * sig[i]) * scale;
    }
  }
}

// Σ a[i]·b[i] in double, in kLanes accumulators.
VORA_VECTOR_CLONES double dot(const float* a, const float* b, int64_t n) {
  double acc[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] += static_cast<double>(a[i + j]) * static_cast<double>(b[i + j]);
  for (int64_t i = body; i < n; ++i) acc[i - body] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return foldLanes(acc);
}

VORA_VECTOR_CLONES double rowSum(const float* a, int64_t n) {
  double acc[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] += static_cast<double>(a[i + j]);
  for (int64_t i = body; i < n; ++i) acc[i - body] += static_cast<double>(a[i]);
  return foldLanes(acc);
}

}  // namespace

mx::array dconvBlockKernel(const mx::array& input, const DConvBlockTensors& w) {
  mx::profile::Scope timed("dconv_block");
  const mx::array xa = mx::contiguous(input);
  const int64_t B = xa.shape(0), C = xa.shape(1), T = xa.shape(2);
  const int64_t Hd = w.hidden, K = w.kernel, C2 = 2 * C;  // hidden width, kernel, wide width
  // Time steps per tile: the wide activation of one tile stays within a few hundred KiB.
  const int64_t TT = std::clamp<int64_t>(65536 / std::max<int64_t>(C2, 1), 64, 2048);
  const int64_t tiles = (T + TT - 1) / TT, tasks = B * tiles;
  const float* x = xa.data<float>();
  mx::profile::flops(2.0 * static_cast<double>(B * T) * static_cast<double>(Hd * K * C + C2 * Hd));

  return mx::make_array(xa.shape(), mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    if (B * C * T == 0) return;
    mx::detail::ScratchFloats hiddenRows(static_cast<size_t>(B * Hd * T));
    float* const hiddenData = hiddenRows.data();
    std::vector<Moments> partial(static_cast<size_t>(tasks));
    std::vector<Stats> stats(static_cast<size_t>(B));
    // Per-item statistics from the tiles' moments, merged in tile order: the result does not
    // depend on how the tiles were shared out.
    auto itemStats = [&] {
      for (int64_t bi = 0; bi < B; ++bi) {
        Moments m;
        for (int64_t t = 0; t < tiles; ++t) m = merge(m, partial[static_cast<size_t>(bi * tiles + t)]);
        stats[static_cast<size_t>(bi)] = statsOf(m, w.eps);
      }
    };
    auto span = [&](int64_t task, int64_t& bi, int64_t& t0, int64_t& n) {
      bi = task / tiles;
      t0 = (task % tiles) * TT;
      n = std::min(T, t0 + TT) - t0;
    };

    // 1. The dilated convolution into the hidden rows, with their moments.
    mx::detail::parallel_work(tasks, B * T * Hd * K * C * 2, [&](int64_t k0, int64_t k1) {
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        span(task, bi, t0, n);
        const float* xb = x + bi * C * T;
        float* hb = hiddenData + bi * Hd * T;
        for (int64_t o = 0; o < Hd; ++o) fillRow(w.convBias[o], hb + o * T + t0, n);
        // One product per tap: hidden[:, lo..hi) += W[:, k, :] · x[:, lo + shift .. hi + shift).
        for (int64_t k = 0; k < K; ++k) {
          const int64_t shift = k * w.dilation - w.padding;  // input step = output step + shift
          const int64_t lo = std::max(t0, -shift), hi = std::min(t0 + n, T - shift);
          if (lo >= hi) continue;
          mx::detail::gemm(false, false, Hd, hi - lo, C, 1.0f, w.convWeight + k * C, K * C, xb + lo + shift, T, 1.0f,
                           hb + lo, T);
        }
        Moments m;
        for (int64_t o = 0; o < Hd; ++o) m = merge(m, rowMoments(hb + o * T + t0, n));
        partial[static_cast<size_t>(task)] = m;
      }
    });
    itemStats();

    // The wide activation of one tile: rows j of z = projBias[j] + Σ_h projWeight[j, h]·hidden[h].
    auto wideTile = [&](const float* hb, int64_t t0, int64_t n, float* z) {
      for (int64_t j = 0; j < C2; ++j) fillRow(w.projBias[j], z + j * n, n);
      mx::detail::gemm(false, false, C2, n, Hd, 1.0f, w.projWeight, Hd, hb + t0, T, 1.0f, z, n);
    };

    // 2. Norm + GELU of the hidden rows in place, with their sums and products per tile. The wide
    // activation is z = W·h + b, so its statistics over the item follow from those: with μ the
    // hidden rows' means and Σ their covariance, row j of z has mean m_j = W_j·μ + b_j and
    // variance W_j Σ W_jᵀ, and the item's variance is the mean of those plus the spread of the
    // m_j. It need not be formed for its statistics, and a large bias costs no precision.
    const int64_t gram = Hd + Hd * Hd;  // per tile: S, then M
    std::vector<double> sums(static_cast<size_t>(tasks * gram));
    mx::detail::parallel_work(tasks, B * T * Hd * (Hd + 16), [&](int64_t k0, int64_t k1) {
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        span(task, bi, t0, n);
        float* hb = hiddenData + bi * Hd * T;
        double* S = sums.data() + task * gram;
        double* M = S + Hd;
        for (int64_t h = 0; h < Hd; ++h) {
          normaliseGeluInPlace(hb + h * T + t0, n, stats[static_cast<size_t>(bi)], w.norm1Weight[h], w.norm1Bias[h]);
          S[h] = rowSum(hb + h * T + t0, n);
          for (int64_t g = 0; g <= h; ++g) M[h * Hd + g] = M[g * Hd + h] = dot(hb + h * T + t0, hb + g * T + t0, n);
        }
      }
    });
    // Row j of the wide activation has variance W_j Σ W_jᵀ, so the sum over j is Σ_hg Σ_hg G_hg
    // with G = WᵀW, the same for every item.
    std::vector<double> G(static_cast<size_t>(Hd * Hd));
    mx::detail::parallel_work(Hd, C2 * Hd * Hd, [&](int64_t h0, int64_t h1) {
      for (int64_t h = h0; h < h1; ++h)
        for (int64_t g = 0; g < Hd; ++g) {
          double acc = 0;
          for (int64_t j = 0; j < C2; ++j) acc += double(w.projWeight[j * Hd + h]) * double(w.projWeight[j * Hd + g]);
          G[size_t(h * Hd + g)] = acc;
        }
    });
    mx::detail::parallel_work(B, B * (tiles * gram + C2 * Hd + Hd * Hd), [&](int64_t b0, int64_t b1) {
      std::vector<double> total(static_cast<size_t>(gram)), mu(static_cast<size_t>(Hd)),
          rowMean(static_cast<size_t>(C2));
      for (int64_t bi = b0; bi < b1; ++bi) {
        std::fill(total.begin(), total.end(), 0.0);
        for (int64_t t = 0; t < tiles; ++t)  // tile order: independent of the thread count
          for (int64_t i = 0; i < gram; ++i) total[size_t(i)] += sums[size_t((bi * tiles + t) * gram + i)];
        const double* S = total.data();
        const double* M = S + Hd;
        for (int64_t h = 0; h < Hd; ++h) mu[size_t(h)] = S[h] / double(T);
        double within = 0;
        for (int64_t h = 0; h < Hd; ++h)
          for (int64_t g = 0; g < Hd; ++g)
            within += (M[h * Hd + g] / double(T) - mu[size_t(h)] * mu[size_t(g)]) * G[size_t(h * Hd + g)];
        double mean = 0;
        for (int64_t j = 0; j < C2; ++j) {
          const float* Wj = w.projWeight + j * Hd;
          double m = w.projBias[j];
          for (int64_t h = 0; h < Hd; ++h) m += double(Wj[h]) * mu[size_t(h)];
          rowMean[size_t(j)] = m;
          mean += m;
        }
        mean /= double(C2);
        double between = 0;
        for (int64_t j = 0; j < C2; ++j) between += (rowMean[size_t(j)] - mean) * (rowMean[size_t(j)] - mean);
        const double var = std::max(0.0, (within + between) / double(C2));
        stats[static_cast<size_t>(bi)] = Stats{float(mean), 1.0f / std::sqrt(float(var) + w.eps)};
      }
    });

    // 3. The wide activation again, norm + GLU, scale, residual sum.
    mx::detail::parallel_work(tasks, B * T * C2 * Hd * 2, [&](int64_t k0, int64_t k1) {
      mx::detail::ScratchFloats z(static_cast<size_t>(C2 * TT));
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        span(task, bi, t0, n);
        wideTile(hiddenData + bi * Hd * T, t0, n, z.data());
        const Stats s = stats[static_cast<size_t>(bi)];
        for (int64_t c = 0; c < C; ++c) {
          const int64_t at = (bi * C + c) * T + t0;
          gluScaleAdd(z.data() + c * n, z.data() + (c + C) * n, x + at, n, s, w.norm2Weight[c], w.norm2Bias[c],
                      w.norm2Weight[c + C], w.norm2Bias[c + C], w.scale[c], out + at);
        }
      }
    });
  });
}

}  // namespace demucs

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

// The same along one time step of channels-last data: channel c at index c, each with its own
// norm parameters and scale.
VORA_VECTOR_CLONES void gluScaleAddAcross(const float* __restrict za, const float* __restrict zb,
                                          const float* __restrict x, int64_t n, Stats s, const float* wa,
                                          const float* ba, const float* wb, const float* bb, const float* scale,
                                          float* __restrict out) {
  float sig[kGateBlock];
  for (int64_t i0 = 0; i0 < n; i0 += kGateBlock) {
    const int64_t m = std::min(kGateBlock, n - i0);
    normalisedSigmoidsAcross(zb + i0, m, s, wb + i0, bb + i0, sig);
    for (int64_t i = 0; i < m; ++i) {
      const float a = (za[i0 + i] - s.mean) * s.inv * wa[i0 + i] + ba[i0 + i];
      out[i0 + i] = x[i0 + i] + (a * sig[i]) * scale[i0 + i];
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

VORA_VECTOR_CLONES void toDouble(const float* a, int64_t n, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(a[i]);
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
  // Channels-last data (the convolutions' output) is read and written as it is stored: a
  // row-major copy here and another back for the next convolution would cost more than the block.
  const bool channelsLast = !mx::stored_in_order(input, {0, 1, 2}) && mx::stored_in_order(input, {0, 2, 1});
  const mx::array xa = channelsLast ? mx::transpose(input, {0, 2, 1}) : mx::contiguous(input);
  const int64_t B = input.shape(0), C = input.shape(1), T = input.shape(2);
  const int64_t Hd = w.hidden, K = w.kernel, C2 = 2 * C;  // hidden width, kernel, wide width
  // Time steps per tile: the wide activation of one tile stays within a few hundred KiB.
  const int64_t TT = std::clamp<int64_t>(65536 / std::max<int64_t>(C2, 1), 64, 2048);
  const int64_t tiles = (T + TT - 1) / TT, tasks = B * tiles;
  const float* x = xa.data<float>();
  mx::profile::flops(2.0 * static_cast<double>(B * T) * static_cast<double>(Hd * K * C + C2 * Hd));

  const mx::array result = mx::make_array(xa.shape(), mx::float32, [&](void* data) {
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
          if (channelsLast) {
            mx::detail::gemm(false, true, Hd, hi - lo, C, 1.0f, w.convWeight + k * C, K * C, xb + (lo + shift) * C, C,
                             1.0f, hb + lo, T);
          } else {
            mx::detail::gemm(false, false, Hd, hi - lo, C, 1.0f, w.convWeight + k * C, K * C, xb + lo + shift, T,
                             1.0f, hb + lo, T);
          }
        }
        Moments m;
        for (int64_t o = 0; o < Hd; ++o) m = merge(m, rowMoments(hb + o * T + t0, n));
        partial[static_cast<size_t>(task)] = m;
      }
    });
    itemStats();

    // The wide activation of one tile: rows j of z = projBias[j] + Σ_h projWeight[j, h]·hidden[h]
    // ([C2, n]; channels-last: its transpose [n, C2]).
    auto wideTile = [&](const float* hb, int64_t t0, int64_t n, float* z) {
      if (channelsLast) {
        for (int64_t i = 0; i < n; ++i) std::copy(w.projBias, w.projBias + C2, z + i * C2);
        mx::detail::gemm(true, true, n, C2, Hd, 1.0f, hb + t0, T, w.projWeight, Hd, 1.0f, z, C2);
        return;
      }
      for (int64_t j = 0; j < C2; ++j) fillRow(w.projBias[j], z + j * n, n);
      mx::detail::gemm(false, false, C2, n, Hd, 1.0f, w.projWeight, Hd, hb + t0, T, 1.0f, z, n);
    };

    // 2. Norm + GELU of the hidden rows in place, with their sums and products. The wide
    // activation is z = W·h + b, so its statistics over the item follow from those: with μ the
    // hidden rows' means and Σ their covariance, row j of z has mean m_j = W_j·μ + b_j and
    // variance W_j Σ W_jᵀ, and the item's variance is the mean of those plus the spread of the
    // m_j. It need not be formed for its statistics, and a large bias costs no precision.
    //
    // The sums run over runs of whole tiles, at most kRuns per item, each summed in tile order
    // and the runs then in run order: the grouping follows from the shape alone, so the result
    // does not depend on how the work was shared out.
    constexpr int64_t kRuns = 32;
    // Narrow hidden rows take their products pair by pair; wider ones as one product per tile.
    const bool pairwise = Hd < 16;
    const int64_t perRun = (tiles + kRuns - 1) / kRuns, runs = (tiles + perRun - 1) / perRun;
    const int64_t gram = Hd + Hd * Hd;  // per run: S, then the lower triangle of M
    std::vector<double> sums(static_cast<size_t>(B * runs * gram), 0.0);
    mx::detail::parallel_work(B * runs, B * T * Hd * (Hd + 16), [&](int64_t r0, int64_t r1) {
      std::vector<double> wide(pairwise ? 0 : static_cast<size_t>(Hd * TT));
      for (int64_t run = r0; run < r1; ++run) {
        const int64_t bi = run / runs, first = (run % runs) * perRun, last = std::min(tiles, first + perRun);
        float* hb = hiddenData + bi * Hd * T;
        double* S = sums.data() + run * gram;
        double* M = S + Hd;
        for (int64_t tile = first; tile < last; ++tile) {
          const int64_t t0 = tile * TT, n = std::min(T, t0 + TT) - t0;
          for (int64_t h = 0; h < Hd; ++h) {
            float* row = hb + h * T + t0;
            normaliseGeluInPlace(row, n, stats[static_cast<size_t>(bi)], w.norm1Weight[h], w.norm1Bias[h]);
            S[h] += rowSum(row, n);
            if (!pairwise) {
              toDouble(row, n, wide.data() + h * n);
              continue;
            }
            for (int64_t g = 0; g <= h; ++g) M[h * Hd + g] += dot(row, hb + g * T + t0, n);
          }
          if (!pairwise) mx::detail::gram_lower(Hd, n, wide.data(), n, M, Hd);
        }
      }
    });
    // Row j of the wide activation has variance W_j Σ W_jᵀ, so the sum over j is Σ_hg Σ_hg G_hg
    // with G = WᵀW, the same for every item (its lower triangle is formed).
    std::vector<double> G(static_cast<size_t>(Hd * Hd), 0.0);
    {
      std::vector<double> Wt(static_cast<size_t>(Hd * C2));  // projWeight transposed, [Hd, C2]
      for (int64_t j = 0; j < C2; ++j)
        for (int64_t h = 0; h < Hd; ++h) Wt[size_t(h * C2 + j)] = double(w.projWeight[j * Hd + h]);
      mx::detail::gram_lower(Hd, C2, Wt.data(), C2, G.data(), Hd);
    }
    // The runs' sums per item, each entry over the runs in order.
    std::vector<double> totals(static_cast<size_t>(B * gram));
    mx::detail::parallel_work(gram, B * runs * gram, [&](int64_t i0, int64_t i1) {
      for (int64_t bi = 0; bi < B; ++bi)
        for (int64_t i = i0; i < i1; ++i) {
          double acc = 0;
          for (int64_t r = 0; r < runs; ++r) acc += sums[size_t((bi * runs + r) * gram + i)];
          totals[size_t(bi * gram + i)] = acc;
        }
    });
    mx::detail::parallel_work(B, B * (C2 * Hd + Hd * Hd), [&](int64_t b0, int64_t b1) {
      std::vector<double> mu(static_cast<size_t>(Hd)), rowMean(static_cast<size_t>(C2));
      for (int64_t bi = b0; bi < b1; ++bi) {
        const double* S = totals.data() + bi * gram;
        const double* M = S + Hd;
        for (int64_t h = 0; h < Hd; ++h) mu[size_t(h)] = S[h] / double(T);
        // Σ_hg cov_hg G_hg over the lower triangles, the terms off the diagonal twice.
        double within = 0;
        for (int64_t h = 0; h < Hd; ++h) {
          double row = 0;
          for (int64_t g = 0; g < h; ++g)
            row += (M[h * Hd + g] / double(T) - mu[size_t(h)] * mu[size_t(g)]) * G[size_t(h * Hd + g)];
          within += 2 * row + (M[h * Hd + h] / double(T) - mu[size_t(h)] * mu[size_t(h)]) * G[size_t(h * Hd + h)];
        }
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
        if (channelsLast) {
          for (int64_t i = 0; i < n; ++i) {
            const int64_t at = (bi * T + t0 + i) * C;
            gluScaleAddAcross(z.data() + i * C2, z.data() + i * C2 + C, x + at, C, s, w.norm2Weight, w.norm2Bias,
                              w.norm2Weight + C, w.norm2Bias + C, w.scale, out + at);
          }
          continue;
        }
        for (int64_t c = 0; c < C; ++c) {
          const int64_t at = (bi * C + c) * T + t0;
          gluScaleAdd(z.data() + c * n, z.data() + (c + C) * n, x + at, n, s, w.norm2Weight[c], w.norm2Bias[c],
                      w.norm2Weight[c + C], w.norm2Bias[c + C], w.scale[c], out + at);
        }
      }
    });
  });
  return channelsLast ? mx::transpose(result, {0, 2, 1}) : result;
}

}  // namespace demucs

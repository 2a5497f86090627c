#include "demucs/layers/dconv_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "mx/allocator.h"
#include "mx/fast_math.h"
#include "demucs/layers/row_moments.h"
#include "mx/vector_clones.h"
#include "mx/ops.h"
#include "mx/packed_product.h"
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

// Channels last: the hidden activation of a tile is n rows of Hd channels, stored flat; element e
// is channel e % Hd. w and b hold the norm's parameters for `period` elements (a multiple of Hd),
// repeated from the start of each period.
VORA_VECTOR_CLONES void normaliseGeluPattern(float* h, int64_t len, int64_t period, Stats s, const float* w,
                                             const float* b) {
  const float rsqrt2 = std::bit_cast<float>(0x3F3504F3u);  // 1/√2
  for (int64_t e0 = 0; e0 < len; e0 += period) {
    const int64_t m = std::min(period, len - e0);
    float* row = h + e0;
    for (int64_t i = 0; i < m; ++i) {
      const float v = (row[i] - s.mean) * s.inv * w[i] + b[i];
      row[i] = 0.5f * v * (1.0f + erfApprox(v * rsqrt2));
    }
  }
}

// The gates of `rows` time steps of C channels each: sig[r·C + c] from zb[r·ldz + c], channel c
// with its own norm parameters.
VORA_VECTOR_CLONES void sigmoidRows(const float* zb, int64_t ldz, int64_t rows, int64_t C, Stats s, const float* w,
                                    const float* b, float* __restrict sig) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* z = zb + r * ldz;
    float* g = sig + r * C;
    for (int64_t c = 0; c < C; ++c) {
      const float v = (z[c] - s.mean) * s.inv * w[c] + b[c];
      g[c] = 1.0f / (1.0f + mx::fastmath::expApprox(-v));
    }
  }
}

// out = x + scale · (norm(za) · sig) over the same rows.
VORA_VECTOR_CLONES void gluScaleAddRows(const float* za, int64_t ldz, const float* __restrict sig,
                                        const float* __restrict x, int64_t rows, int64_t C, Stats s, const float* wa,
                                        const float* ba, const float* scale, float* __restrict out) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* z = za + r * ldz;
    const float* g = sig + r * C;
    const float* xr = x + r * C;
    float* o = out + r * C;
    for (int64_t c = 0; c < C; ++c) {
      const float a = (z[c] - s.mean) * s.inv * wa[c] + ba[c];
      o[c] = xr[c] + (a * g[c]) * scale[c];
    }
  }
}

// wide[c·n + i] = h[i·Hd + c]: the tile's channels as rows of doubles.
VORA_VECTOR_CLONES void channelRows(const float* h, int64_t n, int64_t Hd, double* wide) {
  for (int64_t c = 0; c < Hd; ++c)
    for (int64_t i = 0; i < n; ++i) wide[c * n + i] = static_cast<double>(h[i * Hd + c]);
}

// Σ a[i]·b[i] over double rows, in kLanes accumulators.
VORA_VECTOR_CLONES double dotDouble(const double* a, const double* b, int64_t n) {
  double acc[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  for (int64_t i = body; i < n; ++i) acc[i - body] += a[i] * b[i];
  return foldLanes(acc);
}

VORA_VECTOR_CLONES double rowSumDouble(const double* a, int64_t n) {
  double acc[kLanes] = {};
  const int64_t body = n - n % kLanes;
  for (int64_t i = 0; i < body; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] += a[i + j];
  for (int64_t i = body; i < n; ++i) acc[i - body] += a[i];
  return foldLanes(acc);
}

// Where the tiles of one call lie: B items of T steps in tiles of TT, tasks item-major.
struct Tiling {
  int64_t B, T, TT, tiles, tasks;
  Tiling(int64_t B, int64_t T, int64_t C2)
      : B(B), T(T), TT(std::clamp<int64_t>(65536 / std::max<int64_t>(C2, 1), 64, 2048)),
        tiles((T + TT - 1) / TT), tasks(B * tiles) {}
  // Item, first step and steps of one task.
  void span(int64_t task, int64_t& bi, int64_t& t0, int64_t& n) const {
    bi = task / tiles;
    t0 = (task % tiles) * TT;
    n = std::min(T, t0 + TT) - t0;
  }
};

// Per-item statistics from the tiles' moments, merged in tile order: the result does not depend
// on how the tiles were shared out.
void itemStats(const Tiling& g, const std::vector<Moments>& partial, float eps, std::vector<Stats>& stats) {
  for (int64_t bi = 0; bi < g.B; ++bi) {
    Moments m;
    for (int64_t t = 0; t < g.tiles; ++t) m = merge(m, partial[static_cast<size_t>(bi * g.tiles + t)]);
    stats[static_cast<size_t>(bi)] = statsOf(m, eps);
  }
}

// The sums over the normalised hidden activation run over runs of whole tiles, at most kRuns per
// item, each summed in tile order and the runs then in run order: the grouping follows from the
// shape alone, so the result does not depend on how the work was shared out.
struct Runs {
  static constexpr int64_t kRuns = 32;
  int64_t perRun, count, gram;  // tiles per run, runs per item, sums per run (S, then M)
  Runs(const Tiling& g, int64_t Hd)
      : perRun((g.tiles + kRuns - 1) / kRuns), count((g.tiles + perRun - 1) / perRun), gram(Hd + Hd * Hd) {}
};

// Lower triangle of G = WᵀW for the projection W [C2, Hd], in double: row j of the wide activation
// has variance W_j Σ W_jᵀ, so the sum over j is Σ_hg Σ_hg G_hg, the same for every item.
std::vector<double> projectionGram(const DConvBlockTensors& w, int64_t C2) {
  const int64_t Hd = w.hidden;
  std::vector<double> G(static_cast<size_t>(Hd * Hd), 0.0);
  std::vector<double> Wt(static_cast<size_t>(Hd * C2));  // projWeight transposed, [Hd, C2]
  for (int64_t j = 0; j < C2; ++j)
    for (int64_t h = 0; h < Hd; ++h) Wt[size_t(h * C2 + j)] = double(w.projWeight[j * Hd + h]);
  mx::detail::gram_lower(Hd, C2, Wt.data(), C2, G.data(), Hd);
  return G;
}

// The wide activation is z = W·h + b, so its statistics over the item follow from the hidden
// activation's: with μ the hidden channels' means and Σ their covariance, row j of z has mean
// m_j = W_j·μ + b_j and variance W_j Σ W_jᵀ, and the item's variance is the mean of those plus
// the spread of the m_j. It need not be formed for its statistics, and a large bias costs no
// precision. `totals` holds the item's S (channel sums) and M (lower triangle of Σ_t h hᵀ) over
// all its T steps; G is projectionGram's.
Stats itemWideStats(const double* totals, const std::vector<double>& G, const DConvBlockTensors& w, int64_t T,
                    int64_t C2) {
  const int64_t Hd = w.hidden;
  std::vector<double> mu(static_cast<size_t>(Hd)), rowMean(static_cast<size_t>(C2));
  const double* S = totals;
  const double* M = S + Hd;
  for (int64_t h = 0; h < Hd; ++h) mu[size_t(h)] = S[h] / double(T);
  // Σ_hg cov_hg G_hg over the lower triangles, the terms off the diagonal twice.
  double within = 0;
  for (int64_t h = 0; h < Hd; ++h) {
    double row = 0;
    for (int64_t k = 0; k < h; ++k)
      row += (M[h * Hd + k] / double(T) - mu[size_t(h)] * mu[size_t(k)]) * G[size_t(h * Hd + k)];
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
  return Stats{float(mean), 1.0f / std::sqrt(float(var) + w.eps)};
}

// One item's S and M over its runs, each entry summed over the runs in order.
void runTotals(const double* sums, int64_t runCount, int64_t gram, double* totals) {
  std::fill(totals, totals + gram, 0.0);
  for (int64_t r = 0; r < runCount; ++r)
    for (int64_t i = 0; i < gram; ++i) totals[i] += sums[r * gram + i];
}

// Every item's wide statistics from its runs' sums (`sums` holds each run's S, then M).
void wideStats(const Tiling& g, const Runs& runs, const std::vector<double>& sums, const DConvBlockTensors& w,
               const std::vector<double>& G, int64_t C2, std::vector<Stats>& stats) {
  const int64_t gram = runs.gram;
  mx::detail::parallel_work(g.B, g.B * (runs.count * gram + C2 * w.hidden), [&](int64_t b0, int64_t b1) {
    std::vector<double> totals(static_cast<size_t>(gram));
    for (int64_t bi = b0; bi < b1; ++bi) {
      runTotals(sums.data() + bi * runs.count * gram, runs.count, gram, totals.data());
      stats[static_cast<size_t>(bi)] = itemWideStats(totals.data(), G, w, g.T, C2);
    }
  });
}

}  // namespace

struct DConvBlockPlan {
  DConvBlockPlan(const DConvBlockTensors& w, int64_t C_)
      : C(C_), hidden(w.hidden), kernel(w.kernel), period(w.hidden * 16),
        conv(w.convWeight, w.hidden, w.kernel * C_, w.kernel * C_, false,
             mx::detail::PackedWeight::preferred_width(w.hidden), mx::detail::PackedWeight::Lifetime::lasting),
        projection(w.projWeight, 2 * C_, w.hidden, w.hidden, false, mx::detail::PackedWeight::preferred_width(2 * C_),
                   mx::detail::PackedWeight::Lifetime::lasting),
        pw(static_cast<size_t>(period)), pb(static_cast<size_t>(period)), G(projectionGram(w, 2 * C_)) {
    for (int64_t j = 0; j < period; ++j) {
      pw[size_t(j)] = w.norm1Weight[j % hidden];
      pb[size_t(j)] = w.norm1Bias[j % hidden];
    }
  }
  int64_t C, hidden, kernel;
  int64_t period;  // a whole number of channel rows and of vectors
  mx::detail::PackedWeight conv, projection;
  std::vector<float> pw, pb;  // the first norm's parameters, repeated over a period
  std::vector<double> G;      // projectionGram
};

std::shared_ptr<const DConvBlockPlan> planDConvBlock(const DConvBlockTensors& w, int64_t C) {
  return std::make_shared<const DConvBlockPlan>(w, C);
}

namespace {

// Channels last, a block's input is x [B, T, C] row-major and its hidden activation [T, Hd] per
// item, so that both convolutions are products of packed weights over rows of time steps, and the
// norms, GELU and GLU run over whole tiles. One block's weights as that path reads them:
struct ChannelsLastWeights {
  ChannelsLastWeights(const DConvBlockTensors& w_, const DConvBlockPlan& p)
      : w(w_), plan(p), C(p.C), C2(2 * p.C), Hd(w_.hidden) {}
  const DConvBlockTensors& w;
  const DConvBlockPlan& plan;  // its packed weights, norm parameters and Gram matrix
  int64_t C, C2, Hd;
};

// 1. Hidden rows [t0, t0 + n) of one item (xb [T, C], hb [T, Hd]) by the dilated convolution, and
// their moments: a window of K taps, d·C floats apart, per step (one contiguous run without
// dilation); the steps whose taps reach past either end take their windows from a zero-padded copy.
Moments convolveTile(const ChannelsLastWeights& cw, const float* xb, int64_t T, float* hb, int64_t t0, int64_t n,
                     std::vector<float>& window) {
  using mx::detail::LeftRows;
  constexpr auto kPlain = mx::detail::ProductFinish::none;
  const DConvBlockTensors& w = cw.w;
  const int64_t C = cw.C, Hd = cw.Hd, K = w.kernel, d = w.dilation, pad = w.padding;
  const int64_t lo = std::clamp(pad, t0, t0 + n), hi = std::clamp(T - (K - 1) * d + pad, lo, t0 + n);
  if (hi > lo) {
    const float* first = xb + (lo - pad) * C;
    const LeftRows rows = d == 1 ? LeftRows{first, C, 1, K * C, 0} : LeftRows{first, C, K, C, d * C};
    mx::detail::weight_product(hi - lo, rows, cw.plan.conv, w.convBias, kPlain, hb + lo * Hd, Hd);
  }
  auto padded = [&](int64_t a, int64_t b) {
    if (b <= a) return;
    window.assign(static_cast<size_t>((b - a) * K * C), 0.0f);
    for (int64_t t = a; t < b; ++t)
      for (int64_t k = 0; k < K; ++k) {
        const int64_t src = t + k * d - pad;
        if (src >= 0 && src < T) std::copy(xb + src * C, xb + (src + 1) * C, window.begin() + ((t - a) * K + k) * C);
      }
    mx::detail::weight_product(b - a, LeftRows{window.data(), K * C, 1, K * C, 0}, cw.plan.conv, w.convBias, kPlain,
                               hb + a * Hd, Hd);
  };
  padded(t0, lo);
  padded(hi, t0 + n);
  return rowMoments(hb + t0 * Hd, n * Hd);
}

// 2. Norm + GELU in place over tiles [first, last) of one item's hidden rows hb [T, Hd], their
// channel sums added to S and their products to M (the lower triangle). `wide` holds Hd·TT.
void geluTiles(const ChannelsLastWeights& cw, const Tiling& g, float* hb, int64_t first, int64_t last, Stats s,
               double* S, double* M, double* wide) {
  const int64_t Hd = cw.Hd;
  for (int64_t tile = first; tile < last; ++tile) {
    const int64_t t0 = tile * g.TT, n = std::min(g.T, t0 + g.TT) - t0;
    float* h = hb + t0 * Hd;
    normaliseGeluPattern(h, n * Hd, cw.plan.period, s, cw.plan.pw.data(), cw.plan.pb.data());
    channelRows(h, n, Hd, wide);
    for (int64_t c = 0; c < Hd; ++c) S[c] += rowSumDouble(wide + c * n, n);
    // Few channels take their products pair by pair; more as one product per tile.
    if (Hd >= 16) {
      mx::detail::gram_lower(Hd, n, wide, n, M, Hd);
      continue;
    }
    for (int64_t c = 0; c < Hd; ++c)
      for (int64_t k = 0; k <= c; ++k) M[c * Hd + k] += dotDouble(wide + c * n, wide + k * n, n);
  }
}

// 3. Output rows [t0, t0 + n) of one item: the wide activation of the tile, norm + GLU, scale and
// the residual sum (xb, ob [T, C]). z holds C2·TT floats, sig C·TT.
void gluTile(const ChannelsLastWeights& cw, const float* hb, const float* xb, float* ob, int64_t t0, int64_t n,
             Stats s, float* z, float* sig) {
  const DConvBlockTensors& w = cw.w;
  const int64_t C = cw.C, C2 = cw.C2, Hd = cw.Hd;
  mx::detail::weight_product(n, mx::detail::LeftRows{hb + t0 * Hd, Hd, 1, Hd, 0}, cw.plan.projection, w.projBias,
                             mx::detail::ProductFinish::none, z, C2);
  sigmoidRows(z + C, C2, n, C, s, w.norm2Weight + C, w.norm2Bias + C, sig);
  gluScaleAddRows(z, C2, sig, xb + t0 * C, n, C, s, w.norm2Weight, w.norm2Bias, w.scale, ob + t0 * C);
}

// One block over channels-last data x [B, T, C], each phase's tiles shared out over all items.
mx::array channelsLastBlock(const mx::array& xa, const DConvBlockTensors& w, const DConvBlockPlan& plan) {
  const int64_t B = xa.shape(0), T = xa.shape(1), C = xa.shape(2);
  const int64_t Hd = w.hidden, K = w.kernel, C2 = 2 * C;
  const Tiling g(B, T, C2);
  const float* x = xa.data<float>();
  return mx::make_array(xa.shape(), mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    if (B * C * T == 0) return;
    const ChannelsLastWeights cw(w, plan);
    mx::detail::ScratchFloats hiddenRows(static_cast<size_t>(B * T * Hd));
    float* const hidden = hiddenRows.data();
    std::vector<Moments> partial(static_cast<size_t>(g.tasks));
    std::vector<Stats> stats(static_cast<size_t>(B));

    mx::detail::parallel_work(g.tasks, B * T * Hd * K * C * 2, [&](int64_t k0, int64_t k1) {
      std::vector<float> window;
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        g.span(task, bi, t0, n);
        partial[static_cast<size_t>(task)] = convolveTile(cw, x + bi * T * C, T, hidden + bi * T * Hd, t0, n, window);
      }
    });
    itemStats(g, partial, w.eps, stats);

    const Runs runs(g, Hd);
    std::vector<double> sums(static_cast<size_t>(B * runs.count * runs.gram), 0.0);
    mx::detail::parallel_work(B * runs.count, B * T * Hd * (Hd + 16), [&](int64_t r0, int64_t r1) {
      std::vector<double> wide(static_cast<size_t>(Hd * g.TT));
      for (int64_t run = r0; run < r1; ++run) {
        const int64_t bi = run / runs.count, first = (run % runs.count) * runs.perRun;
        double* S = sums.data() + run * runs.gram;
        geluTiles(cw, g, hidden + bi * T * Hd, first, std::min(g.tiles, first + runs.perRun),
                  stats[static_cast<size_t>(bi)], S, S + Hd, wide.data());
      }
    });
    wideStats(g, runs, sums, w, cw.plan.G, C2, stats);

    mx::detail::parallel_work(g.tasks, B * T * C2 * Hd * 2, [&](int64_t k0, int64_t k1) {
      mx::detail::ScratchFloats z(static_cast<size_t>(C2 * g.TT)), sig(static_cast<size_t>(C * g.TT));
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        g.span(task, bi, t0, n);
        gluTile(cw, hidden + bi * T * Hd, x + bi * T * C, out + bi * T * C, t0, n, stats[static_cast<size_t>(bi)],
                z.data(), sig.data());
      }
    });
  });
}

// Consecutive blocks over channels-last data, each item's whole chain on one thread. With many
// items, an item's activations stay in that core's cache from phase to phase and from one block
// to the next instead of passing through memory at every step. The tiles and runs are those of
// channelsLastBlock, taken in the same order, so the result is the same to the bit.
mx::array channelsLastItems(const mx::array& xa, const std::vector<DConvBlockTensors>& blocks,
                            const std::vector<std::shared_ptr<const DConvBlockPlan>>& plans) {
  const int64_t B = xa.shape(0), T = xa.shape(1), C = xa.shape(2), C2 = 2 * C;
  const Tiling g(B, T, C2);
  const float* x = xa.data<float>();
  return mx::make_array(xa.shape(), mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    if (B * C * T == 0) return;
    std::vector<ChannelsLastWeights> cws;
    cws.reserve(blocks.size());
    int64_t maxHidden = 0, work = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const DConvBlockTensors& w = blocks[i];
      cws.emplace_back(w, *plans[i]);
      maxHidden = std::max(maxHidden, w.hidden);
      work += T * w.hidden * (w.kernel * C * 2 + C2 * 2 + w.hidden + 16);
    }
    mx::detail::parallel_work(B, B * work, [&](int64_t b0, int64_t b1) {
      // hidden [T, Hd], the blocks' outputs in turn (2 of [T, C]), z and sig of one tile. At least a
      // large block, so that it comes from the array cache, already faulted in: the heap would
      // hand a few hundred kilobytes back to the system and fault them in again on every call.
      const size_t needed = static_cast<size_t>(T * maxHidden + 2 * T * C + (C2 + C) * g.TT);
      mx::detail::ScratchFloats scratch(std::max(needed, mx::detail::kLargeBlock / sizeof(float)));
      float* const hidden = scratch.data();
      float* const between = hidden + T * maxHidden;
      float* const z = between + 2 * T * C;
      float* const sig = z + C2 * g.TT;
      std::vector<float> window;
      std::vector<double> wide(static_cast<size_t>(maxHidden * g.TT)), sums, totals;
      std::vector<Moments> partial(static_cast<size_t>(g.tiles));
      for (int64_t bi = b0; bi < b1; ++bi) {
        const float* in = x + bi * T * C;
        for (size_t k = 0; k < cws.size(); ++k) {
          const ChannelsLastWeights& cw = cws[k];
          float* dst = k + 1 == cws.size() ? out + bi * T * C : between + static_cast<int64_t>(k % 2) * T * C;
          for (int64_t tile = 0; tile < g.tiles; ++tile) {
            const int64_t t0 = tile * g.TT, n = std::min(T, t0 + g.TT) - t0;
            partial[static_cast<size_t>(tile)] = convolveTile(cw, in, T, hidden, t0, n, window);
          }
          Moments m;
          for (const Moments& p : partial) m = merge(m, p);
          const Stats first = statsOf(m, cw.w.eps);

          const Runs runs(g, cw.Hd);
          sums.assign(static_cast<size_t>(runs.count * runs.gram), 0.0);
          for (int64_t run = 0; run < runs.count; ++run) {
            const int64_t t = run * runs.perRun;
            double* S = sums.data() + run * runs.gram;
            geluTiles(cw, g, hidden, t, std::min(g.tiles, t + runs.perRun), first, S, S + cw.Hd, wide.data());
          }
          totals.resize(static_cast<size_t>(runs.gram));
          runTotals(sums.data(), runs.count, runs.gram, totals.data());
          const Stats second = itemWideStats(totals.data(), cw.plan.G, cw.w, T, C2);

          for (int64_t tile = 0; tile < g.tiles; ++tile) {
            const int64_t t0 = tile * g.TT, n = std::min(T, t0 + g.TT) - t0;
            gluTile(cw, hidden, in, dst, t0, n, second, z, sig);
          }
          in = dst;
        }
      }
    });
  });
}

// One block over channels-first data [B, C, T] (made contiguous), each phase's tiles shared out
// over all items.
mx::array channelsFirstBlock(const mx::array& input, const DConvBlockTensors& w, const DConvBlockPlan& plan) {
  const int64_t B = input.shape(0), C = input.shape(1), T = input.shape(2);
  const int64_t Hd = w.hidden, K = w.kernel, C2 = 2 * C;  // hidden width, kernel, wide width
  const mx::array xa = mx::contiguous(input);
  const Tiling g(B, T, C2);
  const float* x = xa.data<float>();
  return mx::make_array(xa.shape(), mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    if (B * C * T == 0) return;
    mx::detail::ScratchFloats hiddenRows(static_cast<size_t>(B * Hd * T));
    float* const hiddenData = hiddenRows.data();
    std::vector<Moments> partial(static_cast<size_t>(g.tasks));
    std::vector<Stats> stats(static_cast<size_t>(B));

    // 1. The dilated convolution into the hidden rows, with their moments.
    mx::detail::parallel_work(g.tasks, B * T * Hd * K * C * 2, [&](int64_t k0, int64_t k1) {
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        g.span(task, bi, t0, n);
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
    itemStats(g, partial, w.eps, stats);

    // 2. Norm + GELU of the hidden rows in place, with their sums and products (see wideStats).
    // Narrow hidden rows take their products pair by pair; wider ones as one product per tile.
    const bool pairwise = Hd < 16;
    const Runs runs(g, Hd);
    std::vector<double> sums(static_cast<size_t>(B * runs.count * runs.gram), 0.0);
    mx::detail::parallel_work(B * runs.count, B * T * Hd * (Hd + 16), [&](int64_t r0, int64_t r1) {
      std::vector<double> wide(pairwise ? 0 : static_cast<size_t>(Hd * g.TT));
      for (int64_t run = r0; run < r1; ++run) {
        const int64_t bi = run / runs.count, first = (run % runs.count) * runs.perRun;
        const int64_t last = std::min(g.tiles, first + runs.perRun);
        float* hb = hiddenData + bi * Hd * T;
        double* S = sums.data() + run * runs.gram;
        double* M = S + Hd;
        for (int64_t tile = first; tile < last; ++tile) {
          const int64_t t0 = tile * g.TT, n = std::min(T, t0 + g.TT) - t0;
          for (int64_t h = 0; h < Hd; ++h) {
            float* row = hb + h * T + t0;
            normaliseGeluInPlace(row, n, stats[static_cast<size_t>(bi)], w.norm1Weight[h], w.norm1Bias[h]);
            S[h] += rowSum(row, n);
            if (!pairwise) {
              toDouble(row, n, wide.data() + h * n);
              continue;
            }
            for (int64_t k = 0; k <= h; ++k) M[h * Hd + k] += dot(row, hb + k * T + t0, n);
          }
          if (!pairwise) mx::detail::gram_lower(Hd, n, wide.data(), n, M, Hd);
        }
      }
    });
    wideStats(g, runs, sums, w, plan.G, C2, stats);

    // 3. The wide activation of one tile (rows j: projBias[j] + Σ_h projWeight[j, h]·hidden[h]),
    // norm + GLU, scale, residual sum.
    mx::detail::parallel_work(g.tasks, B * T * C2 * Hd * 2, [&](int64_t k0, int64_t k1) {
      mx::detail::ScratchFloats z(static_cast<size_t>(C2 * g.TT));
      for (int64_t task = k0; task < k1; ++task) {
        int64_t bi, t0, n;
        g.span(task, bi, t0, n);
        for (int64_t j = 0; j < C2; ++j) fillRow(w.projBias[j], z.data() + j * n, n);
        mx::detail::gemm(false, false, C2, n, Hd, 1.0f, w.projWeight, Hd, hiddenData + bi * Hd * T + t0, T, 1.0f,
                         z.data(), n);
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

// Items from which each takes its whole chain of blocks on one thread: enough of them to keep
// every thread busy, each small enough to stay in a core's cache.
bool manySmallItems(int64_t B, int64_t T, int64_t C) {
  return B >= 2 * mx::detail::compute_threads() && T * C <= (int64_t{1} << 20);
}

}  // namespace

mx::array dconvBlockKernel(const mx::array& input, const std::vector<DConvBlockTensors>& blocks,
                           const std::vector<std::shared_ptr<const DConvBlockPlan>>& given) {
  mx::profile::Scope timed("dconv_block");
  const int64_t B = input.shape(0), C = input.shape(1), T = input.shape(2);
  double flops = 0;
  for (const DConvBlockTensors& w : blocks)
    flops += 2.0 * static_cast<double>(B * T) * static_cast<double>(w.hidden * w.kernel * C + 2 * C * w.hidden);
  mx::profile::flops(flops);
  std::vector<std::shared_ptr<const DConvBlockPlan>> plans(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const DConvBlockTensors& w = blocks[i];
    plans[i] = i < given.size() ? given[i] : nullptr;
    if (!plans[i]) {
      plans[i] = planDConvBlock(w, C);
    } else if (plans[i]->C != C || plans[i]->hidden != w.hidden || plans[i]->kernel != w.kernel) {
      throw std::invalid_argument("dconvBlockKernel: a block's plan was made for other sizes");
    }
  }
  // Channels-last data (the convolutions' output) is read and written as it is stored: a
  // row-major copy here and another back for the next convolution would cost more than the block.
  if (!mx::stored_in_order(input, {0, 1, 2}) && mx::stored_in_order(input, {0, 2, 1})) {
    mx::array y = mx::transpose(input, {0, 2, 1});
    if (manySmallItems(B, T, C)) {
      y = channelsLastItems(y, blocks, plans);
    } else {
      for (size_t i = 0; i < blocks.size(); ++i) y = channelsLastBlock(y, blocks[i], *plans[i]);
    }
    return mx::transpose(y, {0, 2, 1});
  }
  mx::array y = input;
  for (size_t i = 0; i < blocks.size(); ++i) y = channelsFirstBlock(y, blocks[i], *plans[i]);
  return y;
}

}  // namespace demucs

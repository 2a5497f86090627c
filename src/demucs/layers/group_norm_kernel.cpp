#include "demucs/layers/group_norm_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <vector>

#include "mx/fast_math.h"
#include "demucs/layers/row_moments.h"
#include "mx/vector_clones.h"
#include "platform/cpu_count.h"
#include "platform/parallel_rows.h"
#include "mx/ops.h"
#include "mx/tiles.h"
#include "mx/profile.h"

namespace demucs {

namespace {

using mx::fastmath::erfApprox;

constexpr int64_t kStatChunk = 1 << 14;  // elements per partial statistic; fits in L1/L2
constexpr int64_t kRowChunk = 1 << 14;   // outputs per task when rows are long

// Moments of one whole group of n values, chunk by chunk in order.
Moments groupMoments(const float* v, int64_t n) {
  Moments m;
  for (int64_t begin = 0; begin < n; begin += kStatChunk) m = merge(m, rowMoments(v + begin, std::min(kStatChunk, n - begin)));
  return m;
}

VORA_VECTOR_CLONES void normaliseRow(const float* x, int64_t len, Stats s, float w, float b, float* o) {
  for (int64_t l = 0; l < len; ++l) o[l] = (x[l] - s.mean) * s.inv * w + b;
}

VORA_VECTOR_CLONES void normaliseGeluRow(const float* x, int64_t len, Stats s, float w, float b, float* o) {
  const float rsqrt2 = std::bit_cast<float>(0x3F3504F3u);  // 1/√2
  for (int64_t l = 0; l < len; ++l) {
    const float v = (x[l] - s.mean) * s.inv * w + b;
    o[l] = 0.5f * v * (1.0f + erfApprox(v * rsqrt2));
  }
}

// The gates a block at a time (see normalisedSigmoids).
VORA_VECTOR_CLONES void normaliseGluRow(const float* xa, const float* xb, int64_t len, Stats sa, Stats sb, float wa,
                                        float ba, float wb, float bb, float* o) {
  float sig[kGateBlock];
  for (int64_t l0 = 0; l0 < len; l0 += kGateBlock) {
    const int64_t m = std::min(kGateBlock, len - l0);
    normalisedSigmoids(xb + l0, m, sb, wb, bb, sig);
    for (int64_t l = 0; l < m; ++l) o[l0 + l] = ((xa[l0 + l] - sa.mean) * sa.inv * wa + ba) * sig[l];
  }
}

}  // namespace

mx::array groupNormKernel(const mx::array& input, const mx::array& weight, const mx::array& bias, int numGroups,
                          float eps, GroupNormActivation activation) {
  mx::profile::Scope timed(activation == GroupNormActivation::glu    ? "group_norm+glu"
                           : activation == GroupNormActivation::gelu ? "group_norm+gelu"
                                                                      : "group_norm");
  const int64_t B = input.shape(0), C = input.shape(1), G = numGroups;
  const int64_t L = C > 0 && B > 0 ? input.size() / (B * C) : 0;  // positions per channel
  const int64_t cpg = C / G, n = cpg * L;                          // channels and elements per group
  const int64_t outC = activation == GroupNormActivation::glu ? C / 2 : C;
  mx::Shape shape = input.shape();
  shape[1] = outC;
  const mx::array xa = mx::contiguous(mx::astype(input, mx::float32));
  const mx::array wa = mx::contiguous(mx::astype(weight, mx::float32));
  const mx::array ba = mx::contiguous(mx::astype(bias, mx::float32));
  const float* x = xa.data<float>();
  const float* w = wa.data<float>();
  const float* b = ba.data<float>();

  // Output channel c of item bi over positions [l0, l1), from the statistics of that item's groups.
  auto writeRow = [&](int64_t bi, int64_t c, int64_t l0, int64_t l1, const Stats* itemStats, float* out) {
    const float* row = x + (bi * C + c) * L + l0;
    float* o = out + (bi * outC + c) * L + l0;
    const Stats s = itemStats[c / cpg];
    switch (activation) {
      case GroupNormActivation::none:
        normaliseRow(row, l1 - l0, s, w[c], b[c], o);
        break;
      case GroupNormActivation::gelu:
        normaliseGeluRow(row, l1 - l0, s, w[c], b[c], o);
        break;
      case GroupNormActivation::glu:
        normaliseGluRow(row, row + outC * L, l1 - l0, s, itemStats[(c + outC) / cpg], w[c], b[c], w[c + outC],
                        b[c + outC], o);
        break;
    }
  };
  const int64_t cost = activation == GroupNormActivation::none ? 4 : 16;  // per output, in element operations

  const mx::array y = mx::make_array(shape, mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    if (B * outC * L == 0) return;
    // Every path computes a group's statistics from the same chunks merged in the same order, so
    // results depend neither on the thread count nor on the batch size.
    static const int64_t cores = vora::usableCpuCount();
    if (B >= cores) {
      // Enough items to go round: one item at a time, statistics and output together while the
      // item is still in cache.
      mx::detail::parallel_work(B, B * C * L * cost, [&](int64_t b0, int64_t b1) {
        std::vector<Stats> stats(static_cast<size_t>(G));
        for (int64_t bi = b0; bi < b1; ++bi) {
          for (int64_t g = 0; g < G; ++g) stats[static_cast<size_t>(g)] = statsOf(groupMoments(x + (bi * G + g) * n, n), eps);
          for (int64_t c = 0; c < outC; ++c) writeRow(bi, c, 0, L, stats.data(), out);
        }
      });
      return;
    }
    // Few large items: chunk statistics in parallel, merged per group in chunk order, then the
    // output in row segments.
    const int64_t groups = B * G, chunks = (n + kStatChunk - 1) / kStatChunk;
    std::vector<Moments> partial(static_cast<size_t>(groups * chunks));
    mx::detail::parallel_work(groups * chunks, groups * n * 2, [&](int64_t t0, int64_t t1) {
      for (int64_t task = t0; task < t1; ++task) {
        const int64_t g = task / chunks, begin = (task % chunks) * kStatChunk;
        partial[static_cast<size_t>(task)] = rowMoments(x + g * n + begin, std::min(kStatChunk, n - begin));
      }
    });
    std::vector<Stats> stats(static_cast<size_t>(groups));
    for (int64_t g = 0; g < groups; ++g) {
      Moments m;
      for (int64_t c = 0; c < chunks; ++c) m = merge(m, partial[static_cast<size_t>(g * chunks + c)]);
      stats[static_cast<size_t>(g)] = statsOf(m, eps);
    }
    const int64_t segments = (L + kRowChunk - 1) / kRowChunk;
    mx::detail::parallel_work(B * outC * segments, B * outC * L * cost, [&](int64_t t0, int64_t t1) {
      for (int64_t task = t0; task < t1; ++task) {
        const int64_t row = task / segments, l0 = (task % segments) * kRowChunk;
        const int64_t bi = row / outC;
        writeRow(bi, row % outC, l0, std::min(L, l0 + kRowChunk), stats.data() + bi * G, out);
      }
    });
  });
  return input.dtype() == mx::float32 || !mx::is_floating_point(input.dtype()) ? y : mx::astype(y, input.dtype());
}

}  // namespace demucs

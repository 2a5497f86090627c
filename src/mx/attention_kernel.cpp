#include "mx/attention_kernel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "mx/fast_math.h"
#include "mx/packed_product.h"
#include "mx/tiles.h"
#include "mx/vector_clones.h"

#if defined(__GNUC__) && !defined(__clang__)
// The 64-byte vector helpers below are always inlined, so no call passes them by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace mx::detail {

namespace {

// Largest blocks: a block of scores (kMaxQueries x kMaxKeys floats, 576 KiB) stays in a core's
// L2 cache between the product that writes it, the exponentials and the product that reads it,
// while the products keep enough rows and columns to run at full rate.
constexpr int64_t kMaxQueries = 192, kMaxKeys = 768;
// Query blocks are not cut below this many rows to make tasks for idle threads.
constexpr int64_t kMinQueries = 32;
// Rows ahead of the copy loops that their reads are asked for.
constexpr int64_t kAhead = 8;

// Asks for the cache lines of the `width` floats at p ahead of their use.
[[gnu::always_inline]] inline void prefetchRow(const float* p, int64_t width) {
  for (int64_t j = 0; j < width; j += 16) __builtin_prefetch(p + j);
}

// Sixteen lanes: one AVX-512 register, two AVX2 registers or four SSE registers. Every lane
// computes the same operations at every width, so each clone gives the same bits.
using Floats = fastmath::Floats16;
using Unsigned = uint32_t __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;
using fastmath::load16;
using fastmath::store16;

// a·b + c rounded once, on one float or lane by lane on sixteen. Written as fused multiply-adds
// at every width, so that each clone (and the scalar form) gives the same bits; a clone without
// the instruction computes the same value in software.
[[gnu::always_inline]] inline float fusedMultiplyAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
[[gnu::always_inline]] inline Floats fusedMultiplyAdd(Floats a, float b, float c) {
  Floats r;
  for (int i = 0; i < kLanes; ++i) r[i] = __builtin_fmaf(a[i], b, c);
  return r;
}
[[gnu::always_inline]] inline Floats fusedMultiplyAdd(Floats a, Floats b, Floats c) {
  Floats r;
  for (int i = 0; i < kLanes; ++i) r[i] = __builtin_fmaf(a[i], b[i], c[i]);
  return r;
}

// 2^y for y <= 0, on one float or sixteen: y = k + f with k = round(y) and |f| <= 1/2, 2^f by
// a degree-6 polynomial fitted for the least largest relative error (at most 1.502 units in
// the last place in float arithmetic, checked at every float in [-126, 0]), times 2^k by its
// exponent bits (unsigned arithmetic, which wraps where the result is discarded).
// Below -126 the result is 0 (2^-126 is the smallest normal float); NaN stays NaN.
template <typename F>
[[gnu::always_inline]] inline F exp2Negative(F y) {
  using U = std::conditional_t<std::is_same_v<F, float>, uint32_t, Unsigned>;
  const float lo = std::bit_cast<float>(0xC2FC0000u);     // -126
  const float magic = std::bit_cast<float>(0x4B400000u);  // 1.5·2^23: adding it rounds to an integer
  const F shifted = y + magic;
  const F f = y - (shifted - magic);
  const U k = std::bit_cast<U>(shifted) - 0x4B400000u;  // round(y) as a two's complement integer
  // Estrin's scheme: the three inner pairs are independent, which shortens the chain.
  const F f2 = f * f;
  const F p01 = fusedMultiplyAdd(f, std::bit_cast<float>(0x3F317219u), 1.0f);  // 0.69314724
  const F p23 = fusedMultiplyAdd(f, std::bit_cast<float>(0x3D635718u), std::bit_cast<float>(0x3E75FDF0u));  // 0.05550298, 0.24022651
  const F p45 = fusedMultiplyAdd(f, std::bit_cast<float>(0x3AAFC384u), std::bit_cast<float>(0x3C1D94F9u));  // 0.00134097, 0.00961804
  const F p46 = fusedMultiplyAdd(f2, F{} + std::bit_cast<float>(0x392230F1u), p45);  // 0.00015468
  const F p = fusedMultiplyAdd(f2, fusedMultiplyAdd(f2, p46, p23), p01);
  const F scale = std::bit_cast<F>(static_cast<U>((k + 127u) << 23));
  if constexpr (std::is_same_v<F, float>) {
    return y < lo ? 0.0f : p * scale;
  } else {
    const F scaled = p * scale;
    return y < lo ? F{} : scaled;
  }
}

// One block of scores s [n, m] (row stride ld, in units of log2 e) of query rows whose running
// maxima, sums and unnormalised outputs (o, row stride ldo, width Dv) cover the keys before this
// block: raises each maximum to the block's, rescales the row's sum and output to it, and
// replaces the scores by their weights 2^(s - max), adding them to the sum. `first` starts the
// rows afresh (nothing to rescale; the output is overwritten by the next product).
VORA_VECTOR_CLONES void softmaxBlock(float* s, int64_t n, int64_t m, int64_t ld, float* rowMax, float* rowSum,
                                     float* o, int64_t ldo, int64_t Dv, bool first) {
  for (int64_t r = 0; r < n; ++r) {
    float* x = s + r * ld;
    float top = fastmath::max16(x, m, -std::numeric_limits<float>::infinity());
    int64_t i = 0;
    float sum = 0.0f;
    if (!first) {
      if (top > rowMax[r]) {
        const float c = exp2Negative(rowMax[r] - top);
        float* out = o + r * ldo;
        for (int64_t j = 0; j < Dv; ++j) out[j] *= c;
        sum = rowSum[r] * c;
      } else {
        // Not raised (or NaN, which then reaches the sum below).
        top = top != top ? top : rowMax[r];
        sum = rowSum[r];
      }
    }
    Floats lanes = {};
    for (i = 0; i + kLanes <= m; i += kLanes) {
      const Floats e = exp2Negative(load16(x + i) - top);
      store16(x + i, e);
      lanes += e;
    }
    float tail = 0.0f;
    for (; i < m; ++i) {
      const float e = exp2Negative(x[i] - top);
      x[i] = e;
      tail += e;
    }
    float block = 0.0f;
    for (int j = 0; j < kLanes; ++j) block += lanes[j];
    rowMax[r] = top;
    rowSum[r] = sum + (block + tail);
  }
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The size of `blocks` equal blocks that cover `size`, rounded up to a multiple of `unit`.
int64_t blockSize(int64_t size, int64_t blocks, int64_t unit) {
  return std::min(size, ceilDiv(ceilDiv(size, blocks), unit) * unit);
}

}  // namespace

float attention_exp2(float y) { return exp2Negative(y); }

void attention(int64_t B, int64_t H, int64_t Hk, int64_t L, int64_t S, int64_t D, int64_t Dv, float scale,
               const AttentionOperand& q, const AttentionOperand& k, const AttentionOperand& v,
               const AttentionOutput& out) {
  if (B <= 0 || H <= 0 || L <= 0 || S <= 0) return;
  const int64_t group = H / Hk;
  // Enough query blocks for every thread where the rows allow it.
  const auto threads = static_cast<int64_t>(at::in_parallel_region() ? 1 : at::get_num_threads());
  int64_t queryBlocks = ceilDiv(L, kMaxQueries);
  while (B * H * queryBlocks < threads && ceilDiv(L, queryBlocks + 1) >= kMinQueries) ++queryBlocks;
  const int64_t bq = blockSize(L, queryBlocks, 8);
  queryBlocks = ceilDiv(L, bq);
  const int64_t bk = blockSize(S, ceilDiv(S, kMaxKeys), kPanelColumns);
  const int64_t keyBlocks = ceilDiv(S, bk);
  // Scores in units of log2 e, so that the weights are powers of two.
  const float alpha = scale * std::bit_cast<float>(0x3FB8AA3Bu);  // log2 e
  // Each key head's blocks packed once for all its query blocks: the keys times alpha as the
  // right operand of the scores, the values as that of the outputs.
  std::vector<std::optional<PackedWeight>> keys(static_cast<size_t>(B * Hk * keyBlocks)), values(keys.size());
  parallel_tiles(static_cast<int64_t>(keys.size()), [&](int64_t begin, int64_t end) {
    std::vector<float> scaled, rows;
    for (int64_t t = begin; t < end; ++t) {
      const int64_t bh = t / keyBlocks, s0 = (t % keyBlocks) * bk, m = std::min(bk, S - s0);
      const int64_t b = bh / Hk, hk = bh % Hk;
      const float* kt = k.data + b * k.batch + hk * k.head + s0 * k.row;
      const float* vt = v.data + b * v.batch + hk * v.head + s0 * v.row;
      // Rows of the keys and values are copied out of their operands first. When the heads are
      // interleaved in the rows, a head's rows are a few cache lines every row stride apart,
      // which the processor does not fetch ahead of the loop on its own.
      scaled.resize(static_cast<size_t>(m * D));
      rows.resize(static_cast<size_t>(m * Dv));
      for (int64_t i = 0; i < m; ++i) {
        if (i + kAhead < m) {
          prefetchRow(kt + (i + kAhead) * k.row, D);
          prefetchRow(vt + (i + kAhead) * v.row, Dv);
        }
        for (int64_t j = 0; j < D; ++j) scaled[size_t(i * D + j)] = alpha * kt[i * k.row + j];
        std::copy(vt + i * v.row, vt + i * v.row + Dv, rows.begin() + i * Dv);
      }
      keys[size_t(t)].emplace(scaled.data(), m, D, D, false);
      values[size_t(t)].emplace(PackedWeight::of_columns(rows.data(), m, Dv, Dv, PackedWeight::preferred_width(Dv)));
    }
  });
  // The queries and the running outputs of a block are kept in rows of their own width: rows of
  // the operands lie a power of two apart more often than not, and read in place their cache
  // lines would crowd into a few of the cache's sets.
  // The blocks are claimed one at a time: they cost the same, but the cores here do not all run
  // at the same speed, and a static share would leave the faster ones waiting.
  parallel_claims(B * H * queryBlocks, [&](const std::function<bool(int64_t&)>& claim) {
    std::vector<float> scores(static_cast<size_t>(bq * bk)), queries(static_cast<size_t>(bq * D)),
        outputs(static_cast<size_t>(bq * Dv));
    std::vector<float> rowMax(static_cast<size_t>(bq)), rowSum(static_cast<size_t>(bq));
    for (int64_t t; claim(t);) {
      const int64_t bh = t / queryBlocks, l0 = (t % queryBlocks) * bq;
      const int64_t n = std::min(bq, L - l0);
      const int64_t b = bh / H, h = bh % H, hk = h / group;
      const float* qt = q.data + b * q.batch + h * q.head + l0 * q.row;
      for (int64_t r = 0; r < n; ++r) {
        if (r + kAhead < n) prefetchRow(qt + (r + kAhead) * q.row, D);
        std::copy(qt + r * q.row, qt + r * q.row + D, queries.begin() + r * D);
      }
      float* o = outputs.data();
      for (int64_t kb = 0; kb < keyBlocks; ++kb) {
        const int64_t m = std::min(bk, S - kb * bk);
        const bool first = kb == 0;
        const size_t block = static_cast<size_t>((b * Hk + hk) * keyBlocks + kb);
        weight_product(n, {queries.data(), D, 1, D, 0}, *keys[block], nullptr, ProductFinish::none, scores.data(), m);
        softmaxBlock(scores.data(), n, m, m, rowMax.data(), rowSum.data(), o, Dv, Dv, first);
        const LeftRows weights{scores.data(), m, 1, m, 0};
        if (first) weight_product(n, weights, *values[block], nullptr, ProductFinish::none, o, Dv);
        else weight_product_add(n, weights, *values[block], o, Dv);
      }
      float* ot = out.data + b * out.batch + h * out.head + l0 * out.row;
      for (int64_t r = 0; r < n; ++r) {
        float* row = ot + r * out.row;
        const float* from = o + r * Dv;
        const float sum = rowSum[static_cast<size_t>(r)];
        for (int64_t j = 0; j < Dv; ++j) row[j] = from[j] / sum;
      }
    }
  });
}

}  // namespace mx::detail

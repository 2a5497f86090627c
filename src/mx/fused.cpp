// Fused element-wise kernels. Each walks its float32 operands once, in the memory order of the
// first full-size operand, cut into pieces of rows on the backend's threads; the row loops are
// plain loops built for several vector widths (vector_clones.h), so they need this file built
// without trapping math (src/CMakeLists.txt).
#include "mx/fused.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

#include "mx/backend.h"
#include "mx/fast_math.h"
#include "mx/fused_rows.h"
#include "mx/ops.h"
#include "mx/tiles.h"
#include "mx/vector_clones.h"

namespace mx {

namespace {

using detail::compute;
using detail::fail;
using detail::guarded;
using detail::result;
using fastmath::expApprox;

// ---- element functions ----

// Φ(x) = erfc(−x / √2) / 2 from the rational-exponential erfc of |x| / √2 (the erf of
// fast_math.h before its final 1 − ·): no cancellation for negative x, where Φ is small.
[[gnu::always_inline]] inline float geluOf(float x) {
  const float rsqrt2 = std::bit_cast<float>(0x3F3504F3u);  // 1/√2
  const float a = std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu) * rsqrt2;
  // From a = 9 on, erfc(a) / 2 is below 1e-36 and is taken as 0; the tail is computed at a held
  // there, so that none of its steps meets a number below the smallest normal float (each such
  // operation takes a slow assist).
  const float held = std::min(a, 9.0f);
  const float t = 1.0f / (1.0f + std::bit_cast<float>(0x3EA7BA05u) * held);  // 0.3275911
  float poly = std::bit_cast<float>(0x3F87DC22u);        // 1.061405429
  poly = poly * t + std::bit_cast<float>(0xBFBA00E3u);   // -1.453152027
  poly = poly * t + std::bit_cast<float>(0x3FB5F0E3u);   // 1.421413741
  poly = poly * t + std::bit_cast<float>(0xBE91A98Eu);   // -0.284496736
  poly = poly * t + std::bit_cast<float>(0x3E827906u);   // 0.254829592
  const float tail = 0.5f * (poly * t * expApprox(-(held * held)));  // erfc(a) / 2
  const float halfTail = a < 9.0f ? tail : 0.0f;
  return x * (x < 0.0f ? halfTail : 1.0f - halfTail);
}

// 1 / (1 + e^−x); NaN stays NaN (the exp's clamp would turn it into a number).
[[gnu::always_inline]] inline float sigmoidOf(float x) {
  const float s = 1.0f / (1.0f + expApprox(-x));
  return x == x ? s : x;
}

// ---- softmax over an inner axis ----

constexpr int64_t kSoftmaxColumns = 64;

// Columns [0, w) of one [D, inner] block (w <= kSoftmaxColumns, rows `inner` apart).
VORA_VECTOR_CLONES void softmaxColumns(const float* __restrict x, float* __restrict y, int64_t D, int64_t inner,
                                       int64_t w) {
  float m[kSoftmaxColumns], sum[kSoftmaxColumns];
  for (int64_t j = 0; j < w; ++j) {
    m[j] = x[j];
    sum[j] = 0.0f;
  }
  for (int64_t d = 1; d < D; ++d) {
    const float* row = x + d * inner;
    for (int64_t j = 0; j < w; ++j) m[j] = row[j] > m[j] ? row[j] : m[j];
  }
  for (int64_t d = 0; d < D; ++d) {
    const float* row = x + d * inner;
    float* out = y + d * inner;
    for (int64_t j = 0; j < w; ++j) {
      out[j] = expApprox(row[j] - m[j]);
      sum[j] += out[j];
    }
  }
  for (int64_t j = 0; j < w; ++j) sum[j] = 1.0f / sum[j];
  for (int64_t d = 0; d < D; ++d) {
    float* out = y + d * inner;
    for (int64_t j = 0; j < w; ++j) out[j] *= sum[j];
  }
}

// ---- block loops ----

// `rows` rows of `n` outputs: output row r starts at o + r·ldo and operand i's at in[i] + r·ld[i];
// along a row an operand steps by one element when its bit of `units` is set (operand 0 the
// highest bit), else it repeats one value. Whole blocks go to one call, so that short rows (the
// channels of a channels-last pixel) cost no call each.
struct Block {
  int64_t rows = 0, n = 0;
  float* o = nullptr;
  int64_t ldo = 0;
  std::array<const float*, 3> in{};
  std::array<int64_t, 3> ld{};
  int units = 0;
};

VORA_VECTOR_CLONES void geluRows(const Block& b) {
  for (int64_t r = 0; r < b.rows; ++r) {
    const float* x = b.in[0] + r * b.ld[0];
    float* o = b.o + r * b.ldo;
    for (int64_t i = 0; i < b.n; ++i) o[i] = geluOf(x[i]);
  }
}

// The sigmoids go through a block of their own before the product: in one loop with it, the
// compiler's code for the exp's clamp ran three times slower.
VORA_VECTOR_CLONES void gluRows(const Block& b) {
  constexpr int64_t kBlock = 256;
  float sig[kBlock];
  for (int64_t r = 0; r < b.rows; ++r) {
    const float* x = b.in[0] + r * b.ld[0];
    const float* g = b.in[1] + r * b.ld[1];
    float* o = b.o + r * b.ldo;
    for (int64_t i0 = 0; i0 < b.n; i0 += kBlock) {
      const int64_t m = std::min(kBlock, b.n - i0);
      for (int64_t i = 0; i < m; ++i) sig[i] = sigmoidOf(g[i0 + i]);
      for (int64_t i = 0; i < m; ++i) o[i0 + i] = x[i0 + i] * sig[i];
    }
  }
}

template <bool X, bool S, bool T>
[[gnu::always_inline]] inline void multiplyAddLoop(const Block& b) {
  for (int64_t r = 0; r < b.rows; ++r) {
    const float* x = b.in[0] + r * b.ld[0];
    const float* s = b.in[1] + r * b.ld[1];
    const float* t = b.in[2] + r * b.ld[2];
    float* o = b.o + r * b.ldo;
    for (int64_t i = 0; i < b.n; ++i) {
      const float p = x[X ? i : 0] * s[S ? i : 0];
      o[i] = p + t[T ? i : 0];
    }
  }
}

template <bool X, bool M, bool D>
[[gnu::always_inline]] inline void subtractDivideLoop(const Block& b) {
  for (int64_t r = 0; r < b.rows; ++r) {
    const float* x = b.in[0] + r * b.ld[0];
    const float* m = b.in[1] + r * b.ld[1];
    const float* d = b.in[2] + r * b.ld[2];
    float* o = b.o + r * b.ldo;
    for (int64_t i = 0; i < b.n; ++i) {
      const float c = x[X ? i : 0] - m[M ? i : 0];
      o[i] = c / d[D ? i : 0];
    }
  }
}

// The eight stride combinations of a three-operand loop, each compiled on its own.
#define VORA_THREE_OPERAND_ROWS(name, loop)                 \
  VORA_VECTOR_CLONES void name(const Block& b) {            \
    switch (b.units) {                                      \
      case 0: loop<false, false, false>(b); break;          \
      case 1: loop<false, false, true>(b); break;           \
      case 2: loop<false, true, false>(b); break;           \
      case 3: loop<false, true, true>(b); break;            \
      case 4: loop<true, false, false>(b); break;           \
      case 5: loop<true, false, true>(b); break;            \
      case 6: loop<true, true, false>(b); break;            \
      default: loop<true, true, true>(b); break;            \
    }                                                       \
  }
VORA_THREE_OPERAND_ROWS(multiplyAddRows, multiplyAddLoop)
VORA_THREE_OPERAND_ROWS(subtractDivideRows, subtractDivideLoop)
#undef VORA_THREE_OPERAND_ROWS

// ((x − mean) − rest) · inv, then · w + b per channel when affine. mean is the float nearest the
// mean and rest what it misses: x − mean is exact for x near the mean, so a mean far from zero
// costs no precision.
VORA_VECTOR_CLONES void normaliseRow(int64_t n, const float* x, float mean, float rest, float inv, const float* w,
                                     const float* b, float* o) {
  if (w == nullptr) {
    for (int64_t i = 0; i < n; ++i) o[i] = ((x[i] - mean) - rest) * inv;
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const float y = ((x[i] - mean) - rest) * inv;
    o[i] = y * w[i] + b[i];
  }
}

template <bool B, bool G, bool S, bool R>
[[gnu::always_inline]] inline void finishLoop(int64_t n, float* c, const float* b, const float* s, const float* r) {
  for (int64_t i = 0; i < n; ++i) {
    float v = c[i];
    if constexpr (B) v = v + b[i];
    if constexpr (G) v = geluOf(v);
    if constexpr (S) v = v * s[i];
    if constexpr (R) v = r[i] + v;
    c[i] = v;
  }
}

VORA_VECTOR_CLONES void finishRow(int64_t n, float* c, const float* b, const float* s, const float* r, bool gelu) {
  const int code = (b ? 8 : 0) | (gelu ? 4 : 0) | (s ? 2 : 0) | (r ? 1 : 0);
  switch (code) {
    case 0: break;
    case 1: finishLoop<false, false, false, true>(n, c, b, s, r); break;
    case 2: finishLoop<false, false, true, false>(n, c, b, s, r); break;
    case 3: finishLoop<false, false, true, true>(n, c, b, s, r); break;
    case 4: finishLoop<false, true, false, false>(n, c, b, s, r); break;
    case 5: finishLoop<false, true, false, true>(n, c, b, s, r); break;
    case 6: finishLoop<false, true, true, false>(n, c, b, s, r); break;
    case 7: finishLoop<false, true, true, true>(n, c, b, s, r); break;
    case 8: finishLoop<true, false, false, false>(n, c, b, s, r); break;
    case 9: finishLoop<true, false, false, true>(n, c, b, s, r); break;
    case 10: finishLoop<true, false, true, false>(n, c, b, s, r); break;
    case 11: finishLoop<true, false, true, true>(n, c, b, s, r); break;
    case 12: finishLoop<true, true, false, false>(n, c, b, s, r); break;
    case 13: finishLoop<true, true, false, true>(n, c, b, s, r); break;
    case 14: finishLoop<true, true, true, false>(n, c, b, s, r); break;
    default: finishLoop<true, true, true, true>(n, c, b, s, r); break;
  }
}

// ---- the walk ----

// Element operations per output, for the decision to go parallel.
constexpr int64_t kCheapCost = 2, kTranscendentalCost = 24;
// Outputs per task piece: long rows are cut so that every thread gets a share.
constexpr int64_t kPiece = 1 << 13;

// Float32 operands broadcast to one shape and the output, walked in the memory order of the
// first operand that spans the whole shape, with adjacent axes merged wherever every operand
// (and the output) steps through them as one. The inner axis has unit stride in the output and
// unit or zero stride in every operand: an operand with any other inner stride is copied first.
class Walk {
 public:
  Walk(std::vector<at::Tensor> operands, const Shape& shape) {
    const auto nd = static_cast<int64_t>(shape.size());
    const int64_t count = count_of(shape);
    for (at::Tensor& t : operands) t = t.expand(detail::dims(shape));
    std::vector<int64_t> order(static_cast<size_t>(nd));
    std::iota(order.begin(), order.end(), 0);
    // The lead: an operand that spans the shape with dense storage, else any that spans it.
    const at::Tensor* lead = nullptr;
    for (int pass = 0; pass < 2 && lead == nullptr; ++pass) {
      for (const at::Tensor& t : operands) {
        bool spans = t.numel() == count;
        for (int64_t d = 0; d < nd; ++d) spans = spans && (t.size(d) == 1 || t.stride(d) != 0);
        if (spans && (pass == 1 || t.is_non_overlapping_and_dense())) {
          lead = &t;
          break;
        }
      }
    }
    if (lead != nullptr) {
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t p, int64_t q) { return lead->stride(p) > lead->stride(q); });
    }
    std::vector<int64_t> sizes, inverse(static_cast<size_t>(nd));
    for (int64_t k = 0; k < nd; ++k) {
      sizes.push_back(shape[static_cast<size_t>(order[static_cast<size_t>(k)])]);
      inverse[static_cast<size_t>(order[static_cast<size_t>(k)])] = k;
    }
    out = at::empty(sizes, at::TensorOptions().dtype(at::kFloat)).permute(inverse);
    for (int attempt = 0;; ++attempt) {
      plan(operands, order);
      bool copied = false;
      for (size_t i = 0; i < operands.size(); ++i) {
        if (unit_[i] > 1) {
          operands[i] = operands[i].permute(order).contiguous().permute(inverse);
          copied = true;
        }
      }
      if (!copied || attempt > 0) break;
    }
    operands_ = std::move(operands);
    for (const at::Tensor& t : operands_) base_.push_back(t.data_ptr<float>());
  }

  at::Tensor out;

  // Calls rows(block) over the whole output (see Block), on the backend's threads: the two inner
  // axes make the blocks, cut so that each holds about kPiece outputs.
  template <class Rows>
  void run(int64_t cost, const Rows& rows) const {
    if (out.numel() == 0) return;
    const size_t k = sizes_.size(), ops = base_.size();
    const int64_t n = sizes_[k - 1], m = k >= 2 ? sizes_[k - 2] : 1;
    const size_t outer = k >= 2 ? k - 2 : 0;  // axes above the blocks
    const int64_t pieces = (n + kPiece - 1) / kPiece, piece = (n + pieces - 1) / pieces;
    const int64_t rowBlock = pieces > 1 ? 1 : std::max<int64_t>(1, kPiece / n);
    const int64_t perOuter = ((m + rowBlock - 1) / rowBlock) * pieces;
    Block shape;
    for (size_t i = 0; i < ops; ++i) shape.units = shape.units * 2 + (unit_[i] == 1 ? 1 : 0);
    shape.ldo = k >= 2 ? strides_[k - 2][0] : 0;
    for (size_t i = 0; i < ops; ++i) shape.ld[i] = k >= 2 ? strides_[k - 2][i + 1] : 0;
    float* const outBase = out.data_ptr<float>();
    detail::parallel_work(out.numel() / (n * m) * perOuter, out.numel() * cost, [&](int64_t u0, int64_t u1) {
      // Multi-index over the outer axes and the offsets it gives, the output's first.
      std::vector<int64_t> index(outer, 0), offset(ops + 1, 0);
      auto locate = [&](int64_t q) {
        std::fill(offset.begin(), offset.end(), 0);
        for (size_t d = outer; d-- > 0;) {
          index[d] = q % sizes_[d];
          q /= sizes_[d];
          for (size_t i = 0; i <= ops; ++i) offset[i] += index[d] * strides_[d][i];
        }
      };
      auto advance = [&] {
        for (size_t d = outer; d-- > 0;) {
          for (size_t i = 0; i <= ops; ++i) offset[i] += strides_[d][i];
          if (++index[d] < sizes_[d]) return;
          for (size_t i = 0; i <= ops; ++i) offset[i] -= index[d] * strides_[d][i];
          index[d] = 0;
        }
      };
      int64_t current = u0 / perOuter;
      locate(current);
      Block b = shape;
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t q = u / perOuter, rest = u % perOuter;
        for (; current < q; ++current) advance();
        const int64_t r0 = (rest / pieces) * rowBlock, j0 = (rest % pieces) * piece;
        b.rows = std::min(rowBlock, m - r0);
        b.n = std::min(piece, n - j0);
        b.o = outBase + offset[0] + r0 * shape.ldo + j0;
        for (size_t i = 0; i < ops; ++i) b.in[i] = base_[i] + offset[i + 1] + r0 * shape.ld[i] + (unit_[i] == 1 ? j0 : 0);
        rows(b);
      }
    });
  }

 private:
  // Merged sizes and strides (per axis: the output's, then each operand's) in walking order.
  void plan(const std::vector<at::Tensor>& operands, const std::vector<int64_t>& order) {
    sizes_.clear();
    strides_.clear();
    for (int64_t axis : order) {
      if (out.size(axis) == 1) continue;
      std::vector<int64_t> s{out.stride(axis)};
      for (const at::Tensor& t : operands) s.push_back(t.stride(axis));
      const int64_t size = out.size(axis);
      if (!sizes_.empty()) {
        // The previous (outer) axis and this one merge when each stride steps over this whole axis.
        bool merges = true;
        for (size_t i = 0; i < s.size(); ++i) merges = merges && strides_.back()[i] == s[i] * size;
        if (merges) {
          sizes_.back() *= size;
          strides_.back() = s;
          continue;
        }
      }
      sizes_.push_back(size);
      strides_.push_back(std::move(s));
    }
    if (sizes_.empty()) {  // a single element (or none)
      sizes_.push_back(out.numel() == 0 ? 0 : 1);
      strides_.emplace_back(operands.size() + 1, 1);
    }
    unit_.assign(operands.size(), 0);
    for (size_t i = 0; i < operands.size(); ++i) {
      const int64_t s = strides_.back()[i + 1];
      unit_[i] = sizes_.back() == 1 ? 0 : (s == 0 ? 0 : (s == 1 ? 1 : 2));
    }
    if (sizes_.back() == 1) {
      for (size_t i = 0; i < operands.size(); ++i) unit_[i] = 0;
    }
  }

  std::vector<at::Tensor> operands_;
  std::vector<const float*> base_;
  std::vector<int64_t> sizes_;
  std::vector<std::vector<int64_t>> strides_;
  std::vector<int> unit_;  // inner stride of each operand: 0, 1, or 2 for any other
};

Shape broadcast_shapes(const char* op, std::initializer_list<const array*> operands) {
  Shape out;
  for (const array* a : operands) {
    const Shape& s = a->shape();
    const size_t n = std::max(out.size(), s.size());
    Shape next(n);
    for (size_t i = 0; i < n; ++i) {
      const int64_t da = i < n - out.size() ? 1 : out[i - (n - out.size())];
      const int64_t db = i < n - s.size() ? 1 : s[i - (n - s.size())];
      if (da != db && da != 1 && db != 1) fail(op, "cannot broadcast " + detail::shapes_of(operands));
      next[i] = da == 1 ? db : da;
    }
    out = std::move(next);
  }
  return out;
}

Dtype float_result(Dtype t) { return is_floating_point(t) || t == complex64 ? t : float32; }

// Types whose fused loops run in float32: float32 itself and the half types, which round once.
bool fused_type(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

// The type of op2(op1(a, b), c): the intermediate is an ordinary (not weak) array.
Dtype chain_type(const array& a, const array& b, const array& c) {
  const Dtype first = detail::promote(a, b);
  if (c.impl()->weak) return is_floating_point(first) || first == complex64 ? first : float32;
  return detail::promote(first, c.dtype());
}

}  // namespace

namespace detail {

VORA_VECTOR_CLONES void glu_row(const float* a, const float* g, int64_t n, float* o) {
  constexpr int64_t kBlock = 256;
  float sig[kBlock];
  for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const int64_t m = std::min(kBlock, n - i0);
    for (int64_t i = 0; i < m; ++i) sig[i] = sigmoidOf(g[i0 + i]);
    for (int64_t i = 0; i < m; ++i) o[i0 + i] = a[i0 + i] * sig[i];
  }
}

void finish_dense(const DenseFinish& f, int64_t i0, int64_t j0, int64_t rows, int64_t columns, float* c,
                  int64_t ldc) {
  for (int64_t i = 0; i < rows; ++i) {
    finishRow(columns, c + i * ldc, f.bias ? f.bias + j0 : nullptr, f.scale ? f.scale + j0 : nullptr,
              f.residual ? f.residual + (i0 + i) * f.n + j0 : nullptr, f.gelu);
  }
}

}  // namespace detail

namespace fast {

array gelu(const array& x) {
  return guarded("gelu", {&x}, [&] {
    const Dtype r = float_result(x.dtype());
    if (!fused_type(r)) {
      const float sqrt2 = std::bit_cast<float>(0x3FB504F3u);
      return divide(multiply(x, add(erf(divide(x, array(sqrt2))), array(1.0f))), array(2.0f));
    }
    Walk walk({compute(x, float32)}, x.shape());
    walk.run(kTranscendentalCost, [](const Block& b) { geluRows(b); });
    return result(walk.out, r);
  });
}

array glu(const array& x, int axis) {
  return guarded("glu", {&x}, [&] {
    if (x.ndim() == 0) fail("glu", "0-d input");
    const int ax = detail::normalize_axis(axis, x.ndim(), "glu");
    const int64_t L = x.shape(ax);
    if (L % 2 != 0)
      fail("glu", "axis " + std::to_string(axis) + " of " + shape_string(x.shape()) + " has odd length");
    const Dtype r = float_result(x.dtype());
    if (!fused_type(r)) {
      const std::vector<array> halves = split(x, 2, ax);
      return multiply(halves[0], sigmoid(halves[1]));
    }
    const at::Tensor t = compute(x, float32);
    Shape half = x.shape();
    half[static_cast<size_t>(ax)] = L / 2;
    Walk walk({t.narrow(ax, 0, L / 2), t.narrow(ax, L / 2, L / 2)}, half);
    walk.run(kTranscendentalCost, [](const Block& b) {
      if (b.units == 3) {
        gluRows(b);
        return;
      }
      // A half of length one along the inner axis: one pair per row.
      for (int64_t r = 0; r < b.rows; ++r) {
        for (int64_t i = 0; i < b.n; ++i) {
          b.o[r * b.ldo + i] = b.in[0][r * b.ld[0] + ((b.units & 2) ? i : 0)] *
                               sigmoidOf(b.in[1][r * b.ld[1] + ((b.units & 1) ? i : 0)]);
        }
      }
    });
    return result(walk.out, r);
  });
}

array multiply_add(const array& x, const array& s, const array& t) {
  return guarded("multiply_add", {&x, &s, &t}, [&] {
    const Shape shape = broadcast_shapes("multiply_add", {&x, &s, &t});
    const Dtype r = chain_type(x, s, t);
    if (!fused_type(r) || !fused_type(detail::promote(x, s))) return add(multiply(x, s), t);
    Walk walk({compute(x, float32), compute(s, float32), compute(t, float32)}, shape);
    walk.run(kCheapCost, [](const Block& b) { multiplyAddRows(b); });
    return result(walk.out, r);
  });
}

array subtract_divide(const array& x, const array& m, const array& d) {
  return guarded("subtract_divide", {&x, &m, &d}, [&] {
    const Shape shape = broadcast_shapes("subtract_divide", {&x, &m, &d});
    const Dtype difference = detail::promote(x, m);
    Dtype r = chain_type(x, m, d);
    if (is_integral(r)) r = float32;
    if (!fused_type(r) || !fused_type(difference)) return divide(subtract(x, m), d);
    Walk walk({compute(x, float32), compute(m, float32), compute(d, float32)}, shape);
    walk.run(kCheapCost * 4, [](const Block& b) { subtractDivideRows(b); });
    return result(walk.out, r);
  });
}

array group_norm(const array& x, int groups, const std::optional<array>& weight, const std::optional<array>& bias,
                 float eps) {
  return guarded("group_norm", {&x}, [&] {
    if (x.ndim() < 2) fail("group_norm", "expects [B, ..., C], got " + shape_string(x.shape()));
    const int64_t B = x.shape(0), C = x.shape(-1), G = groups;
    if (G < 1 || C % G != 0)
      fail("group_norm", "channels " + std::to_string(C) + " not divisible by groups " + std::to_string(groups));
    if (weight.has_value() != bias.has_value()) fail("group_norm", "needs both weight and bias, or neither");
    if (weight && (weight->size() != C || bias->size() != C))
      fail("group_norm", "weight " + shape_string(weight->shape()) + " and bias " + shape_string(bias->shape()) +
                             " for " + std::to_string(C) + " channels");
    const Dtype r = float_result(x.dtype());
    if (!fused_type(r)) {
      const array g = reshape(x, {B, -1, G, C / G});
      const array mu = mean(g, {1, 3}, true);
      const array v = var(g, {1, 3}, true);
      array y = reshape(multiply(subtract(g, mu), rsqrt(add(v, array(eps)))), x.shape());
      if (weight) y = add(multiply(y, *weight), *bias);
      return y;
    }
    const at::Tensor t = compute(x, float32).contiguous();
    at::Tensor w, b;
    if (weight) {
      w = compute(*weight, float32).reshape({C}).contiguous();
      b = compute(*bias, float32).reshape({C}).contiguous();
    }
    at::Tensor out = at::empty_like(t);
    const int64_t P = B == 0 || C == 0 ? 0 : t.numel() / (B * C);  // positions per item
    const int64_t cpg = C / std::max<int64_t>(G, 1);
    if (t.numel() == 0) return result(out, r);
    const float* xp = t.data_ptr<float>();
    float* op = out.data_ptr<float>();
    // Positions per task: pieces of about kPiece values, so that every thread has a share.
    const int64_t span = std::max<int64_t>(1, kPiece / C), tasks = (P + span - 1) / span;
    // Per task and group: the sums of (x − shift) and of its square, shift being the group's
    // first value (it keeps the variance free of cancellation when the mean is large).
    std::vector<double> sums(static_cast<size_t>(B * tasks * G * 2), 0.0);
    detail::parallel_work(B * tasks, t.numel() * 2, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t bi = u / tasks, p0 = (u % tasks) * span, p1 = std::min(P, p0 + span);
        const float* item = xp + bi * P * C;
        double* acc = sums.data() + u * G * 2;
        for (int64_t g = 0; g < G; ++g) {
          const double shift = item[g * cpg];
          // Lane-wise partial sums, so that the loop runs in vector registers.
          constexpr int64_t kLanes = 8;
          double s[kLanes] = {}, q[kLanes] = {};
          for (int64_t p = p0; p < p1; ++p) {
            const float* v = item + p * C + g * cpg;
            int64_t c = 0;
            for (; c + kLanes <= cpg; c += kLanes) {
              for (int64_t l = 0; l < kLanes; ++l) {
                const double d = static_cast<double>(v[c + l]) - shift;
                s[l] += d;
                q[l] += d * d;
              }
            }
            for (; c < cpg; ++c) {
              const double d = static_cast<double>(v[c]) - shift;
              s[0] += d;
              q[0] += d * d;
            }
          }
          acc[2 * g] = std::accumulate(s, s + kLanes, 0.0);
          acc[2 * g + 1] = std::accumulate(q, q + kLanes, 0.0);
        }
      }
    });
    // Mean and 1/√(var + eps) per item and group, merged in task order.
    std::vector<float> mean(static_cast<size_t>(B * G)), rest(static_cast<size_t>(B * G)),
        inv(static_cast<size_t>(B * G));
    const double n = static_cast<double>(P * cpg);
    for (int64_t bi = 0; bi < B; ++bi) {
      for (int64_t g = 0; g < G; ++g) {
        double s = 0, q = 0;
        for (int64_t task = 0; task < tasks; ++task) {
          s += sums[static_cast<size_t>(((bi * tasks + task) * G + g) * 2)];
          q += sums[static_cast<size_t>(((bi * tasks + task) * G + g) * 2 + 1)];
        }
        const double shift = xp[bi * P * C + g * cpg];
        const double m = s / n, v = std::max(0.0, q / n - m * m);
        const auto nearest = static_cast<float>(shift + m);
        mean[static_cast<size_t>(bi * G + g)] = nearest;
        rest[static_cast<size_t>(bi * G + g)] = static_cast<float>((shift - nearest) + m);
        inv[static_cast<size_t>(bi * G + g)] = static_cast<float>(1.0 / std::sqrt(v + static_cast<double>(eps)));
      }
    }
    const float* wp = weight ? w.data_ptr<float>() : nullptr;
    const float* bp = weight ? b.data_ptr<float>() : nullptr;
    detail::parallel_work(B * tasks, t.numel() * 4, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t bi = u / tasks, p0 = (u % tasks) * span, p1 = std::min(P, p0 + span);
        for (int64_t p = p0; p < p1; ++p) {
          const int64_t base = (bi * P + p) * C;
          for (int64_t g = 0; g < G; ++g) {
            const int64_t c0 = g * cpg;
            const auto at = static_cast<size_t>(bi * G + g);
            normaliseRow(cpg, xp + base + c0, mean[at], rest[at], inv[at], wp ? wp + c0 : nullptr,
                         bp ? bp + c0 : nullptr, op + base + c0);
          }
        }
      }
    });
    return result(out, r);
  });
}

array pad(const array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, float value) {
  return guarded("pad", {&a}, [&] {
    const at::Tensor& t = detail::T(a);
    bool valid = static_cast<int>(widths.size()) == a.ndim(), any = false;
    for (const auto& [low, high] : widths) {
      valid = valid && low >= 0 && high >= 0;
      any = any || low > 0 || high > 0;
    }
    // The plain form says what is wrong, and row-major storage is its own order already.
    if (!valid || !any || t.is_contiguous()) return mx::pad(a, widths, value);
    const auto nd = static_cast<int64_t>(a.ndim());
    std::vector<int64_t> order(static_cast<size_t>(nd)), sizes, inverse(static_cast<size_t>(nd));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t p, int64_t q) { return t.stride(p) > t.stride(q); });
    for (int64_t k = 0; k < nd; ++k) {
      const auto d = static_cast<size_t>(order[static_cast<size_t>(k)]);
      sizes.push_back(a.shape(static_cast<int>(d)) + widths[d].first + widths[d].second);
      inverse[d] = k;
    }
    at::Tensor out = at::empty(sizes, t.options()).permute(inverse);
    const at::Tensor fill = detail::T(full({}, value, a.dtype()));
    // The borders of every axis (corners more than once), then the interior.
    for (int64_t d = 0; d < nd; ++d) {
      const auto [low, high] = widths[static_cast<size_t>(d)];
      if (low > 0) out.narrow(d, 0, low).copy_(fill);
      if (high > 0) out.narrow(d, low + a.shape(static_cast<int>(d)), high).copy_(fill);
    }
    at::Tensor interior = out;
    for (int64_t d = 0; d < nd; ++d) interior = interior.narrow(d, widths[static_cast<size_t>(d)].first, a.shape(static_cast<int>(d)));
    interior.copy_(t);
    return detail::wrap(out, a.dtype());
  });
}

}  // namespace fast
namespace detail {

void softmax_inner_axis(const float* x, float* y, int64_t outer, int64_t D, int64_t inner) {
  const int64_t blocks = (inner + kSoftmaxColumns - 1) / kSoftmaxColumns;
  parallel_work(outer * blocks, outer * D * inner * 16, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t o = t / blocks, j0 = (t % blocks) * kSoftmaxColumns;
      const int64_t at = o * D * inner + j0;
      softmaxColumns(x + at, y + at, D, inner, std::min(kSoftmaxColumns, inner - j0));
    }
  });
}

}  // namespace detail

}  // namespace mx

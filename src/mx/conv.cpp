// Channels-last convolutions over libtorch's channels-first kernels. The permuted views of
// channels-last data are libtorch's channels-last memory format, so no copies are made.
#include <algorithm>
#include <optional>
#include <utility>

#include "mx/backend.h"
#include "mx/fused.h"
#include "mx/fused_rows.h"
#include "mx/ops.h"
#include "mx/packed_product.h"
#include "mx/tiles.h"
#include "mx/weight_cache.h"

namespace mx {

using fast::ConvActivation;
using detail::compute;
using detail::fail;
using detail::guarded;
using detail::result;

namespace {

std::string conv_shapes(const array& input, const array& weight) {
  return "input " + shape_string(input.shape()) + ", weight " + shape_string(weight.shape());
}

// Elements of `a` per entry of `axis` (0 when that axis is empty): multiply-adds per output
// channel and position of a convolution weight, or input positions of a channels-last input.
double per_output(const array& a, int axis = 0) {
  const int64_t n = a.shape(axis);
  return n == 0 ? 0.0 : static_cast<double>(a.size() / n);
}

Dtype conv_type(const char* op, const array& input, const array& weight) {
  Dtype r = detail::promote(input.dtype(), weight.dtype());
  if (!is_floating_point(r)) fail(op, "needs floating-point operands, not " + std::string(dtype_name(r)));
  return r;
}

// Checks rank, groups and channels; `transposed` weights are [out, k..., in / groups] as well.
void check_conv(const char* op, const array& input, const array& weight, int spatial, int groups,
                const std::vector<int>& stride, const std::vector<int>& padding,
                const std::vector<int>& dilation) {
  if (input.ndim() != spatial + 2 || weight.ndim() != spatial + 2)
    fail(op, "expects " + std::to_string(spatial + 2) + "-d input and weight (" + conv_shapes(input, weight) + ")");
  if (groups < 1) fail(op, "groups must be positive");
  const int64_t cin = input.shape(-1), cout = weight.shape(0);
  if (cin % groups != 0 || cout % groups != 0 || weight.shape(-1) * groups != cin)
    fail(op, "channels do not match groups " + std::to_string(groups) + " (" + conv_shapes(input, weight) + ")");
  for (int i = 0; i < spatial; ++i) {
    if (stride[i] < 1 || dilation[i] < 1 || padding[i] < 0)
      fail(op, "stride and dilation must be positive and padding non-negative");
  }
}

// mx transposed-convolution weight [out, k..., in/groups] to libtorch's [in, out/groups, k...].
at::Tensor torch_transposed_weight(const at::Tensor& w, int groups) {
  const int64_t cout = w.size(0), cin_g = w.size(-1);
  const int spatial = static_cast<int>(w.dim()) - 2;
  std::vector<int64_t> grouped{groups, cout / groups};
  for (int i = 0; i < spatial; ++i) grouped.push_back(w.size(1 + i));
  grouped.push_back(cin_g);
  auto g = w.reshape(grouped);  // [G, out/G, k..., in/G]
  std::vector<int64_t> perm{0, spatial + 2, 1};
  for (int i = 0; i < spatial; ++i) perm.push_back(2 + i);
  std::vector<int64_t> out{groups * cin_g, cout / groups};
  for (int i = 0; i < spatial; ++i) out.push_back(w.size(1 + i));
  return g.permute(perm).reshape(out);
}

}  // namespace

namespace detail {

// rows[r, o] += bias[o] for r < count and o in [o0, o1), rows of `width` values.
void addRowBias(float* rows, int64_t count, int64_t width, const float* bias, int64_t o0, int64_t o1) {
  for (int64_t r = 0; r < count; ++r) {
    float* row = rows + r * width;
    for (int64_t o = o0; o < o1; ++o) row[o] += bias[o];
  }
}

// Transposed 2-d convolution, groups 1, as one matrix product of every input pixel with every
// kernel tap followed by an overlap-add of the taps into the output.
// x [N, H, W, Cin], w [Cout, KH, KW, Cin] (both float) -> [N, H', W', Cout].
at::Tensor conv_transpose2d_overlap_add(const at::Tensor& x, const at::Tensor& w, int sh, int sw,
                                           int ph, int pw, int dh, int dw) {
  const int64_t N = x.size(0), H = x.size(1), W = x.size(2), Cin = x.size(3);
  const int64_t Cout = w.size(0), KH = w.size(1), KW = w.size(2);
  const int64_t Hf = (H - 1) * sh + dh * (KH - 1) + 1, Wf = (W - 1) * sw + dw * (KW - 1) + 1;
  const int64_t Ho = Hf - 2 * ph, Wo = Wf - 2 * pw;
  auto taps = w.permute({3, 1, 2, 0}).reshape({Cin, KH * KW * Cout});
  auto cols = at::mm(x.reshape({N * H * W, Cin}), taps).view({N, H, W, KH, KW, Cout});
  auto full = at::zeros({N, Hf, Wf, Cout}, x.options());
  for (int64_t kh = 0; kh < KH; ++kh) {
    for (int64_t kw = 0; kw < KW; ++kw) {
      auto dst = full.slice(1, kh * dh, kh * dh + (H - 1) * sh + 1, sh)
                     .slice(2, kw * dw, kw * dw + (W - 1) * sw + 1, sw);
      dst.add_(cols.select(3, kh).select(3, kw));
    }
  }
  if (ph == 0 && pw == 0) return full;
  return full.slice(1, ph, ph + Ho).slice(2, pw, pw + Wo);
}

// Float32 transposed 2-d convolution, groups 1, written straight into its output: each output
// row gathers the input rows that reach it, and each (input row, kernel tap) pair is one small
// product whose result rows land at the stride of the output's width axis. Rows are cut into
// blocks of output columns so that a few long rows (a 1-d signal is one row) still give every
// thread work; a block only writes its own columns, and adds the bias [Cout] (when given) to them
// while they are in cache.
at::Tensor conv_transpose2d_rows(const at::Tensor& input, const at::Tensor& weight, const float* bias, int sh,
                                 int sw, int ph, int pw, int dh, int dw) {
  const at::Tensor x = input.contiguous(), w = weight.contiguous();
  const int64_t N = x.size(0), H = x.size(1), W = x.size(2), Cin = x.size(3);
  const int64_t Cout = w.size(0), KH = w.size(1), KW = w.size(2);
  const int64_t Ho = (H - 1) * sh + dh * (KH - 1) + 1 - 2 * ph;
  const int64_t Wo = (W - 1) * sw + dw * (KW - 1) + 1 - 2 * pw;
  auto out = at::empty({N, Ho, Wo, Cout}, x.options());
  const float* xp = x.data_ptr<float>();
  const float* wp = w.data_ptr<float>();
  float* op = out.data_ptr<float>();
  // At least 64 input columns per product; enough blocks for four per thread.
  const int64_t rows = N * Ho, minBlock = 64 * sw;
  const int64_t wanted = (4 * static_cast<int64_t>(at::get_num_threads()) + rows - 1) / rows;
  const int64_t blocks = std::max<int64_t>(1, std::min(wanted, Wo / minBlock));
  const int64_t blockWidth = (Wo + blocks - 1) / blocks;
  parallel_tiles(rows * blocks, [&](int64_t begin, int64_t end) {
    for (int64_t tile = begin; tile < end; ++tile) {
      const int64_t row = tile / blocks, n = row / Ho, oh = row % Ho;
      const int64_t o0 = (tile % blocks) * blockWidth, o1 = std::min(Wo, o0 + blockWidth);
      if (o0 >= o1) continue;
      float* dst = op + row * Wo * Cout;
      std::fill(dst + o0 * Cout, dst + o1 * Cout, 0.0f);
      for (int64_t kh = 0; kh < KH; ++kh) {
        const int64_t reach = oh + ph - kh * dh;  // h * sh for the input row h that reaches oh
        if (reach < 0 || reach % sh != 0 || reach / sh >= H) continue;
        const int64_t h = reach / sh;
        for (int64_t kw = 0; kw < KW; ++kw) {
          // Input columns w with o0 <= w * sw + kw * dw - pw < o1.
          const int64_t shift = kw * dw - pw;
          const int64_t w0 = o0 - shift <= 0 ? 0 : (o0 - shift + sw - 1) / sw;
          const int64_t last = o1 - 1 - shift;
          if (last < 0) continue;
          const int64_t w1 = std::min<int64_t>(W, last / sw + 1);
          if (w1 <= w0) continue;
          const float* a = xp + ((n * H + h) * W + w0) * Cin;
          const float* b = wp + (kh * KW + kw) * Cin;  // [Cout, Cin] with row stride KH*KW*Cin
          float* c = dst + (w0 * sw + shift) * Cout;
          gemm(false, true, w1 - w0, Cout, Cin, 1.0f, a, Cin, b, KH * KW * Cin, 1.0f, c, sw * Cout);
        }
      }
      if (bias) addRowBias(dst + o0 * Cout, o1 - o0, Cout, bias, 0, Cout);
    }
  });
  return out;
}

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// One axis of a convolution computed as weight products: for q < count, output index q·outStep +
// outOffset takes the input indices q·inStep + inOffset + j·tapStride of its taps j < taps. A plain
// convolution has outStep 1; a transposed one is `stride` such axes (its phases), each a plain
// convolution over the input with the taps that reach that phase.
struct Axis {
  int64_t inputs = 1, count = 1;
  int64_t inStep = 1, inOffset = 0, taps = 1, tapStride = 1, outStep = 1, outOffset = 0;

  // The q whose taps all lie inside the input: [lo, hi).
  int64_t lo() const {
    if (taps == 0) return 0;
    return std::clamp<int64_t>(-floorDiv(inOffset, inStep), 0, count);
  }
  int64_t hi() const {
    if (taps == 0) return count;
    return std::clamp<int64_t>(floorDiv(inputs - 1 - inOffset - (taps - 1) * tapStride, inStep) + 1, lo(), count);
  }
  int64_t input(int64_t q, int64_t j) const { return q * inStep + inOffset + j * tapStride; }
  int64_t output(int64_t q) const { return q * outStep + outOffset; }
};

// A convolution of channels-last x [N, H, W, Cin] into y [N, Ho, Wo, Cres] as weight products: the
// rows of one product are the output columns q of one output row, their windows read in place (lda
// = inStep·Cin along W), the taps along H being the chunks (W·Cin·tapStride apart) of runs of
// taps·Cin contiguous floats along W; with one tap along H, taps along W that are not contiguous
// (dilation) are the chunks instead. Windows that reach outside the input are copied, zero-padded,
// into a block with the same chunks. The weight's contraction runs over (tap along H, tap along W,
// input channel).
struct ConvProducts {
  const float* x;
  int64_t N, H, W, Cin;
  Axis h, w;
  const PackedWeight* weight;
  const float* bias;
  ProductFinish finish;
  float* y;
  int64_t Ho, Wo, Cres;  // Cres: channels of an output pixel
  ColumnGroups groups = {};

  // Whether the windows along W are runs of contiguous channels-last pixels (or chunks alone).
  static bool supported(const Axis& h, const Axis& w) { return h.taps <= 1 || w.taps <= 1 || w.tapStride == 1; }

  int64_t chunks() const { return h.taps == 0 || w.taps == 0 ? 1 : h.taps > 1 || w.tapStride == 1 ? h.taps : w.taps; }
  int64_t run() const {
    if (h.taps == 0 || w.taps == 0) return 0;
    return h.taps > 1 || w.tapStride == 1 ? w.taps * Cin : Cin;
  }
  int64_t chunkStride() const { return h.taps > 1 ? h.tapStride * W * Cin : w.tapStride * Cin; }

  // Output columns [q0, q1) of output row qh of item n, their windows read in place.
  void inPlace(int64_t n, int64_t qh, int64_t q0, int64_t q1) const {
    if (q1 <= q0) return;
    // Without taps nothing is read.
    const float* a = h.taps == 0 || w.taps == 0 ? x : x + ((n * H + h.input(qh, 0)) * W + w.input(q0, 0)) * Cin;
    weight_product(q1 - q0, LeftRows{a, w.inStep * Cin, chunks(), run(), chunkStride()}, *weight, bias, finish,
                   out(n, qh, q0), w.outStep * Cres, groups);
  }

  // The same with the windows copied into `block` first (any window, padding included).
  void copied(int64_t n, int64_t qh, int64_t q0, int64_t q1, std::vector<float>& block) const {
    if (q1 <= q0) return;
    const int64_t k = weight->rows();
    block.assign(static_cast<size_t>((q1 - q0) * std::max<int64_t>(k, 1)), 0.0f);
    for (int64_t q = q0; q < q1; ++q) {
      float* row = block.data() + (q - q0) * k;
      for (int64_t jh = 0; jh < h.taps; ++jh) {
        const int64_t ih = h.input(qh, jh);
        if (ih < 0 || ih >= H) continue;
        for (int64_t jw = 0; jw < w.taps; ++jw) {
          const int64_t iw = w.input(q, jw);
          if (iw < 0 || iw >= W) continue;
          const float* src = x + ((n * H + ih) * W + iw) * Cin;
          std::copy(src, src + Cin, row + (jh * w.taps + jw) * Cin);
        }
      }
    }
    weight_product(q1 - q0, LeftRows{block.data(), std::max<int64_t>(k, 1), chunks(), run(), run()}, *weight, bias,
                   finish, out(n, qh, q0), w.outStep * Cres, groups);
  }

  float* out(int64_t n, int64_t qh, int64_t q) const { return y + ((n * Ho + h.output(qh)) * Wo + w.output(q)) * Cres; }

  // Output columns [q0, q1) of row qh of item n.
  void row(int64_t n, int64_t qh, int64_t q0, int64_t q1, std::vector<float>& block) const {
    const bool inside = qh >= h.lo() && qh < h.hi();
    const int64_t a = inside ? std::clamp(w.lo(), q0, q1) : q1, b = inside ? std::clamp(w.hi(), a, q1) : q1;
    copied(n, qh, q0, a, block);
    inPlace(n, qh, a, b);
    copied(n, qh, b, q1, block);
  }

  void run_all() const {
    if (N * h.count * w.count == 0) return;
    std::vector<float> block;
    if (N * h.count == 1) {  // one long row: its products share the threads themselves
      row(0, 0, 0, w.count, block);
      return;
    }
    // Rows cut into blocks of output columns, enough blocks for about four per thread.
    const int64_t rows = N * h.count;
    const int64_t perRow = std::max<int64_t>(1, (4 * compute_threads() + rows - 1) / rows);
    const int64_t width = std::max(std::min<int64_t>(w.count, 48), (w.count + perRow - 1) / perRow);
    const int64_t blocks = (w.count + width - 1) / width;
    parallel_tiles(rows * blocks, [&](int64_t begin, int64_t end) {
      std::vector<float> local;
      for (int64_t t = begin; t < end; ++t) {
        const int64_t r = t / blocks, q0 = t % blocks * width;
        row(r / h.count, r % h.count, q0, std::min(w.count, q0 + width), local);
      }
    });
  }
};

ProductFinish finishOf(ConvActivation act) {
  return act == ConvActivation::gelu  ? ProductFinish::gelu
         : act == ConvActivation::glu ? ProductFinish::glu
                                      : ProductFinish::none;
}

// A plain convolution axis: stride s, padding p, dilation d, K taps over n inputs.
Axis plainAxis(int64_t n, int64_t K, int64_t s, int64_t p, int64_t d) {
  Axis a;
  a.inputs = n;
  a.count = (n + 2 * p - d * (K - 1) - 1) / s + 1;
  a.inStep = s, a.inOffset = -p, a.taps = K, a.tapStride = d;
  return a;
}

// Phase r of a transposed convolution axis (stride s, padding p, dilation d, K taps, n inputs,
// `outputs` outputs): output index q·s + r takes the taps k with (q·s + r + p − k·d) divisible by
// s, from input index (q·s + r + p − k·d) / s; listed from the largest k, so that the inputs
// ascend. `taps` gets those k.
Axis phaseAxis(int64_t n, int64_t K, int64_t s, int64_t p, int64_t d, int64_t outputs, int64_t r,
               std::vector<int64_t>& taps) {
  taps.clear();
  for (int64_t k = K - 1; k >= 0; --k)
    if (((r + p - k * d) % s + s) % s == 0) taps.push_back(k);
  Axis a;
  a.inputs = n;
  a.count = r < outputs ? (outputs - r + s - 1) / s : 0;
  a.inStep = 1, a.outStep = s, a.outOffset = r;
  a.taps = static_cast<int64_t>(taps.size());
  a.inOffset = taps.empty() ? 0 : (r + p - taps[0] * d) / s;
  a.tapStride = taps.size() > 1 ? (taps[0] - taps[1]) * d / s : 1;
  return a;
}

}  // namespace

// Float32 convolution, groups 1, of channels-last x [N, H, W, Cin] by w [Cout, KH, KW, Cin] as
// weight products (see ConvProducts), the bias and the activation applied in the products' tiles.
// False (and nothing computed) when the taps along W are dilated while there are several along H.
bool conv2d_products(const at::Tensor& input, const at::Tensor& weight, const float* bias, std::pair<int, int> s,
                     std::pair<int, int> p, std::pair<int, int> d, ConvActivation act, at::Tensor& out) {
  const at::Tensor x = input.contiguous(), w = weight.contiguous();
  const int64_t N = x.size(0), H = x.size(1), W = x.size(2), Cin = x.size(3);
  const int64_t Cout = w.size(0), KH = w.size(1), KW = w.size(2);
  const Axis ah = plainAxis(H, KH, s.first, p.first, d.first), aw = plainAxis(W, KW, s.second, p.second, d.second);
  if (!ConvProducts::supported(ah, aw)) return false;
  const bool gated = act == ConvActivation::glu;
  const int64_t Cres = gated ? Cout / 2 : Cout;
  out = at::empty({N, ah.count, aw.count, Cres}, x.options());
  const auto packed = packed_rows(w, gated);
  ConvProducts{x.data_ptr<float>(),   N,        H,        W,   Cin, ah, aw, packed.get(), bias, finishOf(act),
               out.data_ptr<float>(), ah.count, aw.count, Cres}
      .run_all();
  return true;
}

namespace {

// The phases of one transposed axis, consecutive phases whose windows are the same (count, first
// input, taps and their spacing) merged: with no padding and a kernel a multiple of the stride, all
// of them. A merged class is one product whose columns are its phases' outputs.
struct PhaseClass {
  Axis axis;                               // of its first phase, the output step the stride
  int64_t first = 0, phases = 1;           // phases first ..< first + phases
  std::vector<std::vector<int64_t>> taps;  // each phase's kernel taps, in the axis' order
  bool single = false;                     // the outputs of a single input, one tap each
};

std::vector<PhaseClass> phaseClasses(int64_t n, int64_t K, int64_t s, int64_t p, int64_t d, int64_t outputs) {
  std::vector<PhaseClass> classes;
  std::vector<int64_t> taps;
  // A single input along an undilated axis reaches output o through tap o + p alone: one class
  // whose phases are the outputs themselves, one tap each. The phases of the stride would take
  // their windows' other taps against the zeros outside the input.
  if (n == 1 && d == 1 && K > 1) {
    PhaseClass one{Axis{}, 0, outputs, {}, true};
    for (int64_t o = 0; o < outputs; ++o) one.taps.push_back({o + p});
    return {one};
  }
  for (int64_t r = 0; r < s; ++r) {
    const Axis a = phaseAxis(n, K, s, p, d, outputs, r, taps);
    if (!classes.empty()) {
      PhaseClass& last = classes.back();
      const Axis& b = last.axis;
      if (a.count == b.count && a.inOffset == b.inOffset && a.taps == b.taps &&
          (a.taps <= 1 || a.tapStride == b.tapStride)) {
        ++last.phases;
        last.taps.push_back(taps);
        continue;
      }
    }
    classes.push_back(PhaseClass{a, r, 1, {taps}});
  }
  return classes;
}

}  // namespace

// Float32 transposed convolution, groups 1, of x [N, H, W, Cin] by w [Cout, KH, KW, Cin]: each
// phase (rh, rw) of the output (rows rh, rh + sh, ..., columns rw, rw + sw, ...) is a plain
// convolution of the input with the taps that reach it, so every output value is one sum, written
// once: no overlap-add. Phases with the same windows share one product (see PhaseClass): along W
// their outputs are side by side, along H they are column groups Wo·Cout apart. False when a
// phase's taps along W are not contiguous while there are several along H.
bool conv_transpose2d_products(const at::Tensor& input, const at::Tensor& weight, const float* bias,
                               std::pair<int, int> s, std::pair<int, int> p, std::pair<int, int> d, at::Tensor& out) {
  const at::Tensor x = input.contiguous(), w = weight.contiguous();
  const int64_t N = x.size(0), H = x.size(1), W = x.size(2), Cin = x.size(3);
  const int64_t Cout = w.size(0), KH = w.size(1), KW = w.size(2);
  const int64_t Ho = (H - 1) * s.first + d.first * (KH - 1) + 1 - 2 * p.first;
  const int64_t Wo = (W - 1) * s.second + d.second * (KW - 1) + 1 - 2 * p.second;
  const auto hs = phaseClasses(H, KH, s.first, p.first, d.first, Ho);
  const auto ws = phaseClasses(W, KW, s.second, p.second, d.second, Wo);
  for (const auto& ch : hs)
    for (const auto& cw : ws)
      if (!ConvProducts::supported(ch.axis, cw.axis)) return false;
  out = at::empty({N, Ho, Wo, Cout}, x.options());
  const float* wp = w.data_ptr<float>();
  // Bias per product column: the same Cout values for every phase.
  std::vector<float> biases;
  for (const auto& ch : hs)
    for (const auto& cw : ws) {
      const int64_t phases = ch.phases * cw.phases, th = ch.axis.taps, tw = cw.axis.taps;
      // The class pair's weight [phases x Cout, taps along H, taps along W, Cin], gathered from the
      // kernel: row ((a·cw.phases + b)·Cout + o) for phase (ch.first + a, cw.first + b).
      const auto packed = packed_weight(
          w,
          {3, ch.first, ch.phases, cw.first, cw.phases, ch.axis.count, cw.axis.count, ch.single, cw.single, s.first,
           s.second, p.first, p.second, d.first, d.second},
          [&] {
            const int64_t k = th * tw * Cin;
            std::vector<float> gathered(static_cast<size_t>(phases * Cout * std::max<int64_t>(k, 1)));
            for (int64_t a = 0; a < ch.phases; ++a)
              for (int64_t b = 0; b < cw.phases; ++b)
                for (int64_t o = 0; o < Cout; ++o) {
                  float* row = gathered.data() + ((a * cw.phases + b) * Cout + o) * k;
                  for (int64_t i = 0; i < th; ++i)
                    for (int64_t j = 0; j < tw; ++j) {
                      const float* src =
                          wp + ((o * KH + ch.taps[size_t(a)][size_t(i)]) * KW + cw.taps[size_t(b)][size_t(j)]) * Cin;
                      std::copy(src, src + Cin, row + (i * tw + j) * Cin);
                    }
                }
            return PackedWeight(gathered.data(), phases * Cout, k, std::max<int64_t>(k, 1), false,
                                PackedWeight::preferred_width(phases * Cout), PackedWeight::Lifetime::lasting);
          });
      const float* b = nullptr;
      if (bias) {
        biases.resize(static_cast<size_t>(phases * Cout));
        for (int64_t i = 0; i < phases; ++i) std::copy(bias, bias + Cout, biases.begin() + i * Cout);
        b = biases.data();
      }
      // Along H the phases' outputs are rows Wo·Cout apart; along W they are side by side.
      const ColumnGroups groups = ch.phases > 1 ? ColumnGroups{cw.phases * Cout, Wo * Cout} : ColumnGroups{};
      ConvProducts{x.data_ptr<float>(),   N,  H,  W,    Cin,   ch.axis, cw.axis, packed.get(), b, ProductFinish::none,
                   out.data_ptr<float>(), Ho, Wo, Cout, groups}
          .run_all();
    }
  return true;
}

}  // namespace detail

namespace {

using BiasRef = const std::optional<array>&;

// The bias [Cout] of a convolution in the compute type r, or an undefined tensor without one.
at::Tensor bias_tensor(const char* op, BiasRef bias, int64_t cout, Dtype r) {
  if (!bias) return {};
  if (bias->ndim() != 1 || bias->shape(0) != cout)
    fail(op, "bias " + shape_string(bias->shape()) + " does not match " + std::to_string(cout) + " output channels");
  return compute(*bias, r).contiguous();
}

// y + bias along the last (channel) axis, for the paths whose kernels do not take it.
at::Tensor with_bias(const at::Tensor& y, const at::Tensor& b) { return b.defined() ? y + b : y; }

const float* float_bias(const at::Tensor& b) { return b.defined() ? b.data_ptr<float>() : nullptr; }

// The activation of a convolution's result y (channels last) where its kernel did not apply it.
at::Tensor activated(const at::Tensor& y, ConvActivation act, Dtype r) {
  if (act == ConvActivation::none) return y;
  const array a = result(y, r);
  return compute(act == ConvActivation::gelu ? fast::gelu(a) : fast::glu(a, -1), r);
}

void check_gate(const char* op, const array& weight, ConvActivation act) {
  if (act == ConvActivation::glu && weight.shape(0) % 2 != 0)
    fail(op, "a gated activation needs an even number of output channels, not " + std::to_string(weight.shape(0)));
}

array conv1d_impl(const array& input, const array& weight, BiasRef bias, int stride, int padding, int dilation,
                  int groups, ConvActivation act = ConvActivation::none) {
  return guarded("conv1d", {&input, &weight}, [&] {
    check_conv("conv1d", input, weight, 1, groups, {stride}, {padding}, {dilation});
    check_gate("conv1d", weight, act);
    const int64_t L = input.shape(1), K = weight.shape(1);
    if (L + 2 * padding < dilation * (K - 1) + 1)
      fail("conv1d", "kernel larger than padded input (" + conv_shapes(input, weight) + ")");
    Dtype r = conv_type("conv1d", input, weight);
    const at::Tensor b = bias_tensor("conv1d", bias, weight.shape(0), r);
    if (r == float32 && groups == 1) {
      at::Tensor y;
      const bool done = detail::conv2d_products(compute(input, r).unsqueeze(1), compute(weight, r).unsqueeze(1),
                                                float_bias(b), {1, stride}, {0, padding}, {1, dilation}, act, y);
      if (!done) fail("conv1d", "internal: the product path refused a 1-d convolution");
      y = y.squeeze(1);
      const double gate = act == ConvActivation::glu ? 2.0 : 1.0;
      profile::flops(2.0 * gate * static_cast<double>(y.numel()) * per_output(weight));
      return result(y, r);
    }
    auto x = compute(input, r).permute({0, 2, 1});
    auto w = compute(weight, r).permute({0, 2, 1});
    auto y = at::conv1d(x, w, b, stride, padding, dilation, groups);
    profile::flops(2.0 * static_cast<double>(y.numel()) * per_output(weight));
    return result(activated(y.permute({0, 2, 1}), act, r), r);
  });
}

array conv2d_impl(const array& input, const array& weight, BiasRef bias, std::pair<int, int> stride,
                  std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return guarded("conv2d", {&input, &weight}, [&] {
    check_conv("conv2d", input, weight, 2, groups, {stride.first, stride.second},
               {padding.first, padding.second}, {dilation.first, dilation.second});
    for (int i = 0; i < 2; ++i) {
      int64_t n = input.shape(1 + i), k = weight.shape(1 + i);
      int p = i ? padding.second : padding.first, d = i ? dilation.second : dilation.first;
      if (n + 2 * p < d * (k - 1) + 1)
        fail("conv2d", "kernel larger than padded input (" + conv_shapes(input, weight) + ")");
    }
    Dtype r = conv_type("conv2d", input, weight);
    const at::Tensor b = bias_tensor("conv2d", bias, weight.shape(0), r);
    auto x = compute(input, r).permute({0, 3, 1, 2});
    auto w = compute(weight, r).permute({0, 3, 1, 2});
    auto y = at::conv2d(x, w, b, {stride.first, stride.second}, {padding.first, padding.second},
                           {dilation.first, dilation.second}, groups);
    profile::flops(2.0 * static_cast<double>(y.numel()) * per_output(weight));
    return result(y.permute({0, 2, 3, 1}), r);
  });
}

at::Tensor conv_transpose2d_tensor(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b, std::pair<int, int> s,
                                   std::pair<int, int> p, std::pair<int, int> d, int groups) {
  if (groups == 1 && x.scalar_type() == at::kFloat && w.scalar_type() == at::kFloat) {
    at::Tensor y;
    if (detail::conv_transpose2d_products(x, w, float_bias(b), s, p, d, y)) return y;
    return detail::conv_transpose2d_rows(x, w, float_bias(b), s.first, s.second, p.first, p.second, d.first, d.second);
  }
  if (groups == 1)
    return with_bias(
        detail::conv_transpose2d_overlap_add(x, w, s.first, s.second, p.first, p.second, d.first, d.second), b);
  auto y = at::conv_transpose2d(x.permute({0, 3, 1, 2}), torch_transposed_weight(w, groups), {},
                                   {s.first, s.second}, {p.first, p.second}, 0, groups, {d.first, d.second});
  return with_bias(y.permute({0, 2, 3, 1}), b);
}

void check_transposed_size(const char* op, const array& input, const array& weight, int axis, int s, int p,
                           int d) {
  int64_t n = input.shape(axis), k = weight.shape(axis);
  if ((n - 1) * s + d * (k - 1) + 1 - 2 * p <= 0)
    fail(op, "padding leaves no output (" + conv_shapes(input, weight) + ")");
}

array conv_transpose1d_impl(const array& input, const array& weight, BiasRef bias, int stride, int padding,
                            int dilation, int groups) {
  return guarded("conv_transpose1d", {&input, &weight}, [&] {
    check_conv("conv_transpose1d", input, weight, 1, groups, {stride}, {padding}, {dilation});
    check_transposed_size("conv_transpose1d", input, weight, 1, stride, padding, dilation);
    Dtype r = conv_type("conv_transpose1d", input, weight);
    const at::Tensor b = bias_tensor("conv_transpose1d", bias, weight.shape(0), r);
    // The signal as one row of the 2-d form, so that each kernel tap is one long product.
    auto x = compute(input, r).unsqueeze(1);
    auto w = compute(weight, r).unsqueeze(1);
    auto y = conv_transpose2d_tensor(x, w, b, {1, stride}, {0, padding}, {1, dilation}, groups);
    profile::flops(2.0 * per_output(input, -1) * static_cast<double>(weight.size()));
    return result(y.squeeze(1), r);
  });
}

array conv_transpose2d_impl(const array& input, const array& weight, BiasRef bias, std::pair<int, int> stride,
                            std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return guarded("conv_transpose2d", {&input, &weight}, [&] {
    check_conv("conv_transpose2d", input, weight, 2, groups, {stride.first, stride.second},
               {padding.first, padding.second}, {dilation.first, dilation.second});
    check_transposed_size("conv_transpose2d", input, weight, 1, stride.first, padding.first, dilation.first);
    check_transposed_size("conv_transpose2d", input, weight, 2, stride.second, padding.second, dilation.second);
    Dtype r = conv_type("conv_transpose2d", input, weight);
    const at::Tensor b = bias_tensor("conv_transpose2d", bias, weight.shape(0), r);
    auto y = conv_transpose2d_tensor(compute(input, r), compute(weight, r), b, stride, padding, dilation, groups);
    profile::flops(2.0 * per_output(input, -1) * static_cast<double>(weight.size()));
    return result(y, r);
  });
}

}  // namespace

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups) {
  return conv1d_impl(input, weight, std::nullopt, stride, padding, dilation, groups);
}

array conv2d(const array& input, const array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups) {
  return conv2d_impl(input, weight, std::nullopt, stride, padding, dilation, groups);
}

array conv_transpose1d(const array& input, const array& weight, int stride, int padding, int dilation,
                       int groups) {
  return conv_transpose1d_impl(input, weight, std::nullopt, stride, padding, dilation, groups);
}

array conv_transpose2d(const array& input, const array& weight, std::pair<int, int> stride,
                       std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return conv_transpose2d_impl(input, weight, std::nullopt, stride, padding, dilation, groups);
}

namespace fast {

array conv1d(const array& input, const array& weight, const std::optional<array>& bias, int stride, int padding,
             int dilation, int groups) {
  return conv1d_impl(input, weight, bias, stride, padding, dilation, groups);
}

array conv2d(const array& input, const array& weight, const std::optional<array>& bias, std::pair<int, int> stride,
             std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return conv2d_impl(input, weight, bias, stride, padding, dilation, groups);
}

array conv1d(const array& input, const array& weight, const std::optional<array>& bias, ConvActivation activation,
             int stride, int padding, int dilation, int groups) {
  return conv1d_impl(input, weight, bias, stride, padding, dilation, groups, activation);
}

array conv_transpose1d(const array& input, const array& weight, const std::optional<array>& bias, int stride,
                       int padding, int dilation, int groups) {
  return conv_transpose1d_impl(input, weight, bias, stride, padding, dilation, groups);
}

array conv_transpose2d(const array& input, const array& weight, const std::optional<array>& bias,
                       std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                       int groups) {
  return conv_transpose2d_impl(input, weight, bias, stride, padding, dilation, groups);
}

}  // namespace fast

}  // namespace mx

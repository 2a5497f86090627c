// Channels-last convolutions over libtorch's channels-first kernels. The permuted views of
// channels-last data are libtorch's channels-last memory format, so no copies are made.
#include <algorithm>
#include <optional>
#include <utility>

#include "mx/backend.h"
#include "mx/fused.h"
#include "mx/fused_rows.h"
#include "mx/tiles.h"
#include "mx/ops.h"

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

// Float32 1-d convolution, groups 1, as products over the channels-last input read in place:
// output row t takes the input rows t·s − p + k·d. With dilation 1, taps g·s … g·s + s − 1 of a
// row are s consecutive input rows, one contiguous run of s·Cin values, and consecutive output
// rows' runs start s·Cin values apart: for the interior rows (whose windows need no padding)
// each group of s taps is then one product [rows, s·Cin] x [s·Cin, Cout] with that part of the
// weight as it is stored. Rows near the ends, and every row when dilated, add one product per
// tap that reaches the input. Tiles of rows and output channels share the work; each writes
// only its own block, and adds the bias [Cout] (when given) and the activation while the block
// is in cache. The gated activation computes the tile's channels of both halves into a scratch
// block and writes their gated product, so the result has Cout / 2 channels.
at::Tensor conv1d_products(const at::Tensor& input, const at::Tensor& weight, const float* bias, int s, int p, int d,
                           ConvActivation act) {
  const at::Tensor x = input.contiguous(), w = weight.contiguous();
  const int64_t N = x.size(0), L = x.size(1), Cin = x.size(2);
  const int64_t Cout = w.size(0), K = w.size(1);
  const bool gated = act == ConvActivation::glu;
  const int64_t Cres = gated ? Cout / 2 : Cout;  // channels of the result
  const int64_t Lout = (L + 2 * p - d * (K - 1) - 1) / s + 1;
  auto out = at::empty({N, Lout, Cres}, x.options());
  if (N * Lout * Cres == 0) return out;
  const float* xp = x.data_ptr<float>();
  const float* wp = w.data_ptr<float>();
  float* op = out.data_ptr<float>();
  // Rows whose whole window lies inside the input: t·s − p >= 0 and t·s − p + d·(K − 1) <= L − 1.
  const int64_t inLo = (p + s - 1) / s;
  const int64_t lastStart = L - 1 + p - d * (K - 1);
  const int64_t inHi = lastStart < 0 ? 0 : std::min(Lout, lastStart / s + 1);  // exclusive
  // Tiles of at most 256 computed channels (128 of each half when gated) and enough row blocks
  // for four tiles per thread.
  const int64_t threads = static_cast<int64_t>(at::get_num_threads());
  const int64_t maxWidth = gated ? 128 : 256;
  const int64_t colBlocks = (Cres + maxWidth - 1) / maxWidth, colWidth = (Cres + colBlocks - 1) / colBlocks;
  const int64_t rowsWanted = std::max<int64_t>(1, (4 * threads + N * colBlocks - 1) / (N * colBlocks));
  const int64_t rowHeight = std::clamp<int64_t>((Lout + rowsWanted - 1) / rowsWanted, 16, 256);
  const int64_t rowBlocks = (Lout + rowHeight - 1) / rowHeight;
  parallel_tiles(N * rowBlocks * colBlocks, [&](int64_t begin, int64_t end) {
    std::vector<float> scratch(gated ? static_cast<size_t>(rowHeight * 2 * colWidth) : 0);
    for (int64_t tile = begin; tile < end; ++tile) {
      const int64_t n = tile / (rowBlocks * colBlocks), rest = tile % (rowBlocks * colBlocks);
      const int64_t t0 = (rest / colBlocks) * rowHeight, t1 = std::min(Lout, t0 + rowHeight);
      const int64_t o0 = (rest % colBlocks) * colWidth, o1 = std::min(Cres, o0 + colWidth);
      if (t0 >= t1 || o0 >= o1) continue;
      const float* xn = xp + n * L * Cin;
      // Output channels [c0, c1) of rows [t0, t1), row t at dst + (t − t0)·ldd, with the bias.
      auto channels = [&](int64_t c0, int64_t c1, float* dst, int64_t ldd) {
        auto zero = [&](int64_t r0, int64_t r1) {
          for (int64_t t = r0; t < r1; ++t) std::fill(dst + (t - t0) * ldd, dst + (t - t0) * ldd + (c1 - c0), 0.0f);
        };
        // Without input channels every row is zero (plus the bias).
        const bool empty = Cin == 0;
        if (empty) zero(t0, t1);
        // Rows [a, b): one product per group of s taps over their contiguous runs.
        const int64_t a = d == 1 && !empty ? std::clamp(inLo, t0, t1) : t1;
        const int64_t b = d == 1 && !empty ? std::clamp(inHi, a, t1) : t1;
        for (int64_t g = 0; a < b && g * s < K; ++g) {
          const int64_t taps = std::min<int64_t>(s, K - g * s);
          gemm(false, true, b - a, c1 - c0, taps * Cin, 1.0f, xn + (a * s - p + g * s) * Cin, s * Cin,
               wp + c0 * K * Cin + g * s * Cin, K * Cin, g == 0 ? 0.0f : 1.0f, dst + (a - t0) * ldd, ldd);
        }
        // The other rows, [t0, a) and [b, t1), tap by tap.
        for (const auto& [r0, r1] : {std::pair{t0, a}, std::pair{b, t1}}) {
          if (r0 >= r1 || empty) continue;
          zero(r0, r1);
          for (int64_t k = 0; k < K; ++k) {
            // Rows t with 0 <= t·s + shift < L.
            const int64_t shift = k * d - p;
            const int64_t lo = std::max(r0, shift >= 0 ? int64_t{0} : (-shift + s - 1) / s);
            const int64_t hi = L - shift <= 0 ? lo : std::min(r1, (L - 1 - shift) / s + 1);
            if (lo >= hi) continue;
            gemm(false, true, hi - lo, c1 - c0, Cin, 1.0f, xn + (lo * s + shift) * Cin, s * Cin,
                 wp + c0 * K * Cin + k * Cin, K * Cin, 1.0f, dst + (lo - t0) * ldd, ldd);
          }
        }
        if (bias) addRowBias(dst, t1 - t0, ldd, bias + c0, 0, c1 - c0);
      };
      float* yn = op + (n * Lout + t0) * Cres + o0;
      if (!gated) {
        channels(o0, o1, yn, Cres);
        if (act == ConvActivation::gelu) {
          DenseFinish finish;
          finish.gelu = true;
          finish_dense(finish, 0, 0, t1 - t0, o1 - o0, yn, Cres);
        }
        continue;
      }
      const int64_t width = o1 - o0;
      float* halves = scratch.data();
      channels(o0, o1, halves, 2 * width);
      channels(Cres + o0, Cres + o1, halves + width, 2 * width);
      for (int64_t t = 0; t < t1 - t0; ++t) {
        glu_row(halves + t * 2 * width, halves + t * 2 * width + width, width, yn + t * Cres);
      }
    }
  });
  return out;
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
      auto y = detail::conv1d_products(compute(input, r), compute(weight, r), float_bias(b), stride, padding,
                                       dilation, act);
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

at::Tensor conv_transpose2d_tensor(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b,
                                      std::pair<int, int> s, std::pair<int, int> p, std::pair<int, int> d,
                                      int groups) {
  if (groups == 1 && x.scalar_type() == at::kFloat && w.scalar_type() == at::kFloat)
    return detail::conv_transpose2d_rows(x, w, float_bias(b), s.first, s.second, p.first, p.second, d.first,
                                         d.second);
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

#include <gtest/gtest.h>

#include "helpers.h"
#include "mx/fused.h"
#include "mx/mx.h"
#include "mx/packed_product.h"

namespace {

using mxtest::all_close;
using mxtest::random_array;

// Channels-last 2-d convolution from the definition: x [N, H, W, C], w [O, KH, KW, C/G].
std::vector<float> naive_conv2d(const mx::array& x, const mx::array& w, int sh, int sw, int ph, int pw, int dh,
                                int dw, int G, mx::Shape& out_shape) {
  const int64_t N = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
  const int64_t O = w.shape(0), KH = w.shape(1), KW = w.shape(2), Cg = C / G, Og = O / G;
  const int64_t Ho = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1, Wo = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
  auto xv = x.to_float_vector(), wv = w.to_float_vector();
  std::vector<float> out(N * Ho * Wo * O, 0.0f);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t i = 0; i < Ho; ++i)
      for (int64_t j = 0; j < Wo; ++j)
        for (int64_t o = 0; o < O; ++o) {
          double acc = 0;
          const int64_t g = o / Og;
          for (int64_t a = 0; a < KH; ++a)
            for (int64_t b = 0; b < KW; ++b) {
              int64_t y = i * sh - ph + a * dh, z = j * sw - pw + b * dw;
              if (y < 0 || y >= H || z < 0 || z >= W) continue;
              for (int64_t c = 0; c < Cg; ++c)
                acc += double(xv[((n * H + y) * W + z) * C + g * Cg + c]) * wv[((o * KH + a) * KW + b) * Cg + c];
            }
          out[((n * Ho + i) * Wo + j) * O + o] = static_cast<float>(acc);
        }
  out_shape = {N, Ho, Wo, O};
  return out;
}

// Transposed convolution from its scatter definition: every input pixel adds its kernel,
// weighted, at stride steps; w [O, KH, KW, C/G].
std::vector<float> naive_conv_transpose2d(const mx::array& x, const mx::array& w, int sh, int sw, int ph, int pw,
                                          int dh, int dw, int G, mx::Shape& out_shape) {
  const int64_t N = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
  const int64_t O = w.shape(0), KH = w.shape(1), KW = w.shape(2), Cg = C / G, Og = O / G;
  const int64_t Ho = (H - 1) * sh - 2 * ph + dh * (KH - 1) + 1, Wo = (W - 1) * sw - 2 * pw + dw * (KW - 1) + 1;
  auto xv = x.to_float_vector(), wv = w.to_float_vector();
  std::vector<double> acc(N * Ho * Wo * O, 0.0);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t i = 0; i < H; ++i)
      for (int64_t j = 0; j < W; ++j)
        for (int64_t o = 0; o < O; ++o) {
          const int64_t g = o / Og;
          for (int64_t a = 0; a < KH; ++a)
            for (int64_t b = 0; b < KW; ++b) {
              int64_t y = i * sh + a * dh - ph, z = j * sw + b * dw - pw;
              if (y < 0 || y >= Ho || z < 0 || z >= Wo) continue;
              for (int64_t c = 0; c < Cg; ++c)
                acc[((n * Ho + y) * Wo + z) * O + o] +=
                    double(xv[((n * H + i) * W + j) * C + g * Cg + c]) * wv[((o * KH + a) * KW + b) * Cg + c];
            }
        }
  out_shape = {N, Ho, Wo, O};
  return std::vector<float>(acc.begin(), acc.end());
}

struct Conv2dCase {
  mx::Shape x, w;
  std::pair<int, int> stride, padding, dilation;
  int groups;
};

const std::vector<Conv2dCase> kConv2dCases = {
    {{1, 7, 5, 3}, {4, 3, 2, 3}, {1, 1}, {0, 0}, {1, 1}, 1},
    {{2, 9, 6, 3}, {5, 3, 1, 3}, {2, 1}, {1, 0}, {1, 1}, 1},
    {{1, 8, 7, 4}, {6, 2, 3, 2}, {1, 2}, {0, 1}, {2, 1}, 2},
    {{2, 6, 6, 6}, {3, 3, 3, 2}, {2, 2}, {1, 1}, {1, 2}, 3},
    {{1, 5, 4, 2}, {3, 5, 1, 2}, {1, 1}, {2, 0}, {1, 1}, 1},
};

TEST(Convolution, Conv2dMatchesTheDefinition) {
  for (size_t i = 0; i < kConv2dCases.size(); ++i) {
    const auto& c = kConv2dCases[i];
    SCOPED_TRACE(i);
    auto x = random_array(c.x, 10 + i), w = random_array(c.w, 20 + i);
    mx::Shape shape;
    auto want = naive_conv2d(x, w, c.stride.first, c.stride.second, c.padding.first, c.padding.second,
                             c.dilation.first, c.dilation.second, c.groups, shape);
    auto y = mx::conv2d(x, w, c.stride, c.padding, c.dilation, c.groups);
    EXPECT_EQ(y.shape(), shape);
    EXPECT_TRUE(all_close(y, want, 1e-5f, 1e-5f));
  }
}

TEST(Convolution, Conv1dMatchesTheDefinition) {
  struct Case {
    mx::Shape x, w;
    int stride, padding, dilation, groups;
  };
  const std::vector<Case> cases = {
      {{1, 11, 3}, {4, 3, 3}, 1, 0, 1, 1},
      {{2, 10, 4}, {6, 5, 2}, 2, 2, 1, 2},
      {{1, 13, 2}, {3, 3, 2}, 3, 1, 2, 1},
      {{3, 8, 6}, {6, 1, 1}, 1, 0, 1, 6},
      // Float32 with one group runs as products over the input in place: windows that need the
      // padding at either end, a stride above the kernel, dilation, a kernel longer than the
      // input, one output row, and lengths and widths that are cut into several tiles.
      {{2, 700, 5}, {9, 8, 5}, 4, 2, 1, 1},
      {{1, 600, 3}, {300, 3, 3}, 1, 1, 1, 1},
      {{1, 517, 4}, {5, 3, 4}, 1, 2, 2, 1},
      {{2, 301, 3}, {7, 2, 3}, 5, 3, 1, 1},
      {{1, 3, 2}, {4, 5, 2}, 1, 2, 1, 1},
      {{1, 9, 2}, {3, 9, 2}, 1, 0, 1, 1},
      {{3, 40, 16}, {20, 1, 16}, 2, 0, 1, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto x = random_array(c.x, 30 + i), w = random_array(c.w, 40 + i);
    mx::Shape shape;
    auto x2 = mx::expand_dims(x, 2), w2 = mx::expand_dims(w, 2);
    auto want = naive_conv2d(x2, w2, c.stride, 1, c.padding, 0, c.dilation, 1, c.groups, shape);
    auto y = mx::conv1d(x, w, c.stride, c.padding, c.dilation, c.groups);
    EXPECT_EQ(y.shape(), (mx::Shape{shape[0], shape[1], shape[3]}));
    EXPECT_TRUE(all_close(y, want, 1e-5f, 1e-5f));
  }
}

const std::vector<Conv2dCase> kTransposeCases = {
    {{1, 5, 4, 3}, {4, 3, 2, 3}, {1, 1}, {0, 0}, {1, 1}, 1},
    {{2, 6, 5, 3}, {2, 8, 1, 3}, {4, 1}, {2, 0}, {1, 1}, 1},  // long kernel along one axis
    {{1, 4, 3, 5}, {3, 2, 3, 5}, {3, 2}, {1, 1}, {2, 1}, 1},  // stride above the kernel, dilation
    {{1, 5, 5, 4}, {6, 3, 3, 2}, {2, 2}, {1, 0}, {1, 1}, 2},  // grouped
    {{1, 3, 6, 2}, {3, 2, 4, 2}, {1, 3}, {0, 2}, {1, 1}, 1},  // padding clips both width ends
    {{2, 4, 5, 3}, {2, 3, 3, 3}, {2, 2}, {2, 3}, {1, 2}, 1},  // padding with dilation on width
    // Long rows, cut into several column blocks (also the 1-d form, along the first axis).
    {{2, 300, 1, 3}, {2, 8, 1, 3}, {4, 1}, {2, 0}, {1, 1}, 1},
    {{1, 2, 700, 3}, {2, 2, 7, 3}, {1, 3}, {0, 3}, {1, 2}, 1},
    // Without padding and with kernels a multiple of the stride every phase has the same windows,
    // so all of them are one product: along both axes, along H alone with a bias-free long row.
    {{1, 3, 50, 4}, {5, 2, 8, 4}, {2, 4}, {0, 0}, {1, 1}, 1},
    {{2, 130, 1, 5}, {3, 8, 1, 5}, {4, 1}, {0, 0}, {1, 1}, 1},
    // A single input row or column: each output takes one tap, the outputs are one product's
    // column groups; with padding, along both axes at once, and dilated (which keeps the phases).
    {{2, 1, 40, 6}, {5, 8, 1, 6}, {4, 1}, {0, 0}, {1, 1}, 1},
    {{1, 1, 30, 4}, {3, 7, 3, 4}, {3, 2}, {2, 1}, {1, 1}, 1},
    {{2, 1, 1, 3}, {2, 4, 5, 3}, {2, 3}, {1, 1}, {1, 1}, 1},
    {{1, 1, 20, 3}, {2, 3, 1, 3}, {2, 1}, {0, 0}, {2, 1}, 1},
};

TEST(Convolution, TransposedConvolutionsMatchTheScatterDefinition) {
  for (size_t i = 0; i < kTransposeCases.size(); ++i) {
    const auto& c = kTransposeCases[i];
    SCOPED_TRACE(i);
    auto x = random_array(c.x, 50 + i), w = random_array(c.w, 60 + i);
    mx::Shape shape;
    auto want = naive_conv_transpose2d(x, w, c.stride.first, c.stride.second, c.padding.first, c.padding.second,
                                       c.dilation.first, c.dilation.second, c.groups, shape);
    auto y = mx::conv_transpose2d(x, w, c.stride, c.padding, c.dilation, c.groups);
    EXPECT_EQ(y.shape(), shape);
    EXPECT_TRUE(all_close(y, want, 1e-5f, 1e-5f));
    // The same along one axis through conv_transpose1d (second axis of size 1).
    if (c.w[2] == 1 && c.x[2] > 0) {
      auto x1 = mx::take(x, 0, 2), w1 = mx::take(w, 0, 2);
      auto y1 = mx::conv_transpose1d(x1, w1, c.stride.first, c.padding.first, c.dilation.first, c.groups);
      mx::Shape s1;
      auto want1 = naive_conv_transpose2d(mx::expand_dims(x1, 2), mx::expand_dims(w1, 2), c.stride.first, 1,
                                          c.padding.first, 0, c.dilation.first, 1, c.groups, s1);
      EXPECT_EQ(y1.shape(), (mx::Shape{s1[0], s1[1], s1[3]}));
      EXPECT_TRUE(all_close(y1, want1, 1e-5f, 1e-5f));
    }
  }
}

double dot(const mx::array& a, const mx::array& b) {
  auto x = a.to_float_vector(), y = b.to_float_vector();
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += double(x[i]) * y[i];
  return s;
}

TEST(Convolution, TransposeIsTheAdjointOfConvolution) {
  // <conv(x, w), y> = <x, conv_transpose(y, w')>, w' = w with its in and out axes swapped.
  struct Case {
    mx::Shape x, w;
    std::pair<int, int> stride, padding, dilation;
  };
  // Input sizes chosen so the transposed output has the input's size exactly.
  const std::vector<Case> cases = {
      {{1, 9, 7, 3}, {5, 3, 2, 3}, {2, 1}, {1, 0}, {1, 1}},
      {{2, 10, 6, 2}, {4, 4, 1, 2}, {2, 1}, {1, 0}, {1, 1}},
      {{1, 12, 8, 4}, {3, 2, 3, 4}, {3, 1}, {0, 1}, {2, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto x = random_array(c.x, 70 + i), w = random_array(c.w, 80 + i);
    auto cx = mx::conv2d(x, w, c.stride, c.padding, c.dilation);
    auto y = random_array(cx.shape(), 90 + i);
    auto ty = mx::conv_transpose2d(y, mx::swapaxes(w, 0, -1), c.stride, c.padding, c.dilation);
    ASSERT_EQ(ty.shape(), x.shape());
    double lhs = dot(cx, y), rhs = dot(x, ty);
    EXPECT_NEAR(lhs, rhs, 1e-4 * (1 + std::fabs(lhs)));
  }
  // One-dimensional.
  auto x = random_array({2, 12, 3}, 1), w = random_array({5, 4, 3}, 2);
  auto cx = mx::conv1d(x, w, 2, 1);
  auto y = random_array(cx.shape(), 3);
  auto ty = mx::conv_transpose1d(y, mx::swapaxes(w, 0, -1), 2, 1);
  ASSERT_EQ(ty.shape(), x.shape());
  EXPECT_NEAR(dot(cx, y), dot(x, ty), 1e-4 * (1 + std::fabs(dot(cx, y))));
}

TEST(Convolution, BiasInsideTheConvolutionEqualsConvolutionThenAdd) {
  // Each kind with one group in float32 (the product kernels), grouped, and in float16.
  for (const mx::Dtype t : {mx::float32, mx::float16}) {
    for (const int groups : {1, 2}) {
      SCOPED_TRACE(std::string(mx::dtype_name(t)) + " groups " + std::to_string(groups));
      const auto in = [&](const mx::Shape& s, uint32_t seed) { return mx::astype(random_array(s, seed), t); };
      const mx::array bias = in({6}, 1);
      const mx::array x1 = in({2, 300, 4}, 2), w1 = in({6, 5, 4 / groups}, 3);
      EXPECT_TRUE(all_close(mx::fast::conv1d(x1, w1, bias, 2, 2, 1, groups),
                            mx::add(mx::conv1d(x1, w1, 2, 2, 1, groups), bias).to_float_vector(), 2e-3f, 2e-3f));
      const mx::array x2 = in({1, 9, 40, 4}, 4), w2 = in({6, 3, 2, 4 / groups}, 5);
      EXPECT_TRUE(all_close(mx::fast::conv2d(x2, w2, bias, {2, 1}, {1, 0}, {1, 2}, groups),
                            mx::add(mx::conv2d(x2, w2, {2, 1}, {1, 0}, {1, 2}, groups), bias).to_float_vector(), 2e-3f, 2e-3f));
      if (groups == 1) {
        const mx::array wt = in({6, 8, 4}, 6), wt2 = in({6, 3, 3, 4}, 7);
        EXPECT_TRUE(all_close(mx::fast::conv_transpose1d(x1, wt, bias, 4, 2),
                              mx::add(mx::conv_transpose1d(x1, wt, 4, 2), bias).to_float_vector(), 2e-3f, 2e-3f));
        EXPECT_TRUE(all_close(mx::fast::conv_transpose2d(x2, wt2, bias, {2, 2}, {1, 0}),
                              mx::add(mx::conv_transpose2d(x2, wt2, {2, 2}, {1, 0}), bias).to_float_vector(), 2e-3f, 2e-3f));
        // Phases that share one product along the first axis, each with the bias.
        const mx::array wt3 = in({6, 4, 1, 4}, 11);
        EXPECT_TRUE(all_close(mx::fast::conv_transpose2d(x2, wt3, bias, {2, 1}),
                              mx::add(mx::conv_transpose2d(x2, wt3, {2, 1}), bias).to_float_vector(), 2e-3f, 2e-3f));
        // One input row: its outputs as column groups of one product, each with the bias.
        const mx::array row = in({2, 1, 40, 4}, 12);
        EXPECT_TRUE(all_close(mx::fast::conv_transpose2d(row, wt3, bias, {2, 1}, {1, 0}),
                              mx::add(mx::conv_transpose2d(row, wt3, {2, 1}, {1, 0}), bias).to_float_vector(), 2e-3f,
                              2e-3f));
      }
    }
  }
  // Without a bias they are the plain convolutions; a bias of another width is refused.
  const mx::array x = random_array({1, 20, 3}, 8), w = random_array({5, 3, 3}, 9);
  EXPECT_EQ(mx::fast::conv1d(x, w, std::nullopt).to_float_vector(), mx::conv1d(x, w).to_float_vector());
  EXPECT_NE(mxtest::error_text([&] { mx::fast::conv1d(x, w, random_array({4}, 10)); }).find("bias [4]"),
            std::string::npos);
}

// The activations inside the convolution give the values of the convolution then fast::gelu or
// fast::glu over the channels: bit for bit in float32 (the product kernels, tiles of rows and of
// each gated half's channels included: 300 channels per half span three tiles), within rounding
// for the composed paths (grouped, float16).
TEST(Convolution, ActivationsInsideTheConvolutionEqualConvolutionThenActivation) {
  using mx::fast::ConvActivation;
  const auto then = [](const mx::array& y, ConvActivation act) {
    return act == ConvActivation::gelu ? mx::fast::gelu(y) : mx::fast::glu(y, -1);
  };
  struct Case1 {
    mx::Shape x, w;
    int stride, padding, dilation, groups;
    mx::Dtype type;
  };
  for (const Case1& c : {Case1{{2, 700, 6}, {600, 1, 6}, 1, 0, 1, 1, mx::float32},
                        Case1{{1, 301, 5}, {8, 8, 5}, 4, 2, 1, 1, mx::float32},
                        Case1{{2, 90, 4}, {6, 3, 4}, 1, 1, 1, 1, mx::float32},
                        Case1{{1, 60, 3}, {4, 3, 3}, 2, 2, 2, 1, mx::float32},
                        Case1{{2, 50, 4}, {6, 3, 2}, 1, 1, 1, 2, mx::float32},
                        Case1{{1, 50, 4}, {6, 3, 4}, 1, 1, 1, 1, mx::float16}}) {
    for (const ConvActivation act : {ConvActivation::gelu, ConvActivation::glu}) {
      SCOPED_TRACE(mx::shape_string(c.w) + " " + std::string(mx::dtype_name(c.type)) +
                   (act == ConvActivation::glu ? " glu" : " gelu"));
      const mx::array x = mx::astype(random_array(c.x, 11), c.type), w = mx::astype(random_array(c.w, 12), c.type);
      const mx::array bias = mx::astype(random_array({c.w[0]}, 13), c.type);
      const mx::array got = mx::fast::conv1d(x, w, bias, act, c.stride, c.padding, c.dilation, c.groups);
      const mx::array want = then(mx::fast::conv1d(x, w, bias, c.stride, c.padding, c.dilation, c.groups), act);
      ASSERT_EQ(got.shape(), want.shape());
      if (c.type == mx::float32 && c.groups == 1) {
        EXPECT_EQ(got.to_float_vector(), want.to_float_vector());
      } else {
        EXPECT_TRUE(mxtest::arrays_close(got, want, 1e-2f, 1e-2f));
      }
    }
  }
  // The gate needs an even channel count.
  EXPECT_NE(mxtest::error_text([&] {
              mx::fast::conv1d(random_array({1, 9, 2}, 17), random_array({5, 1, 2}, 18), std::nullopt,
                               ConvActivation::glu);
            }).find("even number of output channels"),
            std::string::npos);
}

TEST(Convolution, HalfInputsAndShapeErrors) {
  auto x = random_array({1, 6, 5, 4}, 5), w = random_array({3, 3, 2, 4}, 6);
  auto want = mx::conv2d(x, w);
  auto h = mx::conv2d(mx::astype(x, mx::float16), mx::astype(w, mx::float16));
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_TRUE(mxtest::arrays_close(h, want, 2e-2f, 1e-2f));
  auto th = mx::conv_transpose2d(mx::astype(want, mx::bfloat16), mx::astype(mx::swapaxes(w, 0, -1), mx::bfloat16));
  EXPECT_EQ(th.dtype(), mx::bfloat16);
  EXPECT_TRUE(mxtest::arrays_close(th, mx::conv_transpose2d(want, mx::swapaxes(w, 0, -1)), 0.2f, 3e-2f));

  std::string e = mxtest::error_text([&] { mx::conv2d(x, random_array({3, 3, 2, 5}, 7)); });
  EXPECT_NE(e.find("[1, 6, 5, 4]"), std::string::npos) << e;
  EXPECT_NE(e.find("[3, 3, 2, 5]"), std::string::npos) << e;
  EXPECT_NE(mxtest::error_text([&] { mx::conv1d(random_array({1, 2, 3}, 1), random_array({2, 5, 3}, 2)); }), "");
  EXPECT_NE(mxtest::error_text([&] { mx::conv2d(x, w, {1, 1}, {0, 0}, {1, 1}, 3); }), "");
}

}  // namespace

TEST(Convolution, PackedWeightsLiveAsLongAsTheirWeights) {
  // A weight is packed at its first product and reused while it lives; another weight (or another
  // view of the same storage) gets a packed form of its own, and a freed weight's form goes.
  const int64_t before = mx::detail::packed_weight_count();
  {
    const mx::array x = random_array({1, 40, 6}, 1), w = random_array({10, 3, 6}, 2);
    const std::vector<float> y = mx::conv1d(x, w).to_float_vector();
    EXPECT_EQ(mx::detail::packed_weight_count(), before + 1);
    EXPECT_EQ(mx::conv1d(x, w).to_float_vector(), y);
    EXPECT_EQ(mx::detail::packed_weight_count(), before + 1);
    const mx::array twice = mx::multiply(w, mx::array(2.0f));
    const std::vector<float> y2 = mx::conv1d(x, twice).to_float_vector();
    EXPECT_EQ(mx::detail::packed_weight_count(), before + 2);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_FLOAT_EQ(y2[i], 2.0f * y[i]) << i;
    // The first five output channels alone: a view of the same storage.
    const mx::array half = mx::slice(w, {0, 0, 0}, {5, 3, 6});
    const std::vector<float> y3 = mx::conv1d(x, half).to_float_vector();
    EXPECT_EQ(mx::detail::packed_weight_count(), before + 3);
    for (size_t i = 0; i < 40 - 2; ++i)
      for (size_t c = 0; c < 5; ++c) ASSERT_EQ(y3[i * 5 + c], y[i * 10 + c]) << i << ", " << c;
  }
  EXPECT_EQ(mx::detail::packed_weight_count(), before);
}

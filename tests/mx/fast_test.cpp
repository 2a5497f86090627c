#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "helpers.h"
#include "mx/attention_kernel.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::random_array;

// softmax(q k^T * scale) v per batch and head, in double.
std::vector<float> naive_attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale) {
  const int64_t B = q.shape(0), H = q.shape(1), L = q.shape(2), D = q.shape(3);
  const int64_t Hk = k.shape(1), S = k.shape(2), Dv = v.shape(3);
  auto qv = q.to_float_vector(), kv = k.to_float_vector(), vv = v.to_float_vector();
  std::vector<float> out;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h) {
      const int64_t hk = h / (H / Hk);
      for (int64_t l = 0; l < L; ++l) {
        std::vector<double> w(S);
        double top = -1e300, z = 0;
        for (int64_t s = 0; s < S; ++s) {
          double d = 0;
          for (int64_t i = 0; i < D; ++i)
            d += double(qv[((b * H + h) * L + l) * D + i]) * kv[((b * Hk + hk) * S + s) * D + i];
          w[s] = d * scale;
          top = std::max(top, w[s]);
        }
        for (auto& x : w) z += (x = std::exp(x - top));
        for (int64_t j = 0; j < Dv; ++j) {
          double acc = 0;
          for (int64_t s = 0; s < S; ++s) acc += w[s] / z * vv[((b * Hk + hk) * S + s) * Dv + j];
          out.push_back(static_cast<float>(acc));
        }
      }
    }
  return out;
}

TEST(Attention, MatchesSoftmaxOfScaledScoresTimesValues) {
  struct Case {
    int64_t B, H, Hk, L, S, D, Dv;
    float scale;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 5, 5, 4, 4, 0.5f},
      {2, 3, 3, 7, 11, 6, 5, 0.4f},
      {1, 2, 2, 600, 37, 8, 8, 0.35f},  // several query blocks and a short last one
      {1, 4, 2, 9, 13, 4, 3, 1.0f},     // two query heads share each key head
      {1, 1, 1, 3, 1, 2, 2, 10.0f},     // one key: the output is that value
      {2, 2, 1, 401, 1700, 20, 24, 0.3f},  // query and key blocks with short last ones, shared keys
      {1, 3, 3, 17, 33, 48, 48, 0.2f},  // a width of 48, as the transformer's heads
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto q = random_array({c.B, c.H, c.L, c.D}, 1 + i, -2, 2);
    auto k = random_array({c.B, c.Hk, c.S, c.D}, 11 + i, -2, 2);
    auto v = random_array({c.B, c.Hk, c.S, c.Dv}, 21 + i);
    auto want = naive_attention(q, k, v, c.scale);
    auto o = mx::fast::scaled_dot_product_attention(q, k, v, c.scale);
    EXPECT_EQ(o.shape(), (mx::Shape{c.B, c.H, c.L, c.Dv}));
    EXPECT_TRUE(all_close(o, want, 1e-5f, 1e-4f));
    // Strided inputs: heads interleaved in the rows, as the models pass them, and a width that is
    // not contiguous.
    auto interleaved = [](const mx::array& a) { return mx::swapaxes(mx::contiguous(mx::swapaxes(a, 1, 2)), 1, 2); };
    auto columns = [](const mx::array& a) { return mx::swapaxes(mx::contiguous(mx::swapaxes(a, 2, 3)), 2, 3); };
    EXPECT_TRUE(all_close(mx::fast::scaled_dot_product_attention(interleaved(q), interleaved(k), interleaved(v), c.scale),
                          want, 1e-5f, 1e-4f));
    EXPECT_TRUE(all_close(mx::fast::scaled_dot_product_attention(columns(q), k, columns(v), c.scale), want, 1e-5f,
                          1e-4f));
  }
  auto q = random_array({1, 2, 20, 8}, 5), k = random_array({1, 2, 30, 8}, 6), v = random_array({1, 2, 30, 8}, 7);
  auto h = mx::fast::scaled_dot_product_attention(mx::astype(q, mx::float16), mx::astype(k, mx::float16),
                                                  mx::astype(v, mx::float16), 0.3f);
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_TRUE(all_close(h, naive_attention(q, k, v, 0.3f), 5e-3f, 5e-3f));
  // Double precision keeps its own per-head path.
  auto d = mx::fast::scaled_dot_product_attention(mx::astype(q, mx::float64), mx::astype(k, mx::float64),
                                                  mx::astype(v, mx::float64), 0.3f);
  EXPECT_EQ(d.dtype(), mx::float64);
  EXPECT_TRUE(all_close(d, naive_attention(q, k, v, 0.3f), 1e-5f, 1e-5f));
  EXPECT_NE(mxtest::error_text([&] { mx::fast::scaled_dot_product_attention(q, random_array({1, 2, 30, 7}, 1), v, 1); }), "");
  EXPECT_NE(mxtest::error_text([&] { mx::fast::scaled_dot_product_attention(q, k, random_array({1, 2, 29, 8}, 1), 1); }), "");
}

TEST(Attention, RowMaximaThatMoveAcrossKeyBlocks) {
  // Keys scaled up (or down) along the sequence put each row's largest scores in the last (or
  // first) key blocks, so the running maxima rise block by block (or never move). The large scale
  // spreads the scores over hundreds of octaves, so most weights underflow to zero.
  for (float ramp : {3.0f, -0.9f}) {
    SCOPED_TRACE(ramp);
    const int64_t L = 70, S = 2000, D = 16;
    auto q = random_array({1, 1, L, D}, 3, 0.0f, 1.0f);
    std::vector<float> kv = mxtest::random_values(S * D, 4, 0.0f, 1.0f);
    for (int64_t s = 0; s < S; ++s)
      for (int64_t i = 0; i < D; ++i) kv[s * D + i] *= 1.0f + ramp * static_cast<float>(s) / S;
    auto k = mx::array(kv, {1, 1, S, D});
    auto v = random_array({1, 1, S, D}, 5);
    for (float scale : {0.25f, 40.0f}) {
      SCOPED_TRACE(scale);
      EXPECT_TRUE(all_close(mx::fast::scaled_dot_product_attention(q, k, v, scale), naive_attention(q, k, v, scale),
                            1e-5f, 1e-4f));
    }
  }
}

TEST(Attention, ANonFiniteScoreMakesOnlyItsRowNaN) {
  // Row 1 of the queries holds a NaN and row 3 an infinity (an infinite score minus itself);
  // the other rows keep their values. One key block and several.
  for (int64_t S : {40, 1000}) {
    SCOPED_TRACE(S);
    std::vector<float> qv = mxtest::random_values(2 * 5 * 8, 6);
    qv[1 * 8 + 2] = std::nanf("");
    qv[(5 + 3) * 8] = INFINITY;
    auto q = mx::array(qv, {1, 2, 5, 8});
    auto k = random_array({1, 2, S, 8}, 7), v = random_array({1, 2, S, 8}, 8);
    const std::vector<float> o = mx::fast::scaled_dot_product_attention(q, k, v, 0.5f).to_float_vector();
    const std::vector<float> want = naive_attention(q, k, v, 0.5f);
    for (int64_t row = 0; row < 10; ++row) {
      const bool bad = row == 1 || row == 5 + 3;
      for (int64_t j = 0; j < 8; ++j) {
        const float got = o[static_cast<size_t>(row * 8 + j)], w = want[static_cast<size_t>(row * 8 + j)];
        if (bad) EXPECT_TRUE(std::isnan(got)) << row;
        else EXPECT_NEAR(got, w, 1e-5f + 1e-4f * std::fabs(w)) << row;
      }
    }
  }
}

TEST(Attention, WeightFunctionIsTwoToTheScoreWithinOneAndAHalfUnitsInTheLastPlace) {
  // Every 499th float of [-126, 0] against the double-precision power (1.502 units at worst over
  // all of them).
  double worst = 0;
  const uint32_t last = std::bit_cast<uint32_t>(-126.0f);
  for (uint32_t b = 0x80000000u; b <= last; b += 499) {
    const float y = std::bit_cast<float>(b);
    const double want = std::exp2(static_cast<double>(y));
    const double ulp = std::ldexp(1.0, std::ilogb(want) - 23);
    worst = std::max(worst, std::fabs(mx::detail::attention_exp2(y) - want) / ulp);
  }
  EXPECT_LE(worst, 1.51);
  EXPECT_EQ(mx::detail::attention_exp2(0.0f), 1.0f);
  EXPECT_EQ(mx::detail::attention_exp2(-126.0f), std::ldexp(1.0f, -126));
  EXPECT_EQ(mx::detail::attention_exp2(std::nextafter(-126.0f, -200.0f)), 0.0f);
  EXPECT_EQ(mx::detail::attention_exp2(-INFINITY), 0.0f);
  EXPECT_TRUE(std::isnan(mx::detail::attention_exp2(std::nanf(""))));
}

TEST(Rope, MatchesTheClosedFormForBothPairings) {
  struct Case {
    mx::Shape shape;
    int dims;
    bool traditional;
    float base, scale;
    int offset;
  };
  const std::vector<Case> cases = {
      {{2, 5, 8}, 8, true, 10000.0f, 1.0f, 0},
      {{2, 5, 8}, 8, false, 10000.0f, 1.0f, 0},
      {{1, 3, 7, 10}, 6, true, 500.0f, 0.5f, 3},  // only the first dims features rotate
      {{1, 3, 7, 10}, 6, false, 500.0f, 0.5f, 3},
      {{4, 2}, 2, false, 10.0f, 2.0f, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto x = random_array(c.shape, 40 + i);
    auto xv = x.to_float_vector();
    const int64_t L = c.shape[c.shape.size() - 2], D = c.shape.back(), rows = x.size() / D, half = c.dims / 2;
    std::vector<float> want(xv);
    for (int64_t r = 0; r < rows; ++r) {
      const double pos = (c.offset + r % L) * double(c.scale);
      for (int64_t p = 0; p < half; ++p) {
        const double theta = pos * std::pow(double(c.base), -2.0 * p / c.dims);
        const int64_t a = c.traditional ? 2 * p : p, b = c.traditional ? 2 * p + 1 : p + half;
        const double x1 = xv[r * D + a], x2 = xv[r * D + b];
        want[r * D + a] = static_cast<float>(x1 * std::cos(theta) - x2 * std::sin(theta));
        want[r * D + b] = static_cast<float>(x1 * std::sin(theta) + x2 * std::cos(theta));
      }
    }
    auto y = mx::fast::rope(x, c.dims, c.traditional, c.base, c.scale, c.offset);
    EXPECT_EQ(y.shape(), x.shape());
    EXPECT_TRUE(all_close(y, want, 2e-5f, 1e-4f));
    // Explicit frequencies equal to base^(-2i/dims) give the same rotation.
    std::vector<float> f;
    for (int64_t p = 0; p < half; ++p) f.push_back(static_cast<float>(std::pow(double(c.base), -2.0 * p / c.dims)));
    auto yf = mx::fast::rope(x, c.dims, c.traditional, std::nullopt, c.scale, c.offset,
                             mx::array(f, {half}));
    EXPECT_TRUE(all_close(yf, want, 2e-5f, 1e-4f));
    auto yh = mx::fast::rope(mx::astype(x, mx::float16), c.dims, c.traditional, c.base, c.scale, c.offset);
    EXPECT_EQ(yh.dtype(), mx::float16);
    EXPECT_TRUE(all_close(yh, want, 3e-3f, 3e-3f));
  }
  EXPECT_NE(mxtest::error_text([] { mx::fast::rope(mx::zeros({2, 4}), 5, false, 10.0f, 1, 0); }), "");
  EXPECT_NE(mxtest::error_text([] { mx::fast::rope(mx::zeros({2, 4}), 6, false, 10.0f, 1, 0); }), "");
}

TEST(Norms, LayerNormWithPopulationVarianceAndRmsNorm) {
  auto x = random_array({3, 7}, 8, -3, 3), w = random_array({7}, 9), b = random_array({7}, 10);
  auto xv = x.to_float_vector(), wv = w.to_float_vector(), bv = b.to_float_vector();
  const float eps = 1e-5f;
  std::vector<float> plain, affine, rms;
  for (int r = 0; r < 3; ++r) {
    double mu = 0, var = 0, sq = 0;
    for (int i = 0; i < 7; ++i) mu += xv[r * 7 + i] / 7.0, sq += double(xv[r * 7 + i]) * xv[r * 7 + i] / 7.0;
    for (int i = 0; i < 7; ++i) var += (xv[r * 7 + i] - mu) * (xv[r * 7 + i] - mu) / 7.0;
    for (int i = 0; i < 7; ++i) {
      double n = (xv[r * 7 + i] - mu) / std::sqrt(var + eps);
      plain.push_back(static_cast<float>(n));
      affine.push_back(static_cast<float>(n * wv[i] + bv[i]));
      rms.push_back(static_cast<float>(xv[r * 7 + i] / std::sqrt(sq + eps) * wv[i]));
    }
  }
  EXPECT_TRUE(all_close(mx::fast::layer_norm(x, std::nullopt, std::nullopt, eps), plain, 1e-5f, 1e-5f));
  EXPECT_TRUE(all_close(mx::fast::layer_norm(x, w, b, eps), affine, 1e-5f, 1e-5f));
  EXPECT_TRUE(all_close(mx::fast::rms_norm(x, w, eps), rms, 1e-5f, 1e-5f));
  auto h = mx::fast::layer_norm(mx::astype(x, mx::float16), w, b, eps);
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_TRUE(all_close(h, affine, 1e-2f, 5e-3f));
  EXPECT_NE(mxtest::error_text([&] { mx::fast::layer_norm(x, random_array({6}, 1), std::nullopt, eps); }), "");
}

}  // namespace

namespace {

// An element-wise chain applied block by block gives the values of the chain applied at once,
// across block edges, for any shape and element type; a function that changes the shape fails.
TEST(Blockwise, EqualsTheChainAppliedAtOnce) {
  auto chain = [](const mx::array& v) { return (v * mx::array(0.5f)) * (mx::array(1.0f) + mx::erf(v * v)); };
  for (const mx::Shape& shape : {mx::Shape{7}, mx::Shape{3, 13337}, mx::Shape{2, 5, 4099}}) {
    SCOPED_TRACE(mx::shape_string(shape));
    const mx::array x = random_array(shape, 31, -3.0f, 3.0f);
    const mx::array y = mx::fast::blockwise(x, chain);
    EXPECT_EQ(y.shape(), shape);
    EXPECT_TRUE(all_close(y, chain(x).to_float_vector(), 1e-6f, 1e-6f));

    const mx::array h = mx::astype(x, mx::float16);
    const mx::array yh = mx::fast::blockwise(h, chain);
    EXPECT_EQ(yh.dtype(), mx::float16);
    EXPECT_TRUE(all_close(yh, chain(h).to_float_vector(), 1e-3f, 1e-3f));
  }
  // The result takes the function's element type.
  const mx::array big = random_array({40000}, 5);
  EXPECT_EQ(mx::fast::blockwise(big, [](const mx::array& v) { return mx::astype(v, mx::float16); }).dtype(),
            mx::float16);
  EXPECT_NE(mxtest::error_text([&] { mx::fast::blockwise(big, [](const mx::array& v) { return mx::sum(v); }); }), "");
}

}  // namespace

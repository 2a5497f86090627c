/*
 * Checks the MDX separation model against independent arithmetic: folders with small random
 * weights are written to disk, opened as models, and their transforms, network and chunked
 * separation are compared with plain loops in double precision. A probe struct forwards to the
 * private transforms and network, so each stage can be run alone. Expected values come from the
 * definition of a windowed DFT and from a naive network that reads the weights in their stored
 * layout. Both sides must be built from the same shape and seed, since the weights are generated
 * twice. Tests that alter a model's weights or mask do so on their own instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mx/mx.h"
#include "support/mdx_folder.h"
#include "support/temp_folder.h"
#include "worker/mdx/mdx.h"
#include "worker/missing_weight.h"

namespace vora {

// Reaches the model's transforms and network, which are private to it.
struct MdxProbe {
  static mx::array stft(const Mdx& m, const mx::array& x) { return m.stft(x); }
  static mx::array istft(const Mdx& m, const mx::array& y) { return m.istft(y); }
  static mx::array net(const Mdx& m, const mx::array& x) { return m.net(x); }
};

namespace {

using test::MdxShape;
using test::TempFolder;

// MLX arrays are lazy, so errors raised while the graph is computed surface here, at the
// evaluation. Callers get plain floats in row-major order.
std::vector<float> values(const mx::array& a) {
  mx::eval(a);
  return a.to_float_vector();
}

// Reseeds the global MLX generator on each call, so a given seed and length repeat the same
// samples whatever ran before.
std::vector<float> randomValues(size_t n, uint64_t seed) {
  mx::random::seed(seed);
  return values(mx::random::normal({static_cast<int64_t>(n)}));
}

// Writes a model folder and opens it.
struct Model {
  // Declared before the model, so it is destroyed after it: the folder outlives the object that
  // was opened from it.
  TempFolder dir;
  std::unique_ptr<Mdx> mdx;
  explicit Model(const MdxShape& shape, uint64_t seed = 7) {
    test::writeMdxFolder(dir.path(), shape, seed);
    mdx = std::make_unique<Mdx>(dir.path());
  }
};

// With n at 0 the network has no down or up levels, which keeps the folder small for tests that
// only look at the transforms. The fields not set here keep their defaults.
MdxShape transformShape(int64_t nFft, int64_t hop, int64_t dimT, int64_t dimF) {
  MdxShape s;
  s.n_fft = nFft;
  s.hop = hop;
  s.dim_t = dimT;
  s.dim_f = dimF;
  s.n = 0;
  return s;
}

// ---- construction ----

TEST(MdxModel, ConstructionKeepsSizesAndConvertsWeights) {
  MdxShape s = transformShape(16, 4, 8, 8);
  TempFolder dir;
  test::writeMdxFolder(dir.path(), s, 3);
  // Store one TDF matrix and one convolution in half precision: both come back float32.
  mx::ArrayMap w = test::mdxWeights(s, 3);
  const mx::array tdfStored = w.at("bottleneck.tdf_linear1.weight");  // [4, 8] as stored
  // Replaces the entry and then overwrites the weight file the folder helper has just written, so
  // the constructor finds float16 data on disk.
  w.insert_or_assign("bottleneck.tdf_linear1.weight", mx::astype(tdfStored, mx::float16));
  mx::save_safetensors((dir / "mdx.safetensors").string(), w);
  Mdx m(dir.path());
  EXPECT_EQ(m.chunk, 28);
  EXPECT_EQ(m.frames, 8);
  EXPECT_EQ(m.nBins, 9);
  EXPECT_EQ(m.ane, nullptr);
  EXPECT_EQ(m.units, Mdx::kCpuAndNeuralEngine);
  for (const auto& [name, a] : m.w) EXPECT_EQ(a.dtype(), mx::float32) << name;
  const mx::array& held = m.w.at("bottleneck.tdf_linear1.weight");
  // The constructor holds TDF matrices transposed: [4, 8] as stored, [8, 4] in memory.
  ASSERT_EQ(held.shape(), (mx::Shape{8, 4}));
  // The expected values take the same trip through float16, because that rounding loses digits;
  // the untouched float32 values would not compare equal.
  std::vector<float> stored = values(mx::astype(mx::astype(tdfStored, mx::float16), mx::float32));
  std::vector<float> t = values(held);
  for (int64_t i = 0; i < 8; ++i) {
    // Row i of the held matrix is column i of the stored one. For i = 2 and o = 1, held element 2
    // * 4 + 1 = 9 must equal stored element 1 * 8 + 2 = 10.
    for (int64_t o = 0; o < 4; ++o) EXPECT_EQ(t[i * 4 + o], stored[o * 8 + i]);
  }
  EXPECT_EQ(m.w.at("bottleneck.tdf_linear1.bias").shape(), (mx::Shape{4}));
  // Convolution weights keep their stored order [O, KH, KW, I]; only the element type may change.
  EXPECT_EQ(m.w.at("bottleneck.tfc.conv_0.weight").shape(), (mx::Shape{4, 3, 3, 4}));
  EXPECT_EQ(values(m.w.at("bottleneck.tfc.conv_0.weight")), values(w.at("bottleneck.tfc.conv_0.weight")));
}

TEST(MdxModel, GpuUnitsOnlyForTheExactValueOne) {
  TempFolder dir;
  test::writeMdxFolder(dir.path(), transformShape(16, 4, 8, 8), 1);
  struct Case {
    const char* value;
    int units;
  };
  // "true" and "01" would pass a looser test of truth or a numeric parse, so they pin the
  // comparison to the exact text. The null pointer stands for an unset variable.
  for (const Case& c : {Case{"1", Mdx::kCpuAndGPU}, Case{"true", Mdx::kCpuAndNeuralEngine},
                        Case{"01", Mdx::kCpuAndNeuralEngine}, Case{nullptr, Mdx::kCpuAndNeuralEngine}}) {
    if (c.value) {
      setenv("VORA_MDX_GPU", c.value, 1);
    } else {
      unsetenv("VORA_MDX_GPU");
    }
    EXPECT_EQ(Mdx(dir.path()).units, c.units) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // run later.
  unsetenv("VORA_MDX_GPU");
}

TEST(MdxModel, ConstructionFailures) {
  {
    TempFolder dir;  // configuration only
    test::writeFile(dir / "mdx_config.json", test::mdxConfigJson(transformShape(16, 4, 8, 8)).dump());
    try {
      Mdx m(dir.path());
      ADD_FAILURE() << "built a model without weights";
    } catch (const MdxError& e) {
      EXPECT_EQ(e.description, "thư mục không có mdx.mlpackage lẫn mdx.safetensors");
    }
  }
  {
    TempFolder dir;  // weights only
    mx::save_safetensors((dir / "mdx.safetensors").string(), test::mdxWeights(transformShape(16, 4, 8, 8), 1));
    // Only the base class is asserted: a missing configuration must throw, but the type of the
    // error is left open.
    EXPECT_THROW(Mdx m(dir.path()), std::exception);
  }
  {
    TempFolder dir;  // segment_size differs from dim_t: rejected before the weights are read
    nlohmann::json j = test::mdxConfigJson(transformShape(16, 4, 8, 8));
    j["segment_size"] = 9;
    test::writeFile(dir / "mdx_config.json", j.dump());
    test::writeFile(dir / "mdx.safetensors", "not a safetensors file");
    EXPECT_THROW(Mdx m(dir.path()), MdxError);
  }
}

// ---- transforms ----

// Spectrum of one frame by the definition: reflected samples, periodic Hann, unscaled DFT.
std::complex<double> naiveBin(const std::vector<float>& row, int64_t C, int64_t F, int64_t h,
                              int64_t j, int64_t b) {
  std::complex<double> sum = 0;
  for (int64_t t = 0; t < F; ++t) {
    // Frame j is centred on sample j * h. With C = 28, F = 16 and h = 4, frame 0 starts at -8,
    // which reads sample 8, and frame 7 ends at 35, which reads 2 * 27 - 35 = 19. The edge sample
    // is not repeated. One reflection is enough only while F / 2 is less than C.
    int64_t s = j * h + t - F / 2;
    if (s < 0) s = -s;
    if (s >= C) s = 2 * (C - 1) - s;
    const double win = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(t) / static_cast<double>(F));
    sum += static_cast<double>(row[s]) * win * std::polar(1.0, -2 * M_PI * static_cast<double>(t * b) / static_cast<double>(F));
  }
  return sum;
}

TEST(MdxTransforms, StftMatchesTheDefinition) {
  Model model(transformShape(16, 4, 8, 6));  // chunk 28, bins 0 … 5 kept of 9
  const Mdx& m = *model.mdx;
  const int64_t C = m.chunk, T = 8, B = 6;
  std::vector<float> x = randomValues(static_cast<size_t>(2 * C), 11);
  std::vector<float> spec = values(MdxProbe::stft(m, mx::array(x, {2, C})));
  ASSERT_EQ(spec.size(), static_cast<size_t>(T * B * 4));
  for (int64_t c = 0; c < 2; ++c) {
    std::vector<float> row(x.begin() + c * C, x.begin() + (c + 1) * C);
    for (int64_t j = 0; j < T; ++j) {
      for (int64_t b = 0; b < B; ++b) {
        // The model's low cut zeroes bins 0 to 2, so these are expected to be zero whatever the
        // signal holds.
        std::complex<double> want = b < 3 ? 0.0 : naiveBin(row, C, 16, 4, j, b);
        // Each bin holds four values: real and imaginary of row 0, then of row 1. For c = 1, j = 2
        // and b = 3 the real part is at (2 * 6 + 3) * 4 + 2 = 62 and the imaginary part at 63.
        const size_t at = static_cast<size_t>(((j * B) + b) * 4 + 2 * c);
        EXPECT_NEAR(spec[at], want.real(), 1e-4) << c << " " << j << " " << b;
        EXPECT_NEAR(spec[at + 1], want.imag(), 1e-4) << c << " " << j << " " << b;
      }
    }
  }
}

TEST(MdxTransforms, ExchangedRowsExchangeChannelPairs) {
  Model model(transformShape(16, 4, 8, 8));
  const Mdx& m = *model.mdx;
  std::vector<float> x = randomValues(static_cast<size_t>(2 * m.chunk), 5);
  std::vector<float> swapped(x.begin() + m.chunk, x.end());
  swapped.insert(swapped.end(), x.begin(), x.begin() + m.chunk);
  std::vector<float> a = values(MdxProbe::stft(m, mx::array(x, {2, m.chunk})));
  std::vector<float> b = values(MdxProbe::stft(m, mx::array(swapped, {2, m.chunk})));
  // Steps one bin at a time: the first pair of the original must equal the second pair of the
  // exchanged input. Equality is exact because both rows go through the same arithmetic.
  for (size_t i = 0; i < a.size(); i += 4) {
    EXPECT_EQ(a[i], b[i + 2]);
    EXPECT_EQ(a[i + 1], b[i + 3]);
  }
}

TEST(MdxTransforms, RoundTripWithEveryBinKept) {
  struct Case {
    int64_t nFft, hop, dimT;
  };
  // hop dividing n_fft, and not (the last hop block of each frame is partly padding).
  for (const Case& c : {Case{16, 4, 8}, Case{18, 4, 9}, Case{12, 5, 6}}) {
    Model model(transformShape(c.nFft, c.hop, c.dimT, c.nFft / 2 + 1));
    Mdx& m = *model.mdx;
    // The default mask would remove bins 0 to 2 for good, and the inverse could not restore them.
    // The shape broadcasts over batch, frames and channels.
    m.lowCut = mx::ones({1, 1, c.nFft / 2 + 1, 1});  // keep the lowest bins too
    std::vector<float> x = randomValues(static_cast<size_t>(2 * m.chunk), 9);
    mx::array spec = MdxProbe::stft(m, mx::array(x, {2, m.chunk}));
    std::vector<float> y = values(MdxProbe::istft(m, spec));
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-4f) << c.nFft << "/" << c.hop << " " << i;
  }
}

TEST(MdxTransforms, SilenceAndConstantsVanish) {
  Model model(transformShape(16, 4, 8, 8));
  const Mdx& m = *model.mdx;
  std::vector<float> zeros = values(MdxProbe::istft(m, mx::zeros({1, 8, 8, 4})));
  for (float v : zeros) EXPECT_EQ(v, 0.0f);
  // A constant stays constant under reflection, and a periodic Hann window puts its energy in bins
  // 0 and 1 alone. Both lie under the low cut, so nothing is left to invert beyond rounding.
  std::vector<float> constant = values(MdxProbe::istft(m, MdxProbe::stft(m, mx::full({2, m.chunk}, 0.7f))));
  for (float v : constant) EXPECT_NEAR(v, 0.0f, 1e-5f);
}

TEST(MdxTransforms, CompiledSpectrumLayoutIsTheTransposedSpectrum) {
  Model model(transformShape(16, 4, 8, 8));
  Mdx& m = *model.mdx;
  std::vector<float> x = randomValues(static_cast<size_t>(2 * m.chunk), 2);
  mx::array chunk(x, {2, m.chunk});
  mx::array spec = MdxProbe::stft(m, chunk);
  mx::array coreml = (*m.toSpec)({chunk})[0];
  ASSERT_EQ(coreml.shape(), (mx::Shape{1, 4, 8, 8}));
  // Frames and bins are both 8 here, so the shape check cannot tell the two axes apart; comparing
  // the values does.
  EXPECT_EQ(values(coreml), values(mx::transpose(spec, {0, 3, 2, 1})));
  EXPECT_EQ(values((*m.fromSpec)({coreml})[0]), values(MdxProbe::istft(m, spec)));
}

// ---- network ----

// A channels-last activation [T, F, C] in double.
struct Act {
  int64_t T, F, C;
  std::vector<double> v;
  Act(int64_t t, int64_t f, int64_t c) : T(t), F(f), C(c), v(static_cast<size_t>(t * f * c), 0.0) {}
  // Row-major, the same order as an array of shape [1, T, F, C], so flat vectors can be copied
  // across directly. With F = 8 and C = 4, at(1, 2, 3) is element (8 + 2) * 4 + 3 = 43.
  double& at(int64_t t, int64_t f, int64_t c) { return v[static_cast<size_t>((t * F + f) * C + c)]; }
  double at(int64_t t, int64_t f, int64_t c) const { return v[static_cast<size_t>((t * F + f) * C + c)]; }
};

// The network by plain loops from its definition, on the weights in the file's layout.
struct NaiveNet {
  // Held by reference, so the shape must outlive this object.
  const MdxShape& s;
  std::map<std::string, std::vector<float>> w;
  std::map<std::string, mx::Shape> shape;

  // Takes the weights as generated, not the model's own map, whose TDF matrices are already
  // transposed.
  NaiveNet(const MdxShape& sh, const mx::ArrayMap& weights) : s(sh) {
    for (const auto& [name, a] : weights) {
      w[name] = values(a);
      shape[name] = a.shape();
    }
  }

  // conv2d, weight [O, KH, KW, I], cross-correlation with zero padding.
  Act conv(const Act& x, const std::string& name, int64_t stride, int64_t pad) const {
    const mx::Shape& ws = shape.at(name);
    const int64_t O = ws[0], KH = ws[1], KW = ws[2], I = ws[3];
    const std::vector<float>& W = w.at(name);
    // With stride 1 and padding KH / 2 an odd kernel keeps the size: 8 + 2 - 3 + 1 = 8. The
    // division rounds down, so a partial last step is dropped.
    Act y((x.T + 2 * pad - KH) / stride + 1, (x.F + 2 * pad - KW) / stride + 1, O);
    for (int64_t t = 0; t < y.T; ++t)
      for (int64_t f = 0; f < y.F; ++f)
        for (int64_t o = 0; o < O; ++o) {
          double sum = 0;
          for (int64_t kh = 0; kh < KH; ++kh)
            for (int64_t kw = 0; kw < KW; ++kw) {
              const int64_t ti = t * stride + kh - pad, fi = f * stride + kw - pad;
              // Skipping a tap outside the input has the same effect as padding with zeros.
              if (ti < 0 || ti >= x.T || fi < 0 || fi >= x.F) continue;
              for (int64_t i = 0; i < I; ++i) sum += x.at(ti, fi, i) * W[static_cast<size_t>(((o * KH + kh) * KW + kw) * I + i)];
            }
          y.at(t, f, o) = sum;
        }
    return y;
  }

  // Transposed convolution at stride 2, weight [O, KH, KW, I]: input (t, f) spreads onto
  // output (2t + kh, 2f + kw).
  Act convT(const Act& x, const std::string& name) const {
    const mx::Shape& ws = shape.at(name);
    const int64_t O = ws[0], KH = ws[1], KW = ws[2], I = ws[3];
    const std::vector<float>& W = w.at(name);
    Act y((x.T - 1) * 2 + KH, (x.F - 1) * 2 + KW, O);
    for (int64_t t = 0; t < x.T; ++t)
      for (int64_t f = 0; f < x.F; ++f)
        for (int64_t kh = 0; kh < KH; ++kh)
          for (int64_t kw = 0; kw < KW; ++kw)
            for (int64_t o = 0; o < O; ++o)
              for (int64_t i = 0; i < I; ++i)
                y.at(2 * t + kh, 2 * f + kw, o) += x.at(t, f, i) * W[static_cast<size_t>(((o * KH + kh) * KW + kw) * I + i)];
    return y;
  }

  // The order matters: the bias is added before the per-channel scale and shift, so it is scaled
  // too, and the ReLU comes last. A null bias means the layer has none here, as for TDF layers,
  // which add theirs per bin.
  Act affineRelu(Act y, const std::string& norm, const std::string* bias) const {
    for (int64_t t = 0; t < y.T; ++t)
      for (int64_t f = 0; f < y.F; ++f)
        for (int64_t c = 0; c < y.C; ++c) {
          double v = y.at(t, f, c);
          if (bias) v += w.at(*bias)[c];
          v = v * w.at(norm + ".scale")[c] + w.at(norm + ".shift")[c];
          y.at(t, f, c) = std::max(v, 0.0);
        }
    return y;
  }

  // Linear over the bin axis with the stored [out, in] matrix.
  Act tdf(const Act& x, const std::string& name) const {
    const mx::Shape& ws = shape.at(name + ".weight");
    const std::vector<float>& W = w.at(name + ".weight");
    Act y(x.T, ws[0], x.C);
    for (int64_t t = 0; t < x.T; ++t)
      for (int64_t o = 0; o < ws[0]; ++o)
        for (int64_t c = 0; c < x.C; ++c) {
          // The bias is indexed by output bin and shared by all channels, unlike a convolution
          // bias.
          double sum = s.tdf_bias ? w.at(name + ".bias")[o] : 0.0;
          for (int64_t f = 0; f < x.F; ++f) sum += x.at(t, f, c) * W[static_cast<size_t>(o * ws[1] + f)];
          y.at(t, o, c) = sum;
        }
    return y;
  }

  Act block(Act x, const std::string& b) const {
    for (int64_t j = 0; j < s.l; ++j) {
      const std::string conv = b + ".tfc.conv_" + std::to_string(j);
      const std::string bias = conv + ".bias";
      // The local string hides the member function of the same name, hence the explicit this.
      // Padding k / 2 keeps the size for odd k. With l at 0 the input goes straight to the TDF
      // part.
      x = affineRelu(this->conv(x, conv + ".weight", 1, s.k / 2), b + ".tfc.norm_" + std::to_string(j), &bias);
    }
    Act t = affineRelu(tdf(x, b + ".tdf_linear1"), b + ".tdf_norm1", nullptr);
    if (s.bottleneck) t = affineRelu(tdf(t, b + ".tdf_linear2"), b + ".tdf_norm2", nullptr);
    // The TDF branch is a residual, so its last matrix must give back the original number of bins.
    // With a bottleneck, the first matrix narrows the axis and the second widens it again.
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] += t.v[i];
    return x;
  }

  Act run(const Act& input) const {
    const std::string firstBias = "first_conv.bias";
    Act x = affineRelu(conv(input, "first_conv.weight", 1, 0), "first_norm", &firstBias);
    std::vector<Act> skips;
    for (int64_t i = 0; i < s.n; ++i) {
      const std::string lv = std::to_string(i), bias = "ds_" + lv + "_conv.bias";
      // The skip is taken after the block and before the downsampling.
      skips.push_back(block(x, "enc_" + lv));
      x = affineRelu(conv(skips.back(), "ds_" + lv + "_conv.weight", 2, 0), "ds_" + lv + "_norm", &bias);
    }
    x = block(x, "bottleneck");
    for (int64_t i = 0; i < s.n; ++i) {
      const std::string lv = std::to_string(i), bias = "us_" + lv + "_conv.bias";
      x = affineRelu(convT(x, "us_" + lv + "_conv.weight"), "us_" + lv + "_norm", &bias);
      // Skips are used deepest first: for n = 2, level 0 takes skips[1] and level 1 takes
      // skips[0]. They are multiplied in, not added, and the sizes must match.
      const Act& skip = skips[static_cast<size_t>(s.n - 1 - i)];
      for (size_t j = 0; j < x.v.size(); ++j) x.v[j] *= skip.v[j];
      x = block(x, "dec_" + lv);
    }
    // No norm or ReLU follows the last convolution, so the output can be negative.
    Act y = conv(x, "final_conv.weight", 1, 0);
    for (int64_t t = 0; t < y.T; ++t)
      for (int64_t f = 0; f < y.F; ++f)
        for (int64_t c = 0; c < 4; ++c) y.at(t, f, c) += w.at("final_conv.bias")[c];
    return y;
  }
};

TEST(MdxNetwork, MatchesPlainLoops) {
  struct Case {
    int64_t n, l, k;
    bool bottleneck, bias;
  };
  // The cases cover both bottleneck and both bias settings, a 5-tap kernel with padding 2, blocks
  // without convolutions (l = 0) and a network that is only the bottleneck block (n = 0).
  for (const Case& c : {Case{2, 2, 3, true, true}, Case{1, 1, 5, false, true}, Case{2, 0, 3, true, false},
                        Case{0, 1, 3, false, false}}) {
    MdxShape s = test::tinyMdxShape();
    s.n = c.n;
    s.l = c.l;
    s.k = c.k;
    s.bottleneck = c.bottleneck;
    s.tdf_bias = c.bias;
    Model model(s, 21);
    NaiveNet naive(s, test::mdxWeights(s, 21));
    std::vector<float> in = randomValues(static_cast<size_t>(8 * 8 * 4), 4);
    Act x(8, 8, 4);
    for (size_t i = 0; i < in.size(); ++i) x.v[i] = in[i];
    std::vector<float> got = values(MdxProbe::net(*model.mdx, mx::array(in, {1, 8, 8, 4})));
    Act want = naive.run(x);
    ASSERT_EQ(got.size(), want.v.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The tolerance grows with the value, since the network runs in float32 against doubles: an
      // expected 9 allows 1e-3.
      ASSERT_NEAR(got[i], want.v[i], 1e-4 * (1 + std::fabs(want.v[i])))
          << "n " << c.n << " l " << c.l << " k " << c.k << " at " << i;
    }
  }
}

TEST(MdxNetwork, ReadsExactlyTheNamedWeights) {
  struct Case {
    int64_t n, l;
    bool bottleneck, bias;
    size_t names;
  };
  // For n = 0 and l = 0: 4 names for the first convolution and norm, 3 for the single TDF layer, 2
  // for the final convolution, 9 in all. For n = 2 there are 5 blocks of 18 names, 16 for the
  // level changes and those 6 outer ones, 112; two TDF biases per block add 10.
  for (const Case& c : {Case{2, 3, true, false, 112}, Case{2, 3, true, true, 122}, Case{0, 0, false, false, 9}}) {
    MdxShape s = test::tinyMdxShape();
    s.n = c.n;
    s.l = c.l;
    s.bottleneck = c.bottleneck;
    s.tdf_bias = c.bias;
    Model model(s);
    Mdx& m = *model.mdx;
    // A copy, because the loop erases from the model's map while walking over the names.
    const mx::ArrayMap all = m.w;
    ASSERT_EQ(all.size(), c.names);
    const mx::array x = mx::array(randomValues(8 * 8 * 4, 3), {1, 8, 8, 4});
    EXPECT_NO_THROW(values(MdxProbe::net(m, x)));  // every name it reads is there
    for (const auto& [name, a] : all) {            // and it reads each of them
      // The biased set differs from the unbiased one only in its biases.
      if (c.bias && name.find(".tdf_linear") == std::string::npos) continue;
      m.w.erase(name);
      try {
        values(MdxProbe::net(m, x));
        ADD_FAILURE() << "ran without " << name;
      } catch (const MissingWeight& e) {
        EXPECT_EQ(std::string(e.what()), "thiếu trọng số " + name);
      }
      // Put back before the next round; otherwise the next run could report this name instead of
      // the one under test.
      m.w.emplace(name, a);
    }
  }
}

TEST(MdxNetwork, IgnoresTdfBiasesWhenTheConfigurationHasNone) {
  MdxShape s = test::tinyMdxShape();
  s.tdf_bias = false;
  Model model(s);
  Mdx& m = *model.mdx;
  const mx::array x = mx::array(randomValues(8 * 8 * 4, 8), {1, 8, 8, 4});
  std::vector<float> plain = values(MdxProbe::net(m, x));
  // Length 4 fits the first TDF matrix's output, and 100 is large enough to change the result if
  // it were ever added.
  m.w.emplace("enc_0.tdf_linear1.bias", mx::full({4}, 100.0f));
  EXPECT_EQ(values(MdxProbe::net(m, x)), plain);
}

TEST(MdxModel, SeparateRunsEveryChunkThroughTheNetwork) {
  Model model(test::tinyMdxShape());
  Mdx& m = *model.mdx;
  std::vector<float> x = randomValues(2 * 50, 6);
  std::vector<double> progress;
  std::vector<float> y = m.separate(x, [&](double f) { progress.push_back(f); });
  ASSERT_EQ(y.size(), x.size());
  for (float v : y) EXPECT_TRUE(std::isfinite(v));
  // chunk 28, stride 21; e 8, g 12, N 50: r 10, G 76: starts 0, 21, 42, 63.
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.0}));
  EXPECT_NE(y, x);
  // A weight the folder lacks shows at the first chunk.
  Mdx fresh(model.dir.path());
  fresh.w.erase("bottleneck.tdf_norm1.shift");
  try {
    fresh.separate(x, [](double) {});
    ADD_FAILURE() << "separated without a weight";
  } catch (const MissingWeight& e) {
    EXPECT_EQ(std::string(e.what()), "thiếu trọng số bottleneck.tdf_norm1.shift");
  }
}

}  // namespace
}  // namespace vora

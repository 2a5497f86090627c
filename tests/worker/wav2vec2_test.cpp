/*
 * Compares the wav2vec2 model with a slow reference written in plain loops over doubles, both fed
 * the same generated weights and samples. The reference follows the network from the strided
 * convolutions through projection, positional convolution and attention layers to the output
 * projection. Other tests fix how the constructor picks the compute type from the environment
 * value and the stored weights, which configurations it rejects, and which errors wait until
 * forward. The model is tiny, so a mismatch can be worked through by hand.
 */
#include "worker/wav2vec/wav2vec2.h"

#include <gtest/gtest.h>

#include "naive_math.h"
#include "support/model_folders.h"
#include "worker/config_json.h"
#include "worker/model_weights.h"

namespace {

using naive::Mat;
using naive::Vec;
using vora::Wav2Vec2;
using vora::Wav2VecConfig;

// The sizes are the smallest that still exercise the structure: two heads of width 2, two
// positional groups of two channels, and two convolution layers. Only the positional kernel
// varies, since its parity decides whether the positional convolution yields a surplus step.
Wav2VecConfig tinyConfig(int64_t posKernel) {
  Wav2VecConfig c;
  c.dim = 4;
  c.layers = 1;
  c.heads = 2;
  c.vocab = 3;
  c.eps = 1e-5f;
  c.fe_kernels = {3, 2};
  c.fe_strides = {2, 2, 9};  // the extra entry is ignored
  c.pos_kernel = posKernel;
  c.pos_groups = 2;
  return c;
}

// The reference always reads the weights in their stored layout, not as the model holds them after
// loading, so a wrong transposition in the model shows up as a difference.
Vec vec(const mx::ArrayMap& w, const std::string& n) { return naive::vecOf(w.at(n)); }
Mat mat(const mx::ArrayMap& w, const std::string& n) {
  const mx::array& a = w.at(n);
  return naive::fromArray(a, a.shape(0), a.shape(1));
}

// Grouped 1-d convolution from the definition, time-major x [L, Cin], weight stored
// [Cout, Cin / groups, K]: y[t, o] = b[o] + Σ_{c,k} w[o, c, k] · x[t·s + k − pad, g·Cin/G + c].
Mat conv(const Mat& x, const mx::array& weight, const Vec& b, int64_t stride, int64_t pad, int64_t groups) {
  const int64_t Cout = weight.shape(0), Cg = weight.shape(1), K = weight.shape(2);
  const Vec wv = naive::vecOf(weight);
  // Integer division drops a last incomplete stride: 7 samples with kernel 3 and stride 2 give (7
  // - 3) / 2 + 1 = 3 steps. The padded input must be at least as long as the kernel, because a
  // negative numerator can truncate to zero and still yield one row.
  const int64_t L = x.rows, Lout = (L + 2 * pad - K) / stride + 1, outPerGroup = Cout / groups;
  Mat y(Lout, Cout);
  for (int64_t t = 0; t < Lout; ++t)
    for (int64_t o = 0; o < Cout; ++o) {
      // Each group of outputs sees only its own slice of inputs. With 4 outputs in 2 groups,
      // output 3 belongs to group 1 and reads input channels 2 and 3.
      const int64_t g = o / outPerGroup;
      double s = b[o];
      for (int64_t c = 0; c < Cg; ++c)
        for (int64_t k = 0; k < K; ++k) {
          const int64_t src = t * stride + k - pad;
          // Positions outside the input are skipped, which equals padding with zeros. The weight
          // index walks the flattened [Cout, Cg, K] array in row order.
          if (src >= 0 && src < L) s += wv[(o * Cg + c) * K + k] * x.at(src, g * Cg + c);
        }
      y.at(t, o) = s;
    }
  return y;
}

// Each block normalises its input first and adds the result back to the unnormalised state, so the
// order of layerNorm, the sublayer and the addition matters. All arithmetic is in double, which
// leaves the float model as the main source of rounding error.
Vec naiveForward(const Wav2VecConfig& c, const mx::ArrayMap& w, const Vec& samples) {
  Mat h(static_cast<int64_t>(samples.size()), 1);
  // The samples become a single-channel column, one row per time step.
  h.v = samples;
  // The loop is bounded by the kernel list, so a surplus entry in the stride list is never read.
  for (size_t i = 0; i < c.fe_kernels.size(); ++i) {
    const std::string fe = "fe." + std::to_string(i);
    h = conv(h, w.at(fe + ".conv.weight"), vec(w, fe + ".conv.bias"), c.fe_strides[i], 0, 1);
    h = naive::layerNorm(h, vec(w, fe + ".ln.weight"), vec(w, fe + ".ln.bias"), c.eps);
    for (double& v : h.v) v = naive::gelu(v);
  }
  h = naive::layerNorm(h, vec(w, "post_ln.weight"), vec(w, "post_ln.bias"), c.eps);
  h = naive::matmulStored(h, mat(w, "proj.weight"), vec(w, "proj.bias"));
  const int64_t T = h.rows, dim = c.dim, H = c.heads, hd = dim / H;
  // Padding by half the kernel gives T + 1 rows for an even kernel and T for an odd one. With
  // kernel 2, T = 5 becomes 5 + 2 - 2 + 1 = 6 rows; the loop below stops at T and so leaves out
  // the last. The convolution is complete before h changes, so no step sees an already updated
  // neighbour.
  Mat pc = conv(h, w.at("pos.weight"), vec(w, "pos.bias"), 1, c.pos_kernel / 2, c.pos_groups);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t d = 0; d < dim; ++d) h.at(t, d) += naive::gelu(pc.at(t, d));
  for (int64_t l = 0; l < c.layers; ++l) {
    const std::string P = "l" + std::to_string(l);
    const Mat a = naive::layerNorm(h, vec(w, P + ".sa_ln.weight"), vec(w, P + ".sa_ln.bias"), c.eps);
    const Mat q = naive::matmulStored(a, mat(w, P + ".q.weight"), vec(w, P + ".q.bias"));
    const Mat k = naive::matmulStored(a, mat(w, P + ".k.weight"), vec(w, P + ".k.bias"));
    const Mat v = naive::matmulStored(a, mat(w, P + ".v.weight"), vec(w, P + ".v.bias"));
    Mat o(T, dim);
    // Head number head owns the columns from head * hd to head * hd + hd - 1. Each head attends
    // over all time steps by itself, and its result goes back into the same columns before the
    // joint output projection.
    for (int64_t head = 0; head < H; ++head) {
      Mat qh(T, hd), kh(T, hd), vh(T, hd);
      for (int64_t t = 0; t < T; ++t)
        for (int64_t d = 0; d < hd; ++d) {
          qh.at(t, d) = q.at(t, head * hd + d);
          kh.at(t, d) = k.at(t, head * hd + d);
          vh.at(t, d) = v.at(t, head * hd + d);
        }
      // Scores are scaled by the width of one head, not by the full model width; here that is 1 /
      // sqrt(2).
      const Mat oh = naive::attend(qh, kh, vh, 1.0 / std::sqrt(double(hd)));
      for (int64_t t = 0; t < T; ++t)
        for (int64_t d = 0; d < hd; ++d) o.at(t, head * hd + d) = oh.at(t, d);
    }
    const Mat out = naive::matmulStored(o, mat(w, P + ".o.weight"), vec(w, P + ".o.bias"));
    for (size_t j = 0; j < h.v.size(); ++j) h.v[j] += out.v[j];
    // The feed-forward half normalises the state that already includes the attention result.
    Mat f = naive::layerNorm(h, vec(w, P + ".ffn_ln.weight"), vec(w, P + ".ffn_ln.bias"), c.eps);
    f = naive::matmulStored(f, mat(w, P + ".ffn_i.weight"), vec(w, P + ".ffn_i.bias"));
    for (double& e : f.v) e = naive::gelu(e);
    f = naive::matmulStored(f, mat(w, P + ".ffn_o.weight"), vec(w, P + ".ffn_o.bias"));
    for (size_t j = 0; j < h.v.size(); ++j) h.v[j] += f.v[j];
  }
  h = naive::layerNorm(h, vec(w, "enc_ln.weight"), vec(w, "enc_ln.bias"), c.eps);
  return naive::matmulStored(h, mat(w, "final.weight"), vec(w, "final.bias")).v;
}

// The seed fixes the values, so a failing case can be repeated exactly.
Vec randomSamples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  Vec v(n);
  for (double& e : v) e = d(rng);
  return v;
}

// The model receives the samples narrowed to float while the reference keeps the doubles, so this
// rounding is part of the difference the tolerances allow.
mx::array toArray(const Vec& v) {
  std::vector<float> f(v.begin(), v.end());
  return mx::array(f, {static_cast<int64_t>(f.size())});
}

// The encoder output length for N samples: kernels 3, 2 with strides 2, 2.
int64_t framesFor(int64_t N) { return ((N - 3) / 2 + 1 - 2) / 2 + 1; }

TEST(Wav2Vec2Forward, MatchesDoublePrecisionReference) {
  // Even positional kernel: one extra step, dropped; odd kernel: exactly T steps.
  for (int64_t posKernel : {2, 3}) {
    for (size_t N : {7, 23, 40}) {
      SCOPED_TRACE("pos_kernel " + std::to_string(posKernel) + ", N " + std::to_string(N));
      const Wav2VecConfig c = tinyConfig(posKernel);
      const mx::ArrayMap stored = vora::test::wav2vecWeights(c, 5);
      Wav2Vec2 m(c, stored, std::nullopt);
      const Vec x = randomSamples(N, static_cast<uint32_t>(N));
      const mx::array y = m.forward(toArray(x));
      EXPECT_EQ(y.dtype(), mx::float32);
      // The frame counts are 1, 5 and 9 for 7, 23 and 40 samples; for example 23 gives 11 steps,
      // then 5. The second dimension is the vocabulary size.
      EXPECT_EQ(y.shape(), (mx::Shape{framesFor(static_cast<int64_t>(N)), 3}));
      const std::vector<float> got = y.to_float_vector();
      const Vec ref = naiveForward(c, stored, x);
      // This must stop the test on a mismatch, because the comparison that follows goes element by
      // element.
      ASSERT_EQ(got.size(), ref.size());
      EXPECT_LT(naive::maxAbsDiff(got, ref), 1e-4);
    }
  }
}

TEST(Wav2Vec2Forward, LayerCountZeroGoesFromPositionalConvolutionToFinalNorm) {
  Wav2VecConfig c = tinyConfig(2);
  const mx::ArrayMap stored = vora::test::wav2vecWeights(c, 9);  // layer 0's tensors stay, unused but for the type
  // The count is lowered only after the weights are made, since the constructor still looks up
  // l0.q.weight to choose the compute type. With no layers the reference skips its layer loop as
  // well.
  c.layers = 0;
  Wav2Vec2 m(c, stored, std::nullopt);
  const Vec x = randomSamples(15, 2);
  EXPECT_LT(naive::maxAbsDiff(m.forward(toArray(x)).to_float_vector(), naiveForward(c, stored, x)), 1e-4);
}

// Six samples give 2 steps after the first convolution and 1 after the second, so attention and
// the positional convolution both run on a single time step.
TEST(Wav2Vec2Forward, SingleFrameGivesOneRow) {
  const Wav2VecConfig c = tinyConfig(2);
  Wav2Vec2 m(c, vora::test::wav2vecWeights(c, 3), std::nullopt);
  EXPECT_EQ(m.forward(toArray(randomSamples(6, 1))).shape(), (mx::Shape{1, 3}));
}

TEST(Wav2Vec2Forward, InputTooShortForTheEncoderIsAnError) {
  const Wav2VecConfig c = tinyConfig(2);
  Wav2Vec2 m(c, vora::test::wav2vecWeights(c, 3), std::nullopt);
  for (size_t N : {0, 2, 4}) {  // layer 0 needs 3 samples; 4 samples leave 1 step for a kernel of 2
    SCOPED_TRACE(N);
    try {
      m.forward(toArray(randomSamples(N, 1)));
      ADD_FAILURE() << "ran";
    } catch (const vora::Wav2VecError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("quá ngắn"), std::string::npos) << text;
      // The message has to stay on one line.
      EXPECT_EQ(text.find('\n'), std::string::npos);
    }
  }
}

// Only the exact value "1" forces float32; "0", "true" and an empty value behave as if the
// variable were unset. Otherwise the stored type decides, with bfloat16 weights computed in
// float16.
TEST(Wav2Vec2Weights, ComputeTypeFollowsEnvironmentAndStoredType) {
  struct Case {
    std::optional<std::string> env;
    mx::Dtype stored;
    mx::Dtype expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, mx::float32, mx::float32}, {std::nullopt, mx::float16, mx::float16},
      {std::nullopt, mx::bfloat16, mx::float16}, {"1", mx::float16, mx::float32},
      {"1", mx::bfloat16, mx::float32},         {"0", mx::float16, mx::float16},
      {"true", mx::bfloat16, mx::float16},      {"", mx::float16, mx::float16},
      {"0", mx::float32, mx::float32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.env.value_or("(unset)") + " / " + std::string(mx::dtype_name(k.stored)));
    const Wav2VecConfig c = tinyConfig(2);
    Wav2Vec2 m(c, vora::test::wav2vecWeights(c, 1, k.stored), k.env);
    EXPECT_EQ(m.dtype, k.expected);
    // Encoder and output projection stay float32; everything else takes the compute type.
    EXPECT_EQ(m.p("fe.0.conv.weight").dtype(), mx::float32);
    EXPECT_EQ(m.p("final.weight").dtype(), mx::float32);
    EXPECT_EQ(m.p("post_ln.weight").dtype(), k.expected);
    EXPECT_EQ(m.p("l0.q.weight").dtype(), k.expected);
    EXPECT_EQ(m.p("pos.weight").dtype(), k.expected);
    // Convolution weights are held as [out, kernel, in / groups]; linears as stored.
    EXPECT_EQ(m.p("fe.0.conv.weight").shape(), (mx::Shape{2, 3, 1}));
    // All axes but the first are 2 here, so this shape cannot reveal a swapped axis order; the
    // encoder weight above can, as it goes from [2, 1, 3] stored to [2, 3, 1] held.
    EXPECT_EQ(m.p("pos.weight").shape(), (mx::Shape{4, 2, 2}));
    EXPECT_EQ(m.p("proj.weight").shape(), (mx::Shape{2, 4}));
  }
}

// The type of l0.q.weight decides the compute type, so without it construction fails. With "1" the
// type is already settled, construction succeeds, and the gap is reported by forward when the
// layer needs the tensor.
TEST(Wav2Vec2Weights, MissingQueryWeightNeedsTheEnvironmentSetting) {
  const Wav2VecConfig c = tinyConfig(2);
  mx::ArrayMap stored = vora::test::wav2vecWeights(c, 1);
  stored.erase("l0.q.weight");
  EXPECT_THROW(Wav2Vec2(c, stored, std::nullopt), vora::Wav2VecError);
  EXPECT_THROW(Wav2Vec2(c, stored, std::string("0")), vora::Wav2VecError);
  Wav2Vec2 m(c, stored, std::string("1"));
  try {
    // Twenty samples are enough for 4 frames, so the input length cannot be what makes this call
    // throw.
    m.forward(toArray(randomSamples(20, 1)));
    ADD_FAILURE() << "ran";
  } catch (const vora::MissingWeight& e) {
    EXPECT_STREQ(e.what(), "thiếu trọng số l0.q.weight");
  }
}

// The decoder rejects missing or mistyped fields and ignores unknown ones. Contradictions between
// well-formed values are left to the model's constructor, which the second half tests.
TEST(Wav2Vec2Config, DecodingAndRejectedConfigurations) {
  const std::string ok =
      R"({"dim":4,"layers":1,"heads":2,"vocab":3,"eps":1e-5,"fe_kernels":[3,2],"fe_strides":[2,2],)"
      R"("pos_kernel":2,"pos_groups":2,"extra":"ignored"})";
  const Wav2VecConfig c = vora::decodeWav2VecConfig(ok);
  EXPECT_EQ(c.fe_kernels, (std::vector<int64_t>{3, 2}));
  EXPECT_FLOAT_EQ(c.eps, 1e-5f);
  EXPECT_THROW(vora::decodeWav2VecConfig(R"({"dim":4})"), vora::ConfigDecodingError);
  EXPECT_THROW(vora::decodeWav2VecConfig(R"({"dim":4,"layers":1,"heads":2,"vocab":3,"eps":"x"})"),
               vora::ConfigDecodingError);

  // Each entry spoils one field of a valid configuration and names a fragment of the expected
  // message. A stride list shorter than the kernel list is refused, although a longer one is
  // accepted; zero heads must be caught before the width is divided by them.
  const std::vector<std::pair<std::function<void(Wav2VecConfig&)>, std::string>> bad = {
      {[](Wav2VecConfig& k) { k.fe_strides = {2}; }, "\"fe_strides\" có 1 phần tử"},
      {[](Wav2VecConfig& k) { k.heads = 3; }, "\"heads\" 3 không chia hết \"dim\" 4"},
      {[](Wav2VecConfig& k) { k.heads = 0; }, "\"heads\" 0"},
      {[](Wav2VecConfig& k) { k.layers = -1; }, "\"layers\" âm"},
      {[](Wav2VecConfig& k) { k.pos_groups = 3; }, "\"pos_groups\" 3"},
  };
  for (const auto& [mutate, text] : bad) {
    Wav2VecConfig k = tinyConfig(2);
    mutate(k);
    try {
      // The weights come from the unspoiled configuration, so the configuration alone can cause
      // the error.
      Wav2Vec2 m(k, vora::test::wav2vecWeights(tinyConfig(2), 1), std::nullopt);
      ADD_FAILURE() << "built: " << text;
    } catch (const vora::Wav2VecError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// Both models get weights from the same seed, so only precision separates them. The bound is 500
// times looser than the one used against the double reference, and the result is float32 although
// the layers compute in float16.
TEST(Wav2Vec2Precision, Float16StaysCloseAndReturnsFloat32) {
  const Wav2VecConfig c = tinyConfig(2);
  const mx::ArrayMap stored = vora::test::wav2vecWeights(c, 13);
  const mx::array x = toArray(randomSamples(41, 4));
  Wav2Vec2 full(c, stored, std::nullopt);
  Wav2Vec2 half(c, vora::test::wav2vecWeights(c, 13, mx::float16), std::nullopt);
  ASSERT_EQ(half.dtype, mx::float16);
  const mx::array a = full.forward(x), b = half.forward(x);
  EXPECT_EQ(b.dtype(), mx::float32);
  // The half model also starts from weights rounded to float16.
  EXPECT_LT(naive::maxAbsDiff(a.to_float_vector(), b.to_float_vector()), 5e-2);
}

}  // namespace

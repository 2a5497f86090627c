/*
 * Checks the roformer model against a slow double-precision version of the same network, then
 * checks its configuration rules and weight handling. The main path builds a tiny configuration,
 * generates weights from a seed, and feeds the same random frames to the compiled model and to
 * NaiveRoformer, which reads the same stored weights by name. Their flat outputs are compared in
 * stem, frame, band order within a small tolerance. The other tests decode JSON, build models with
 * empty or altered weight maps, and look at shapes, types and error texts. Many of them build a
 * model with no weights at all, which works because tensors are looked up only when the model
 * runs.
 */
#include "worker/roformer/roformer.h"

#include <gtest/gtest.h>

#include <bit>

#include "naive_math.h"
#include "support/model_folders.h"
#include "worker/config_json.h"
#include "worker/model_weights.h"

namespace {

using naive::Mat;
using naive::Vec;
using vora::Roformer;
using vora::RoformerConfig;

// The row size is (1 + 2) × 2 × 2 = 12, a number the tests below use directly. The head width of 2
// is even, as rotary pairing requires.
RoformerConfig tinyConfig(bool pope, int64_t stems) {
  RoformerConfig c;
  c.dim = 4;
  c.depth = 1;
  c.heads = 2;
  c.dim_head = 2;
  c.stereo = true;
  c.freqs_per_bands = {1, 2};  // band sizes 4 and 8
  // Two linear layers with one tanh between them.
  c.mask_estimator_depth = 2;
  c.time_transformer_depth = 1;
  c.freq_transformer_depth = 1;
  c.use_pope = pope;
  c.num_stems = stems;
  return c;
}

// Two values per bin for each channel: 2 bins in stereo give 2 × 2 × 2 = 8.
int64_t bandSize(const RoformerConfig& c, size_t i) {
  return c.freqs_per_bands[i] * 2 * (c.stereo ? 2 : 1);
}

// The network written from its definition, in double precision, on the stored weights.
class NaiveRoformer {
 public:
  NaiveRoformer(const RoformerConfig& c, const mx::ArrayMap& w) : c_(c), w_(w) {}

  // x [T, rowSize] -> [S][T][M] flattened stem-major.
  Vec forward(const Mat& x) const {
    const int64_t T = x.rows, D = c_.dim;
    const size_t nb = c_.freqs_per_bands.size();
    std::vector<Mat> h(nb);  // per band: [T, D]
    // First column of the current band. Bands lie next to each other in a row, here columns 0 to 3
    // and then 4 to 11.
    int64_t off = 0;
    for (size_t i = 0; i < nb; ++i) {
      const int64_t sz = bandSize(c_, i);
      Mat band(T, sz);
      for (int64_t t = 0; t < T; ++t)
        for (int64_t j = 0; j < sz; ++j) band.at(t, j) = x.at(t, off + j);
      off += sz;
      const std::string b = "band_split.to_features_" + std::to_string(i);
      // Bands differ in width, so each has its own gain and projection; afterwards all are [T, D]
      // and can share the transformers.
      h[i] = naive::linear(l2norm(band, b + ".norm.weight"), mat(b + ".linear.weight"), vec(b + ".linear.bias"));
    }
    for (int64_t n = 0; n < c_.depth; ++n) {
      const std::string L = "layers_" + std::to_string(n);
      // Here the sequence is time: the T frames of one band attend to each other, and bands do not
      // mix.
      for (size_t i = 0; i < nb; ++i) h[i] = transformer(h[i], L + ".time_transformer", c_.time_transformer_depth);
      for (int64_t t = 0; t < T; ++t) {
        // Here the sequence is the bands of a single frame. Writing the result back into row t is
        // harmless to later frames, which read only their own rows.
        Mat seq(static_cast<int64_t>(nb), D);
        for (size_t i = 0; i < nb; ++i)
          for (int64_t d = 0; d < D; ++d) seq.at(i, d) = h[i].at(t, d);
        seq = transformer(seq, L + ".freq_transformer", c_.freq_transformer_depth);
        for (size_t i = 0; i < nb; ++i)
          for (int64_t d = 0; d < D; ++d) h[i].at(t, d) = seq.at(i, d);
      }
    }
    // One gain vector is shared by all bands here, unlike the per-band norms at the input.
    for (size_t i = 0; i < nb; ++i) h[i] = l2norm(h[i], "final_norm.weight");
    Vec out;
    // An absent stem count means one stem. All stems read the same h and differ only in their
    // estimator weights.
    for (int64_t s = 0; s < c_.num_stems.value_or(1); ++s) {
      std::vector<Mat> masks(nb);
      for (size_t i = 0; i < nb; ++i) {
        const std::string e = "mask_estimators_" + std::to_string(s) + ".to_freqs_" + std::to_string(i);
        // A copy, because the next stem needs h[i] unchanged.
        Mat y = h[i];
        for (int64_t j = 0; j < c_.mask_estimator_depth; ++j) {
          // Activations take the odd slots in the stored names, so two linear layers are layers.0
          // and layers.2.
          const std::string l = e + ".layers." + std::to_string(2 * j);
          y = naive::linear(y, mat(l + ".weight"), vec(l + ".bias"));
          // The last linear layer has no tanh; its output goes straight into the gate below.
          if (j < c_.mask_estimator_depth - 1)
            for (double& v : y.v) v = std::tanh(v);
        }
        // The estimator yields twice the band size. The first half holds values and the second
        // half their gates: for a band of 4, column 0 is multiplied by the sigmoid of column 4.
        Mat g(T, y.cols / 2);
        for (int64_t t = 0; t < T; ++t)
          for (int64_t j = 0; j < g.cols; ++j) g.at(t, j) = y.at(t, j) * naive::sigmoid(y.at(t, j + g.cols));
        masks[i] = g;
      }
      // Frames are the outer loop and bands the inner one, so each frame's masks form one full row
      // in band order, matching the model's [stems, frames, rowSize] layout.
      for (int64_t t = 0; t < T; ++t)
        for (size_t i = 0; i < nb; ++i)
          for (int64_t j = 0; j < masks[i].cols; ++j) out.push_back(masks[i].at(t, j));
    }
    return out;
  }

 private:
  // For two-axis weights, in their stored [out, in] order. An absent name throws from at().
  Mat mat(const std::string& n) const {
    const mx::array& a = w_.at(n);
    return naive::fromArray(a, a.shape(0), a.shape(1));
  }
  Vec vec(const std::string& n) const { return naive::vecOf(w_.at(n)); }

  // Scales each row to length √cols and then applies the gain. With a gain of 1, (3, 4) has length
  // 5 and becomes (0.6, 0.8) × √2. The 1e-12 floor keeps an all-zero row at zero instead of
  // dividing by zero.
  Mat l2norm(const Mat& x, const std::string& gain) const {
    const Vec g = vec(gain);
    Mat y(x.rows, x.cols);
    for (int64_t r = 0; r < x.rows; ++r) {
      double n = 0;
      for (int64_t c = 0; c < x.cols; ++c) n += x.at(r, c) * x.at(r, c);
      n = std::max(std::sqrt(n), 1e-12);
      for (int64_t c = 0; c < x.cols; ++c) y.at(r, c) = x.at(r, c) / n * std::sqrt(double(x.cols)) * g[c];
    }
    return y;
  }

  // Takes x by value and adds to it in place. Order matters: the feed-forward step reads x after
  // the attention output has been added. Each sublayer normalises its own input, so the running
  // sum itself is not normalised.
  Mat transformer(Mat x, const std::string& prefix, int64_t depth) const {
    for (int64_t i = 0; i < depth; ++i) {
      const std::string P = prefix + ".layers_" + std::to_string(i);
      Mat a = attention(x, P);
      for (size_t j = 0; j < x.v.size(); ++j) x.v[j] += a.v[j];
      Mat f = feedForward(x, P);
      for (size_t j = 0; j < x.v.size(); ++j) x.v[j] += f.v[j];
    }
    return x;
  }

  // Treats the rows of x as the sequence, so the same code serves frames and bands. Heads are
  // computed one at a time, gated, joined side by side and projected back to dim.
  Mat attention(const Mat& x, const std::string& P) const {
    const int64_t N = x.rows, H = c_.heads, Dh = c_.dim_head;
    const Mat xn = l2norm(x, P + ".attn.norm.weight");
    const Mat qkv = naive::linear(xn, mat(P + ".attn.to_qkv.weight"), {});
    // One gate per head and position, taken from the normalised input and not from the attention
    // result.
    const Mat gates = naive::linear(xn, mat(P + ".attn.to_gates.weight"), vec(P + ".attn.to_gates.bias"));
    const double scale = 1.0 / std::sqrt(double(Dh));
    Mat cat(N, H * Dh);
    for (int64_t hd = 0; hd < H; ++hd) {
      Mat q(N, Dh), k(N, Dh), v(N, Dh);
      for (int64_t n = 0; n < N; ++n)
        for (int64_t d = 0; d < Dh; ++d) {
          // The projection holds all queries, then all keys, then all values, each split by head.
          // With 2 heads of width 2, queries are columns 0 to 3, keys 4 to 7 and values 8 to 11,
          // so head 1 has its keys in 6 and 7.
          q.at(n, d) = qkv.at(n, (0 * H + hd) * Dh + d);
          k.at(n, d) = qkv.at(n, (1 * H + hd) * Dh + d);
          v.at(n, d) = qkv.at(n, (2 * H + hd) * Dh + d);
        }
      Mat o(N, Dh);
      // An absent flag means rotary positions.
      if (!c_.use_pope.value_or(false)) {
        // Position enters through queries and keys only; the values stay unrotated.
        rotate(q);
        rotate(k);
        o = naive::attend(q, k, v, scale);
      } else {
        // PoPE puts position into the score itself, so q and k are not rotated.
        const Vec inv = vec(P + ".attn.pope.inv_freqs");
        const Vec bias = vec(P + ".attn.pope.bias");
        for (int64_t m = 0; m < N; ++m) {
          Vec s(N);
          double mx = -1e300;
          for (int64_t n = 0; n < N; ++n) {
            double d = 0;
            for (int64_t j = 0; j < Dh; ++j) {
              // The bias is stored per head and width, flattened with the head first, and limited
              // to this range before use.
              const double b = std::clamp(bias[hd * Dh + j], -6.283185, 0.0);
              // Both softplus factors are positive, so the sign of each term comes from the cosine
              // of the distance m − n, shifted by the bias.
              d += naive::softplus(q.at(m, j)) * naive::softplus(k.at(n, j)) * std::cos((m - n) * inv[j] - b);
            }
            s[n] = d * scale;
            mx = std::max(mx, s[n]);
          }
          double z = 0;
          // Subtracting the largest score makes the top exponent 0, so exp cannot overflow; the
          // common factor cancels in the division by z.
          for (double& e : s) z += (e = std::exp(e - mx));
          for (int64_t n = 0; n < N; ++n)
            for (int64_t j = 0; j < Dh; ++j) o.at(m, j) += s[n] / z * v.at(n, j);
        }
      }
      // Gating happens before the heads are mixed, so a head can be faded out at one position
      // without touching the others.
      for (int64_t n = 0; n < N; ++n)
        for (int64_t d = 0; d < Dh; ++d) cat.at(n, hd * Dh + d) = o.at(n, d) * naive::sigmoid(gates.at(n, hd));
    }
    return naive::linear(cat, mat(P + ".attn.to_out.layers.0.weight"), {});
  }

  // Traditional rotary pairing: (x[2k], x[2k+1]) at position p turns by p · 10000^(−2k/Dh).
  void rotate(Mat& a) const {
    const int64_t Dh = a.cols;
    for (int64_t p = 0; p < a.rows; ++p)
      for (int64_t k = 0; k < Dh / 2; ++k) {
        // The first pair turns by p radians whatever the width. With a head width of 2 it is the
        // only pair, so position 0 stays as it is and position 1 turns by one radian.
        const double th = p * std::pow(10000.0, -2.0 * k / Dh);
        // Both old values are read before either is overwritten, since each new value needs both.
        const double x0 = a.at(p, 2 * k), x1 = a.at(p, 2 * k + 1);
        a.at(p, 2 * k) = x0 * std::cos(th) - x1 * std::sin(th);
        a.at(p, 2 * k + 1) = x0 * std::sin(th) + x1 * std::cos(th);
      }
  }

  // Slot 0 is the norm gain and slots 1 and 4 are the linear layers around the GELU, so the
  // indices must follow the stored names and not be closed up.
  Mat feedForward(const Mat& x, const std::string& P) const {
    Mat y = naive::linear(l2norm(x, P + ".ff.net.layers.0.weight"), mat(P + ".ff.net.layers.1.weight"),
                          vec(P + ".ff.net.layers.1.bias"));
    for (double& v : y.v) v = naive::gelu(v);
    return naive::linear(y, mat(P + ".ff.net.layers.4.weight"), vec(P + ".ff.net.layers.4.bias"));
  }

  RoformerConfig c_;
  // Held by reference, so the weight map must outlive this object. The tests keep it in a local
  // variable.
  const mx::ArrayMap& w_;
};

// Uniform values in [−1, 1) from a fixed seed, one row per frame.
Mat randomRows(int64_t T, int64_t R, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  Mat x(T, R);
  for (double& v : x.v) v = d(rng);
  return x;
}

// Adds the leading axis of 1 that the model expects and rounds to float32. The reference keeps the
// double values, a small difference the tolerance has to cover.
mx::array toArray(const Mat& x) {
  std::vector<float> f(x.v.begin(), x.v.end());
  return mx::array(f, {1, x.rows, x.cols});
}

// T is the number of frames in the request.
struct Variant {
  bool pope;
  int64_t stems;
  int64_t T;
};

class RoformerAgainstDefinition : public ::testing::TestWithParam<Variant> {};

// The reference uses the weights as stored, while the model converts and transposes its own, so a
// wrong conversion also shows up here.
TEST_P(RoformerAgainstDefinition, MatchesDoublePrecisionReference) {
  const Variant v = GetParam();
  const RoformerConfig c = tinyConfig(v.pope, v.stems);
  const mx::ArrayMap stored = vora::test::roformerWeights(c, 7);
  Roformer model(c, stored);
  ASSERT_EQ(model.rowSize, 12);

  const Mat x = randomRows(v.T, model.rowSize, 3);
  const mx::array y = model.compiled()(toArray(x));
  EXPECT_EQ(y.dtype(), mx::float32);
  // The leading axis of the result counts stems; it is not the input's leading axis of 1.
  const mx::Shape expected = {v.stems, v.T, 12};
  EXPECT_EQ(y.shape(), expected);

  const Vec ref = NaiveRoformer(c, stored).forward(x);
  const std::vector<float> got = y.to_float_vector();
  // Must stop the test on a mismatch, because maxAbsDiff indexes both sequences by the length of
  // the first.
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_LT(naive::maxAbsDiff(got, ref), 2e-5);
}

// Covers both position schemes with one and two stems, including a single frame. GoogleTest needs
// unique names of letters, digits and underscores, such as Rope_2Stems_5Frames.
INSTANTIATE_TEST_SUITE_P(Variants, RoformerAgainstDefinition,
                         ::testing::Values(Variant{false, 1, 3}, Variant{false, 2, 5}, Variant{true, 1, 3},
                                           Variant{true, 2, 1}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           const Variant& v = info.param;
                           return std::string(v.pope ? "Pope" : "Rope") + "_" + std::to_string(v.stems) +
                                  "Stems_" + std::to_string(v.T) + "Frames";
                         });

// The base text has no closing brace and no stereo key, so each case adds its own, starting with a
// comma. The unknown key in the base must be ignored.
TEST(RoformerConfig, DecodesRequiredAndOptionalKeys) {
  const std::string base =
      R"("dim":4,"depth":1,"heads":2,"dim_head":2,"freqs_per_bands":[3,5],"mask_estimator_depth":1,)"
      R"("time_transformer_depth":1,"freq_transformer_depth":1,"unknown":[1,2])";
  struct Case {
    std::string extra;
    bool stereo;
    std::vector<int64_t> sizes;
    mx::Dtype dtype;
    bool pope;
    int64_t stems;
  };
  // Bands of 3 and 5 bins are 6 and 10 values wide in mono, so the only split point is 6, or 12 in
  // stereo. Only the exact text "float16" selects half precision; "Float16", "bfloat16" and an
  // empty text give float32. Null counts as absent for the optional keys.
  const std::vector<Case> cases = {
      {R"(,"stereo":false)", false, {6}, mx::float32, false, 1},
      {R"(,"stereo":true,"compute_dtype":"float16")", true, {12}, mx::float16, false, 1},
      {R"(,"stereo":true,"compute_dtype":"bfloat16","use_pope":null,"num_stems":null)", true, {12}, mx::float32, false, 1},
      {R"(,"stereo":false,"compute_dtype":"Float16","use_pope":true,"num_stems":3)", false, {6}, mx::float32, true, 3},
      {R"(,"stereo":false,"compute_dtype":"")", false, {6}, mx::float32, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra);
    Roformer m(vora::decodeRoformerConfig("{" + base + k.extra + "}"), {});
    EXPECT_EQ(m.splitPoints, k.sizes);
    EXPECT_EQ(m.rowSize, k.stereo ? 32 : 16);
    EXPECT_EQ(m.dtype, k.dtype);
    EXPECT_EQ(m.usePope(), k.pope);
    EXPECT_EQ(m.stems(), k.stems);
  }
}

// Several inputs have more than one problem, so the expected texts also fix which is reported
// first: {"dim":4} names "depth", not "heads". Null for a required key counts as missing, and 1 is
// not accepted as a boolean.
TEST(RoformerConfig, RefusesMissingKeysAndWrongKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"dim":4})", "thiếu khoá \"depth\""},
      {R"({"dim":4.5,"depth":1})", "\"dim\" phải là số nguyên"},
      {R"({"dim":4,"depth":1,"heads":2,"dim_head":2,"stereo":1})", "\"stereo\" phải là true hoặc false"},
      {R"({"dim":4,"depth":1,"heads":2,"dim_head":2,"stereo":true,"freqs_per_bands":null})",
       "thiếu khoá \"freqs_per_bands\""},
      {"[1]", "cần một đối tượng JSON"},
      {"{", "không phải JSON hợp lệ"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    try {
      vora::decodeRoformerConfig(json);
      // Reached only when no exception was thrown, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const vora::ConfigDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// Each case spoils one field of a valid configuration. The weight map is empty, so the refusal
// must come from the constructor, before any tensor is needed.
TEST(RoformerConfig, RejectsConfigurationsThatCannotRun) {
  const std::vector<std::pair<std::function<void(RoformerConfig&)>, std::string>> cases = {
      {[](RoformerConfig& c) { c.depth = -1; }, "\"depth\" âm"},
      {[](RoformerConfig& c) { c.time_transformer_depth = -2; }, "\"time_transformer_depth\" âm"},
      {[](RoformerConfig& c) { c.mask_estimator_depth = -1; }, "\"mask_estimator_depth\" âm"},
      {[](RoformerConfig& c) { c.num_stems = 0; }, "\"num_stems\" phải từ 1"},
      {[](RoformerConfig& c) { c.heads = 0; }, "\"heads\" phải dương"},
      {[](RoformerConfig& c) { c.dim_head = 0; }, "\"dim_head\" phải dương"},
      {[](RoformerConfig& c) { c.dim_head = 3; }, "\"dim_head\" phải chẵn cho RoPE"},
  };
  for (const auto& [mutate, text] : cases) {
    RoformerConfig c = tinyConfig(false, 1);
    mutate(c);
    try {
      Roformer m(c, {});
      ADD_FAILURE() << "built: " << text;
    } catch (const vora::RoformerError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // PoPE has no rotary pairing, so an odd head width runs.
  RoformerConfig odd = tinyConfig(true, 1);
  odd.dim_head = 3;
  EXPECT_NO_THROW(Roformer(odd, {}));
  // No bands: built, and the loop refuses every request on the row size.
  RoformerConfig none = tinyConfig(false, 1);
  none.freqs_per_bands = {};
  EXPECT_EQ(Roformer(none, {}).rowSize, 0);
}

TEST(RoformerWeights, ConvertsToComputeTypeAndTransposesOnlyTwoAxisWeights) {
  RoformerConfig c = tinyConfig(true, 1);
  mx::ArrayMap stored;
  stored.insert_or_assign("a.norm.weight", mx::astype(mx::array({1, 2, 3}), mx::bfloat16));
  // Has two axes but is not a weight by name, so its shape must survive.
  stored.insert_or_assign("b.attn.pope.bias", mx::array({1, 2, 3, 4, 5, 6}, {2, 3}));
  stored.insert_or_assign("c.linear.weight", mx::array({1, 2, 3, 4, 5, 6}, {2, 3}));
  stored.insert_or_assign("c.linear.bias", mx::array({1, 2}, {2}));
  stored.insert_or_assign("extra.never.used", mx::array({1, 2, 3, 4}, {2, 2}));
  for (const auto& [dtypeText, dtype] : {std::pair{"float32", mx::float32}, std::pair{"float16", mx::float16}}) {
    c.compute_dtype = dtypeText;
    Roformer m(c, stored);
    // Holds for every stored tensor, including the integer and bfloat16 ones and the one no layer
    // uses.
    for (const auto& [name, a] : m.w) EXPECT_EQ(a.dtype(), dtype) << name;
    EXPECT_EQ(m.p("a.norm.weight").shape(), (mx::Shape{3}));
    EXPECT_EQ(m.p("b.attn.pope.bias").shape(), (mx::Shape{2, 3}));
    EXPECT_EQ(m.p("c.linear.weight").shape(), (mx::Shape{3, 2}));
    // The stored rows (1, 2, 3) and (4, 5, 6) become columns, which read row by row as 1, 4, 2, 5,
    // 3, 6.
    EXPECT_EQ(m.p("c.linear.weight").to_float_vector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(m.p("extra.never.used").shape(), (mx::Shape{2, 2}));
  }
}

TEST(RoformerWeights, MissingTensorNamesItselfAtFirstUse) {
  const RoformerConfig c = tinyConfig(false, 1);
  mx::ArrayMap stored = vora::test::roformerWeights(c, 1);
  // The last linear bias of the second band's estimator, which is needed only at the end of the
  // network. Building the model must still succeed.
  stored.erase("mask_estimators_0.to_freqs_1.layers.2.bias");
  Roformer m(c, stored);
  try {
    m.compiled()(mx::zeros({1, 2, 12}));
    ADD_FAILURE() << "ran";
  } catch (const vora::MissingWeight& e) {
    EXPECT_STREQ(e.what(), "thiếu trọng số mask_estimators_0.to_freqs_1.layers.2.bias");
  }
}

TEST(RoformerPope, BiasIsClippedToMinusTwoPiAndZero) {
  RoformerConfig c = tinyConfig(true, 1);
  const mx::ArrayMap base = vora::test::roformerWeights(c, 11);
  const std::string name = "layers_0.time_transformer.layers_0.attn.pope.bias";
  // Given by its bits so that the limit is one exact float32, as the equality below demands.
  const float lo = std::bit_cast<float>(uint32_t{0xC0C90FDA});
  auto run = [&](float b0, float b1) {
    mx::ArrayMap w = base;
    // Two heads of width 2, both given the same pair of biases.
    w.insert_or_assign(name, mx::array({b0, b1, b0, b1}, {2, 2}));
    Roformer m(c, w);
    return m.compiled()(toArray(randomRows(4, 12, 5))).to_float_vector();
  };
  // −7 is cut to the lower limit and 0.5 to 0, so both runs must agree bit for bit.
  EXPECT_EQ(run(-7.0f, 0.5f), run(lo, 0.0f));
  // Values inside the range must change the output; without this, a model that ignored the bias
  // would pass the line above.
  EXPECT_NE(run(-3.0f, -1.0f), run(lo, 0.0f));
}

// Runs the same weights and input in both precisions. The half-precision model must still hand
// back float32.
TEST(RoformerPrecision, Float16StaysCloseAndReturnsFloat32) {
  RoformerConfig c = tinyConfig(false, 2);
  const mx::ArrayMap stored = vora::test::roformerWeights(c, 21);
  const mx::array x = toArray(randomRows(6, 12, 8));
  Roformer full(c, stored);
  c.compute_dtype = "float16";
  Roformer half(c, stored);
  ASSERT_EQ(half.dtype, mx::float16);
  const mx::array a = full.compiled()(x), b = half.compiled()(x);
  EXPECT_EQ(b.dtype(), mx::float32);
  // Half precision keeps about three decimal digits; masks here are of order 1.
  EXPECT_LT(naive::maxAbsDiff(a.to_float_vector(), b.to_float_vector()), 3e-2);
}

// With depth 0 the band features go straight to the final norm. A single-layer estimator uses only
// layers.0 and has no tanh, so both loops are tested at their smallest useful size.
TEST(RoformerShapes, DepthZeroAndSingleLayerEstimator) {
  RoformerConfig c = tinyConfig(false, 1);
  c.depth = 0;
  c.mask_estimator_depth = 1;
  const mx::ArrayMap stored = vora::test::roformerWeights(c, 4);
  Roformer m(c, stored);
  const Mat x = randomRows(2, 12, 9);
  const Vec ref = NaiveRoformer(c, stored).forward(x);
  EXPECT_LT(naive::maxAbsDiff(m.compiled()(toArray(x)).to_float_vector(), ref), 2e-5);
}

}  // namespace

/*
 * Checks the combined operations in mx::fast (gelu, glu, multiply_add, subtract_divide,
 * group_norm, pad and linear) against references built from plain mx operations or from
 * double-precision loops. The element-wise and pad tests pass their inputs through a shared table
 * of memory layouts, so that reading strided or broadcast storage is tested along with the
 * arithmetic. Inputs come from fixed seeds, which makes a failure repeatable, and SCOPED_TRACE
 * names the case that failed. The later parts of the tests cover result types, empty and 0-d
 * inputs, and the text or presence of error messages. The linear reference calls the fused gelu
 * itself, so gelu's own accuracy rests on the FusedGelu tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "mx/fused.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::arrays_close;
using mxtest::error_text;
using mxtest::random_array;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The layouts the networks hand to element-wise work, each holding the values of `a` (which has
// at least 2 axes): row-major, the transposed view of row-major storage (a convolution's
// channels-first view of channels-last output), every other element of a wider array (a view
// with gaps) and a copy broadcast along a new leading axis of 1.
struct Layout {
  // Appears in the failure trace, so a broken layout can be told from a broken shape.
  const char* name;
  // Returns an array of the same shape as its argument. The broadcast entry repeats index 0 of
  // axis 0, so its values differ from the argument's when that axis is longer than 1; expected
  // results must therefore be computed from the returned array, not from the base.
  std::function<mx::array(const mx::array&)> make;
};
// The table is built on the first call and shared afterwards. Its order matters: FusedPad takes
// entry 1 as the transposed view, so new layouts belong at the end.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"row-major", [](const mx::array& a) { return mx::contiguous(a); }},
      {"transposed view",
       [](const mx::array& a) { return mx::swapaxes(mx::contiguous(mx::swapaxes(a, 0, -1)), 0, -1); }},
      {"strided view",
       [](const mx::array& a) {
         // Doubling each element and then stepping by 2 gives back the original values: [p, q]
         // becomes [p, p, q, q], and indices 0 and 2 read p, q. The result has the original shape
         // but a gap after every element.
         const mx::array wide = mx::repeat(a, 2, -1);
         return mx::slice_axis(wide, -1, 0, wide.shape(-1), 2);
       }},
      {"broadcast",
       [](const mx::array& a) {
         // The slice keeps axis 0 with length 1, which lets it broadcast back to the full shape;
         // dropping the axis would line the remaining axes up differently.
         return mx::broadcast_to(mx::slice_axis(a, 0, 0, 1), a.shape());
       }},
  };
  return all;
}

// Works in double so that the reference's own rounding is far below the float32 tolerances. For −∞
// it gives −∞ · 0, which is NaN, so infinities are checked separately from the finite values.
double geluExact(double x) { return x * (1.0 + std::erf(x / std::sqrt(2.0))) / 2.0; }

// Shapes that cross the kernels' task pieces (8192 outputs), with odd inner sizes.
const std::vector<mx::Shape> kShapes = {{3, 5}, {2, 7, 9}, {3, 8193}, {2, 3, 4100}, {1, 1}};

// The reference is evaluated on the values read back from the layout, so a wrong stride shows up
// as a wrong value at that index.
TEST(FusedGelu, MatchesTheErfFormOnEveryLayoutAndSpecialValues) {
  for (const mx::Shape& shape : kShapes) {
    const mx::array base = random_array(shape, 3, -7.0f, 7.0f);
    for (const Layout& layout : layouts()) {
      SCOPED_TRACE(mx::shape_string(shape) + " " + layout.name);
      const mx::array x = layout.make(base);
      const mx::array y = mx::fast::gelu(x);
      ASSERT_EQ(y.shape(), x.shape());
      ASSERT_EQ(y.dtype(), mx::float32);
      const std::vector<float> xv = x.to_float_vector(), yv = y.to_float_vector();
      for (size_t i = 0; i < xv.size(); ++i) {
        // The bound grows with the input because the spacing of floats does. At |x| = 7 it allows
        // 1.2e-6, about two and a half float steps; near zero it is an absolute 1.5e-7.
        ASSERT_NEAR(yv[i], geluExact(xv[i]), 1.5e-7 * (1.0 + std::fabs(xv[i]))) << xv[i];
      }
    }
  }
  // The last three entries must stay +∞, −∞ and NaN in that order: the loop below stops three
  // short of the end, and indices 8, 9 and 10 are then checked by hand.
  const std::vector<float> special = {0.0f, -0.0f, 1e-30f, -1e-30f, 30.0f, -30.0f, 1e30f, -1e30f, kInf, -kInf, kNaN};
  const std::vector<float> y = mx::fast::gelu(mx::array(special, {int64_t(special.size())})).to_float_vector();
  // A tolerance of 1e-30 is far below the float spacing at 30 or 1e30, so those results must be
  // exact, while the two tiny inputs may come back as zero.
  for (size_t i = 0; i + 3 < special.size(); ++i) EXPECT_NEAR(y[i], geluExact(special[i]), 1e-30) << special[i];
  EXPECT_EQ(y[8], kInf);
  EXPECT_TRUE(std::isnan(y[9]));  // −∞ · 0, as in the plain form
  EXPECT_TRUE(std::isnan(y[10]));
}

TEST(FusedGelu, FarTailsAreExactAndNeverSubnormal) {
  // Magnitudes from 8 to 1e6 on a logarithmic grid, both signs: a subnormal result would mean the
  // tail's steps went through subnormal numbers, each of which takes the processor a slow assist.
  std::vector<float> xs;
  // Growth of 1% per step gives about 1180 magnitudes, dense enough to land several points in the
  // narrow range where the negative tail nears the smallest normal float.
  for (float m = 8.0f; m < 1e6f; m *= 1.01f) {
    xs.push_back(m);
    xs.push_back(-m);
  }
  const std::vector<float> y = mx::fast::gelu(mx::array(xs, {int64_t(xs.size())})).to_float_vector();
  for (size_t i = 0; i < xs.size(); ++i) {
    SCOPED_TRACE(xs[i]);
    EXPECT_NE(std::fpclassify(y[i]), FP_SUBNORMAL) << y[i];
    EXPECT_NEAR(y[i], geluExact(xs[i]), 1e-30 + 1.5e-7 * std::fabs(xs[i]));
    // From 13 upwards the factor on x rounds to 1, so the result must be x itself. At −13 the true
    // value is about −8e-38, just above the smallest normal float of about 1.2e-38, and from there
    // on the kernel has to return zero instead of following the tail down. Negative zero also
    // passes.
    if (xs[i] >= 13.0f) {
      EXPECT_EQ(y[i], xs[i]);
    } else if (xs[i] <= -13.0f) {
      EXPECT_EQ(y[i], 0.0f);
    }
  }
}

// Half types must come back in their own type, float64 stays float64, and integers are promoted to
// float32.
TEST(FusedGelu, TypesEmptyAndScalarInputs) {
  const mx::array x = random_array({4, 33}, 5, -4.0f, 4.0f);
  // The erf form in float32, from separate operations. It limits how tightly the float64 result
  // further down can be compared.
  const mx::array plain = mx::divide(
      mx::multiply(x, mx::add(mx::erf(mx::divide(x, mx::array(std::sqrt(2.0f)))), mx::array(1.0f))), mx::array(2.0f));
  for (mx::Dtype t : {mx::float16, mx::bfloat16}) {
    const mx::array y = mx::fast::gelu(mx::astype(x, t));
    EXPECT_EQ(y.dtype(), t);
    // Rounded once from float32 to the half type.
    EXPECT_TRUE(arrays_close(y, mx::astype(mx::fast::gelu(mx::astype(mx::astype(x, t), mx::float32)), t), 0, 0));
    // A looser check against the unrounded input: here the error of casting x to the half type
    // counts as well.
    EXPECT_TRUE(arrays_close(y, plain, 0.05f, 1e-2f));
  }
  const mx::array d = mx::fast::gelu(mx::astype(x, mx::float64));
  EXPECT_EQ(d.dtype(), mx::float64);
  EXPECT_TRUE(arrays_close(d, plain, 1e-6f, 1e-6f));
  const mx::array i = mx::fast::gelu(mx::array(std::vector<int32_t>{-2, 0, 3}, {3}));
  EXPECT_EQ(i.dtype(), mx::float32);
  EXPECT_TRUE(all_close(i, {float(geluExact(-2)), 0.0f, float(geluExact(3))}, 1e-6f));
  // An empty input must keep its shape, including the axis that is not zero.
  EXPECT_EQ(mx::fast::gelu(mx::zeros({0, 5})).shape(), (mx::Shape{0, 5}));
  EXPECT_NEAR(mx::fast::gelu(mx::array(1.5f)).item<float>(), geluExact(1.5), 1e-6);
}

// The first half along the axis is the value and the second half is the gate, so the reference is
// first · sigmoid(second).
TEST(FusedGlu, MatchesTheSplitCompositionOnEveryAxisAndLayout) {
  struct Case {
    mx::Shape shape;
    int axis;
  };
  // The axis sits first, in the middle and last, also written as a negative number, because the
  // distance between a value and its gate depends on it. For {2, 96, 300} on axis 1, each value
  // lies 48 · 300 elements before its gate in row-major order.
  const std::vector<Case> cases = {
      {{2, 6, 5}, 1}, {{2, 5, 6}, -1}, {{4, 3}, 0}, {{3, 2, 7}, 1},  // halves of length one
      {{2, 96, 300}, 1}, {{1, 5, 3300}, 2}, {{2, 3, 2}, 2}, {{1, 2}, 1},  // the last: one pair
  };
  for (const Case& c : cases) {
    const mx::array base = random_array(c.shape, 7, -9.0f, 9.0f);
    for (const Layout& layout : layouts()) {
      SCOPED_TRACE(mx::shape_string(c.shape) + " axis " + std::to_string(c.axis) + " " + layout.name);
      const mx::array x = layout.make(base);
      const std::vector<mx::array> halves = mx::split(x, 2, c.axis);
      const mx::array want = mx::multiply(halves[0], mx::sigmoid(halves[1]));
      const mx::array y = mx::fast::glu(x, c.axis);
      EXPECT_TRUE(arrays_close(y, want, 1e-30f, 5e-7f));
    }
  }
  // NaN gates stay NaN; saturated gates pass or stop the value.
  const mx::array x = mx::array({3.0f, 3.0f, 3.0f, 3.0f, kNaN, 200.0f, -200.0f, 0.0f}, {2, 4});
  // Row 0 holds the values, all 3, and row 1 the gates. Sigmoid of 200 rounds to 1 and gives 3,
  // sigmoid of −200 is too small for a float and gives 0, and sigmoid of 0 is one half and gives
  // 1.5.
  const std::vector<float> y = mx::fast::glu(x, 0).to_float_vector();
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[1], 3.0f);
  EXPECT_NEAR(y[2], 0.0f, 1e-30);
  EXPECT_EQ(y[3], 1.5f);
}

TEST(FusedGlu, TypesAndErrors) {
  const mx::array x = random_array({2, 8, 3}, 9, -3.0f, 3.0f);
  const std::vector<mx::array> halves = mx::split(x, 2, 1);
  const mx::array want = mx::multiply(halves[0], mx::sigmoid(halves[1]));
  const mx::array h = mx::fast::glu(mx::astype(x, mx::float16), 1);
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_TRUE(arrays_close(h, want, 1e-2f, 1e-2f));
  const mx::array d = mx::fast::glu(mx::astype(x, mx::float64), 1);
  EXPECT_EQ(d.dtype(), mx::float64);
  EXPECT_TRUE(arrays_close(d, want, 1e-6f, 1e-6f));
  // Length 0 is even, so this splits into two empty halves and is not an error.
  EXPECT_EQ(mx::fast::glu(mx::zeros({3, 0}), 1).shape(), (mx::Shape{3, 0}));
  EXPECT_EQ(error_text([&] { mx::fast::glu(mx::zeros({2, 5}), 1); }), "glu: axis 1 of [2, 5] has odd length");
  // Axis 2 does not exist in a 2-d array, and the next line's 0-d array has no axis to split at
  // all.
  EXPECT_NE(error_text([&] { mx::fast::glu(mx::zeros({2, 4}), 2); }), "");
  EXPECT_NE(error_text([&] { mx::fast::glu(mx::array(1.0f), 0); }), "");
}

// The fused chains round like the plain operations they replace: same bits, same type.
TEST(FusedChains, MultiplyAddAndSubtractDivideEqualTheirCompositionsBitForBit) {
  // Both chains share one set of operands: x · a + b and (x − b) / a. As a is also the divisor,
  // the random arrays used for it start at 0.5 to stay away from zero.
  struct Case {
    const char* name;
    mx::array x, a, b;
  };
  const mx::array full = random_array({3, 4, 50}, 11, -5.0f, 5.0f);
  const mx::array other = random_array({3, 4, 50}, 12, 0.5f, 3.0f);
  // Has the shape and values of full, but with axes 0 and 2 swapped in storage, so its neighbours
  // along the last axis are not adjacent in memory.
  const mx::array transposed = mx::swapaxes(mx::contiguous(mx::swapaxes(full, 0, 2)), 0, 2);
  // Paired by position with the operand a of the specials case. The multiply then meets −∞ · 0 and
  // 0 · ∞, which are NaN, and 1e38 · 1e38, which overflows to ∞; the divide meets a zero divisor.
  const mx::array specials = mx::array({kInf, -kInf, kNaN, 0.0f, -0.0f, 1e38f}, {6});
  // The shapes vary which operands must be stretched. In the case where no operand spans the
  // result, {1, 40}, {30, 1} and {40} combine to {30, 40}, so the output shape cannot be taken
  // from x or from any other single input.
  const std::vector<Case> cases = {
      {"scalars", full, mx::array(0.75f), mx::array(-2.0f)},
      {"per-item statistics", full, random_array({3, 1, 1}, 13, 0.5f, 2.0f), random_array({3, 1, 1}, 14)},
      {"per-channel rows", full, random_array({50}, 15, 0.5f, 2.0f), random_array({4, 1}, 16)},
      {"transposed view with a row-major operand", transposed, random_array({50}, 17, 0.5f, 2.0f), other},
      {"row-major with a transposed operand", other, mx::array(1.5f), transposed},
      {"no operand spans the result", random_array({1, 40}, 18), random_array({30, 1}, 19, 0.5f, 2.0f),
       random_array({40}, 20)},
      {"full-size operands", full, other, transposed},
      {"specials", specials, mx::array({2.0f, 0.0f, 1.0f, kInf, -1.0f, 1e38f}, {6}), mx::array({1.0f}, {1})},
      {"empty", mx::zeros({0, 3}), mx::ones({3}), mx::array(1.0f)},
      {"0-d", mx::array(2.5f), mx::array(4.0f), mx::array(0.5f)},
  };
  // NaN never equals itself, so NaN positions are matched with isnan; elsewhere the floats must
  // compare equal, with no tolerance. A failed ASSERT leaves this lambda but not the test, so the
  // remaining cases still run.
  auto sameBits = [](const mx::array& got, const mx::array& want) {
    ASSERT_EQ(got.shape(), want.shape());
    ASSERT_EQ(got.dtype(), want.dtype());
    const std::vector<float> g = got.to_float_vector(), w = want.to_float_vector();
    for (size_t i = 0; i < g.size(); ++i) {
      if (std::isnan(w[i])) {
        EXPECT_TRUE(std::isnan(g[i])) << i;
      } else {
        EXPECT_EQ(g[i], w[i]) << i;
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sameBits(mx::fast::multiply_add(c.x, c.a, c.b), mx::add(mx::multiply(c.x, c.a), c.b));
    // The argument order follows the formula (x − b) / a, so b comes before a here, the reverse of
    // multiply_add.
    sameBits(mx::fast::subtract_divide(c.x, c.b, c.a), mx::divide(mx::subtract(c.x, c.b), c.a));
  }
}

// Result types are compared with those of the composition instead of being written out, so the
// fused forms follow whatever promotion the plain operations apply.
TEST(FusedChains, TypesFollowTheComposition) {
  const mx::array x = random_array({5, 7}, 21, -3.0f, 3.0f), s = random_array({7}, 22, 0.5f, 2.0f);
  const mx::array xh = mx::astype(x, mx::float16), sh = mx::astype(s, mx::float16);
  struct Case {
    const char* name;
    mx::array x, a, b;
    float tolerance;  // the half types round the composition's intermediate, the fused chain does not
  };
  // Tolerance 0 demands exact agreement for float64 and for the integer cases. The bfloat16 case
  // is the loosest, since that type keeps just 8 significant bits.
  const std::vector<Case> cases = {
      {"float16 with weak scalars", xh, mx::array(0.5f), mx::array(1.25f), 5e-3f},
      {"float16 with float32", xh, s, mx::array(1.0f), 5e-3f},  // x − 1 is a float16 step of the composition
      {"bfloat16", mx::astype(x, mx::bfloat16), mx::astype(s, mx::bfloat16), mx::array(-1.0f), 5e-2f},
      {"float16 pair", xh, sh, sh, 5e-3f},
      {"float64", mx::astype(x, mx::float64), s, mx::array(3.0f), 0},
      {"integers", mx::array(std::vector<int32_t>{1, -4, 9}, {3}), mx::array(3), mx::array(std::vector<int32_t>{2, 2, 5}, {3}), 0},
      {"integers with a float scalar", mx::array(std::vector<int32_t>{1, -4, 9}, {3}), mx::array(0.5f), mx::array(2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array ma = mx::fast::multiply_add(c.x, c.a, c.b), mw = mx::add(mx::multiply(c.x, c.a), c.b);
    EXPECT_EQ(ma.dtype(), mw.dtype());
    EXPECT_TRUE(arrays_close(ma, mw, c.tolerance, c.tolerance));
    const mx::array sd = mx::fast::subtract_divide(c.x, c.b, c.a), sw = mx::divide(mx::subtract(c.x, c.b), c.a);
    EXPECT_EQ(sd.dtype(), sw.dtype());
    EXPECT_TRUE(arrays_close(sd, sw, c.tolerance, c.tolerance));
  }
  // The message lists all three shapes in the order x, a, b; the 0-d operand prints as [].
  EXPECT_EQ(error_text([&] { mx::fast::multiply_add(x, mx::ones({6}), mx::array(1.0f)); }),
            "multiply_add: cannot broadcast shapes [5, 7] and [6] and []");
  EXPECT_NE(error_text([&] { mx::fast::subtract_divide(x, mx::array(1.0f), mx::ones({2, 1})); }).find("broadcast"),
            std::string::npos);
}

// Group norm of channels-last x [B, positions..., C] in double, from the definition.
std::vector<float> naiveGroupNorm(const mx::array& x, int G, const std::vector<float>* w, const std::vector<float>* b,
                                  double eps) {
  // Reads x as a flat row-major list, whatever its layout in memory.
  const std::vector<float> v = x.to_float_vector();
  // P is the product of all axes between the first and the last. For shape {1, 7, 3, 4} with G = 2
  // this gives B = 1, C = 4, P = 21 and cpg = 2. B and C must not be zero, so the empty input in
  // the test below is checked by shape alone.
  const int64_t B = x.shape(0), C = x.shape(-1), P = x.size() / (B * C), cpg = C / G;
  std::vector<float> out(v.size());
  for (int64_t bi = 0; bi < B; ++bi) {
    for (int64_t g = 0; g < G; ++g) {
      double s = 0, q = 0;
      for (int64_t p = 0; p < P; ++p)
        for (int64_t c = g * cpg; c < (g + 1) * cpg; ++c) s += v[size_t((bi * P + p) * C + c)];
      // The mean is finished before a second pass sums the squared deviations. Subtracting it
      // first keeps precision when the values share a large offset such as 1000.
      const double mean = s / double(P * cpg);
      for (int64_t p = 0; p < P; ++p)
        for (int64_t c = g * cpg; c < (g + 1) * cpg; ++c) q += std::pow(v[size_t((bi * P + p) * C + c)] - mean, 2);
      // The variance divides by the full count P · cpg, and eps is added under the root, so a
      // constant group gives 0 rather than a division by zero.
      const double inv = 1.0 / std::sqrt(q / double(P * cpg) + eps);
      for (int64_t p = 0; p < P; ++p) {
        for (int64_t c = g * cpg; c < (g + 1) * cpg; ++c) {
          const size_t i = size_t((bi * P + p) * C + c);
          double y = (v[i] - mean) * inv;
          // A weight implies a bias: b is read without its own check, so both are passed or
          // neither. They are indexed by channel, not by group.
          if (w) y = y * (*w)[size_t(c)] + (*b)[size_t(c)];
          out[i] = static_cast<float>(y);
        }
      }
    }
  }
  return out;
}

// Expected values come from the double-precision loops above; the fused result must match them for
// a row-major input and for a transposed view.
TEST(FusedGroupNorm, MatchesTheDefinitionForGroupsItemsAndOffsets) {
  struct Case {
    mx::Shape shape;
    int G;
    bool affine;
    float offset;  // added to every value: a large mean must not cost the variance its precision
  };
  // The group counts run from one group over all channels to one channel per group, as in {1, 9,
  // 5} with G = 5. In {2, 1, 1} a group is a single value: its deviation is 0, so the output is
  // just the bias.
  const std::vector<Case> cases = {
      {{2, 5, 6}, 1, true, 0.0f},   {{2, 5, 6}, 3, true, 0.0f},   {{1, 7, 3, 4}, 2, false, 0.0f},
      {{2, 1000, 12}, 4, true, 0.0f},  // several tasks per item
      {{3, 700, 20}, 1, true, 1000.0f}, {{1, 9, 5}, 5, false, -300.0f}, {{2, 1, 1}, 1, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mx::shape_string(c.shape) + " G " + std::to_string(c.G));
    const mx::array x = mx::add(random_array(c.shape, 31, -2.0f, 2.0f), mx::array(c.offset));
    const int64_t C = c.shape.back();
    const std::vector<float> w = mxtest::random_values(C, 32, 0.5f, 1.5f), b = mxtest::random_values(C, 33);
    std::optional<mx::array> wa, ba;
    if (c.affine) wa = mx::array(w, {C}), ba = mx::array(b, {C});
    const std::vector<float> want = naiveGroupNorm(x, c.G, c.affine ? &w : nullptr, c.affine ? &b : nullptr, 1e-5);
    EXPECT_TRUE(all_close(mx::fast::group_norm(x, c.G, wa, ba, 1e-5f), want, 2e-5f, 1e-5f));
    // A transposed view of the same values gives the same result.
    const mx::array xt = mx::swapaxes(mx::contiguous(mx::swapaxes(x, 0, -1)), 0, -1);
    EXPECT_TRUE(all_close(mx::fast::group_norm(xt, c.G, wa, ba, 1e-5f), want, 2e-5f, 1e-5f));
  }
  const mx::array x = random_array({2, 4, 6}, 34);
  const mx::array h = mx::fast::group_norm(mx::astype(x, mx::float16), 2, std::nullopt, std::nullopt, 1e-5f);
  EXPECT_EQ(h.dtype(), mx::float16);
  // The reference takes x after its trip through float16, so the error of that first cast is not
  // charged to the kernel.
  EXPECT_TRUE(all_close(h, naiveGroupNorm(mx::astype(mx::astype(x, mx::float16), mx::float32), 2, nullptr, nullptr, 1e-5),
                        5e-3f, 5e-3f));
  const mx::array d = mx::fast::group_norm(mx::astype(x, mx::float64), 3, std::nullopt, std::nullopt, 1e-5f);
  EXPECT_EQ(d.dtype(), mx::float64);
  EXPECT_TRUE(all_close(d, naiveGroupNorm(x, 3, nullptr, nullptr, 1e-5), 1e-5f));
  EXPECT_EQ(mx::fast::group_norm(mx::zeros({0, 3, 4}), 2, std::nullopt, std::nullopt, 1e-5f).shape(),
            (mx::Shape{0, 3, 4}));
  // x has 6 channels, which 4 groups cannot share evenly. The lines that follow reject zero
  // groups, an input with a single axis, a weight and bias of the wrong length, and a weight
  // without a bias.
  EXPECT_EQ(error_text([&] { mx::fast::group_norm(x, 4, std::nullopt, std::nullopt, 1e-5f); }),
            "group_norm: channels 6 not divisible by groups 4");
  EXPECT_NE(error_text([&] { mx::fast::group_norm(x, 0, std::nullopt, std::nullopt, 1e-5f); }), "");
  EXPECT_NE(error_text([&] { mx::fast::group_norm(mx::zeros({6}), 1, std::nullopt, std::nullopt, 1e-5f); }), "");
  EXPECT_NE(error_text([&] { mx::fast::group_norm(x, 1, mx::ones({5}), mx::zeros({5}), 1e-5f); }), "");
  EXPECT_NE(error_text([&] { mx::fast::group_norm(x, 1, mx::ones({6}), std::nullopt, 1e-5f); }), "");
}

// Padding moves values without arithmetic, so the comparison with mx::pad uses zero tolerance.
TEST(FusedPad, EqualsThePlainPadOnEveryLayoutAndType) {
  using Widths = std::vector<std::pair<int64_t, int64_t>>;
  // One pair per axis of the {2, 6, 9} base. The three entries give {2, 6, 12}, {3, 10, 9} and {3,
  // 6, 15}: padding on the last axis alone, on outer axes alone, and on both.
  const std::vector<Widths> widths = {{{0, 0}, {0, 0}, {0, 3}}, {{1, 0}, {2, 2}, {0, 0}}, {{0, 1}, {0, 0}, {5, 1}}};
  const mx::array base = random_array({2, 6, 9}, 95);
  for (const Layout& layout : layouts()) {
    for (const Widths& w : widths) {
      for (mx::Dtype t : {mx::float32, mx::float16, mx::int32}) {
        SCOPED_TRACE(std::string(layout.name) + " " + std::string(mx::dtype_name(t)));
        // Scaling by 10 before the cast leaves int32 with more distinct values, so a misplaced
        // element is more likely to show.
        const mx::array x = mx::astype(layout.make(mx::multiply(base, mx::array(10.0f))), t);
        // The fill 2.5 is not an integer, so for int32 both functions must also convert it the
        // same way.
        const mx::array got = mx::fast::pad(x, w, 2.5f), want = mx::pad(x, w, 2.5f);
        EXPECT_EQ(got.dtype(), want.dtype());
        EXPECT_TRUE(arrays_close(got, want, 0, 0));
      }
    }
  }
  const mx::array x = layouts()[1].make(base);
  EXPECT_TRUE(arrays_close(mx::fast::pad(x, {{0, 0}, {0, 0}, {0, 0}}), x, 0, 0));
  // Two pairs for three axes: the fused form must fail with the very message of the plain one.
  EXPECT_EQ(error_text([&] { mx::fast::pad(x, {{0, 0}, {0, 1}}); }), error_text([&] { mx::pad(x, {{0, 0}, {0, 1}}); }));
  EXPECT_NE(error_text([&] { mx::fast::pad(x, {{0, 0}, {-1, 1}, {0, 0}}); }), "");
}

// residual + scale · act(x wᵀ + bias) from plain operations.
mx::array plainLinear(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                      mx::fast::Activation act, const std::optional<mx::array>& scale,
                      const std::optional<mx::array>& residual) {
  // The weight is stored as [N, K], outputs first, so it is transposed to multiply an x of [...,
  // K] into [..., N].
  mx::array y = mx::matmul(x, mx::transpose(w));
  if (bias) y = mx::add(y, *bias);
  // The order is fixed: bias goes in before the activation, scale multiplies after it, and the
  // residual is added last, unscaled.
  if (act == mx::fast::Activation::gelu) y = mx::fast::gelu(y);
  if (scale) y = mx::multiply(y, *scale);
  if (residual) y = mx::add(*residual, y);
  return y;
}

TEST(FusedLinear, FinishesEveryTileLikeTheComposition) {
  using mx::fast::Activation;
  // How the residual's shape and storage relate to the output: the same shape, one batch item's
  // rows, a transposed view, or a single number.
  enum Residual { none, full, rows, transposed, scalar };
  struct Case {
    mx::Shape x;
    int64_t N;
    bool bias, scale;
    Activation act;
    Residual residual;
  };
  const std::vector<Case> cases = {
      {{2, 37, 19}, 23, true, false, Activation::none, none},
      {{2, 37, 19}, 23, true, false, Activation::gelu, none},
      {{1, 520, 96}, 160, true, true, Activation::none, full},     // tiles of rows on every thread
      {{40, 64}, 2048, true, false, Activation::gelu, none},       // tiles of columns
      {{3, 300, 70}, 130, false, true, Activation::gelu, rows},    // a residual broadcast over the batch
      {{5, 9}, 7, true, true, Activation::none, transposed},
      {{6, 5}, 33, true, true, Activation::gelu, full},            // a contraction below 16: the BLAS kernel
      {{17}, 4, true, false, Activation::none, scalar},            // a vector input
      {{4, 0}, 3, true, true, Activation::gelu, full},             // an empty contraction
      {{0, 8}, 3, true, false, Activation::none, none},            // no rows
  };
  // The index also shifts the random seeds, so inserting a case in the middle changes the data of
  // those after it.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const int64_t K = c.x.back();
    const mx::array x = random_array(c.x, 41 + i, -2.0f, 2.0f);
    const mx::array w = random_array({c.N, K}, 51 + i, -0.5f, 0.5f);
    std::optional<mx::array> bias, scale, residual;
    if (c.bias) bias = random_array({c.N}, 61 + i);
    if (c.scale) scale = random_array({c.N}, 71 + i);
    // The output keeps the leading axes of x and replaces K by N; a vector input of 17 with N = 4
    // gives a vector of 4.
    mx::Shape out = c.x;
    out.back() = c.N;
    switch (c.residual) {
      case none: break;
      case full: residual = random_array(out, 81 + i); break;
      // Needs an x with three axes: for {3, 300, 70} and N = 130 the residual is {300, 130},
      // reused for each of the 3 batch items.
      case rows: residual = random_array({out[1], c.N}, 81 + i); break;
      // Needs a 2-d output: for {5, 9} and N = 7 a {7, 5} array is transposed to {5, 7}, so its
      // rows are not contiguous in memory.
      case transposed: residual = mx::transpose(random_array({c.N, out[0]}, 81 + i)); break;
      case scalar: residual = mx::array(0.5f); break;
    }
    // With K = 0 the product is all zeros, so this reduces to residual + scale · act(bias).
    const mx::array want = plainLinear(x, w, bias, c.act, scale, residual);
    const mx::array got = mx::fast::linear(x, w, bias, c.act, scale, residual);
    EXPECT_EQ(got.dtype(), mx::float32);
    EXPECT_TRUE(arrays_close(got, want, 2e-6f, 2e-6f));
    // A transposed input view and a transposed weight view read the same values.
    if (x.ndim() >= 2 && x.size() > 0) {
      // Skipped for vectors, which have no second axis to swap, and for empty inputs. The expected
      // array is reused, since the views change the storage and not the values.
      const mx::array xv = mx::swapaxes(mx::contiguous(mx::swapaxes(x, 0, -1)), 0, -1);
      const mx::array wv = mx::transpose(mx::contiguous(mx::transpose(w)));
      EXPECT_TRUE(arrays_close(mx::fast::linear(xv, wv, bias, c.act, scale, residual), want, 2e-6f, 2e-6f));
    }
  }
}

// Types other than float32 are held to the result type and values of the composition, and shape
// mismatches must be reported.
TEST(FusedLinear, OtherTypesComposeAndErrorsNameTheShapes) {
  const mx::array x = random_array({3, 8}, 91), w = random_array({5, 8}, 92), b = random_array({5}, 93);
  const mx::array xh = mx::astype(x, mx::float16), wh = mx::astype(w, mx::float16);
  const mx::array h = mx::fast::linear(xh, wh, b, mx::fast::Activation::gelu);
  EXPECT_EQ(h.dtype(), mx::float32);  // float16 with a float32 bias, as in the composition
  EXPECT_TRUE(arrays_close(h, plainLinear(xh, wh, b, mx::fast::Activation::gelu, std::nullopt, std::nullopt), 0, 0));
  // With no float32 bias to promote it, the result stays float16; it is compared with the float32
  // product, hence the wide tolerance.
  const mx::array hh = mx::fast::linear(xh, wh, std::nullopt);
  EXPECT_EQ(hh.dtype(), mx::float16);
  EXPECT_TRUE(arrays_close(hh, mx::matmul(x, mx::transpose(w)), 2e-2f, 2e-2f));
  EXPECT_EQ(error_text([&] { mx::fast::linear(x, random_array({5, 7}, 1), std::nullopt); }),
            "linear: input [3, 8] does not fit weight [5, 7]");
  // A bias needs one entry per output, here 5. The scale in the next check has five values but the
  // shape {5, 1}, which is refused as well.
  EXPECT_NE(error_text([&] { mx::fast::linear(x, w, mx::ones({4})); }), "");
  EXPECT_NE(error_text([&] { mx::fast::linear(x, w, b, mx::fast::Activation::none, mx::ones({5, 1})); }), "");
  EXPECT_EQ(error_text([&] {
              mx::fast::linear(x, w, b, mx::fast::Activation::none, std::nullopt, mx::ones({2, 5}));
            }),
            "linear: residual [2, 5] does not broadcast to [3, 5]");
  // A weight with a single axis is refused even though its length matches the last axis of x.
  EXPECT_NE(error_text([&] { mx::fast::linear(x, mx::ones({8}), std::nullopt); }), "");
}

}  // namespace

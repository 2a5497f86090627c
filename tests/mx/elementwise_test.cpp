/*
 * Checks the library's element-wise operations and reductions against plain scalar loops over the
 * same inputs. Most tests build an array from a float vector, compute the expected values in
 * row-major order with standard math functions, then compare shape, element type and values.
 * Tables of cases drive the larger tests, and SCOPED_TRACE names the case that failed. Tolerances
 * vary with the element type and the arithmetic, while integer-valued results are compared with a
 * tolerance of zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::random_values;

// Pairs a library operation on a whole array with the scalar function that defines it for one
// element, so a new operation needs only a new table row.
struct UnaryCase {
  const char* name;
  std::function<mx::array(const mx::array&)> op;
  std::function<float(float)> ref;
  // Bounds for the random inputs, chosen per row to stay inside the domain of ref: log starts at
  // 0.01 and reciprocal at 0.5, which keeps the expected values finite.
  float lo, hi;
};

TEST(Elementwise, UnaryOperationsMatchTheirDefinitions) {
  const std::vector<UnaryCase> cases = {
      {"negative", [](const mx::array& a) { return mx::negative(a); }, [](float x) { return -x; }, -3, 3},
      {"abs", [](const mx::array& a) { return mx::abs(a); }, [](float x) { return std::fabs(x); }, -3, 3},
      {"square", [](const mx::array& a) { return mx::square(a); }, [](float x) { return x * x; }, -3, 3},
      {"sqrt", [](const mx::array& a) { return mx::sqrt(a); }, [](float x) { return std::sqrt(x); }, 0, 9},
      {"rsqrt", [](const mx::array& a) { return mx::rsqrt(a); }, [](float x) { return 1 / std::sqrt(x); }, 0.1f, 9},
      {"exp", [](const mx::array& a) { return mx::exp(a); }, [](float x) { return std::exp(x); }, -5, 5},
      {"log", [](const mx::array& a) { return mx::log(a); }, [](float x) { return std::log(x); }, 0.01f, 50},
      {"sin", [](const mx::array& a) { return mx::sin(a); }, [](float x) { return std::sin(x); }, -7, 7},
      {"cos", [](const mx::array& a) { return mx::cos(a); }, [](float x) { return std::cos(x); }, -7, 7},
      {"tanh", [](const mx::array& a) { return mx::tanh(a); }, [](float x) { return std::tanh(x); }, -4, 4},
      {"erf", [](const mx::array& a) { return mx::erf(a); }, [](float x) { return std::erf(x); }, -3, 3},
      {"sigmoid", [](const mx::array& a) { return mx::sigmoid(a); }, [](float x) { return 1 / (1 + std::exp(-x)); }, -8, 8},
      {"floor", [](const mx::array& a) { return mx::floor(a); }, [](float x) { return std::floor(x); }, -4, 4},
      {"round", [](const mx::array& a) { return mx::round(a); }, [](float x) { return std::nearbyint(x); }, -4, 4},
      {"log1p", [](const mx::array& a) { return mx::log1p(a); }, [](float x) { return std::log1p(x); }, -0.5f, 3},
      {"reciprocal", [](const mx::array& a) { return mx::reciprocal(a); }, [](float x) { return 1 / x; }, 0.5f, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = random_values(37, 11, c.lo, c.hi);
    // std::nearbyint takes 2.5 to 2 in the default rounding mode, so rounding halves away from
    // zero would give 3 and fail. The value goes through the other operations too, so it must lie
    // in the domain of each one. It also brings the 37 random values to 38, the size of the {2,
    // 19} shape below.
    v.push_back(2.5f);  // half-way case for round
    std::vector<float> want;
    for (float x : v) want.push_back(c.ref(x));
    auto a = mx::array(v, {2, 19});
    auto r = c.op(a);
    EXPECT_EQ(r.dtype(), mx::float32);
    EXPECT_TRUE(all_close(r, want, 1e-6f, 1e-5f));
    // float16: the definition applied to the float16 inputs, within float16 rounding.
    auto ah = mx::astype(a, mx::float16);
    // The float32 expectations can't be reused here. Near 5, float16 values are 1/256 apart, so
    // rounding an input can shift it by about 0.002 and change exp by about 0.2 percent, more than
    // the relative tolerance of 1e-3.
    std::vector<float> want_h;
    for (float x : ah.to_float_vector()) want_h.push_back(c.ref(x));
    auto h = c.op(ah);
    EXPECT_EQ(h.dtype(), mx::float16);
    EXPECT_TRUE(all_close(h, want_h, 1e-3f, 1e-3f));
  }
}

// Here ref receives one element of each operand after broadcasting, in the same order as op, which
// matters for subtract, divide, power, atan2 and the two floored operations.
struct BinaryCase {
  const char* name;
  std::function<mx::array(const mx::array&, const mx::array&)> op;
  std::function<float(float, float)> ref;
};

TEST(Elementwise, BinaryOperationsBroadcast) {
  const std::vector<BinaryCase> cases = {
      {"add", [](auto& a, auto& b) { return a + b; }, [](float x, float y) { return x + y; }},
      {"subtract", [](auto& a, auto& b) { return a - b; }, [](float x, float y) { return x - y; }},
      {"multiply", [](auto& a, auto& b) { return a * b; }, [](float x, float y) { return x * y; }},
      {"divide", [](auto& a, auto& b) { return a / b; }, [](float x, float y) { return x / y; }},
      {"maximum", [](auto& a, auto& b) { return mx::maximum(a, b); }, [](float x, float y) { return std::max(x, y); }},
      {"minimum", [](auto& a, auto& b) { return mx::minimum(a, b); }, [](float x, float y) { return std::min(x, y); }},
      {"power", [](auto& a, auto& b) { return mx::power(mx::abs(a), b); }, [](float x, float y) { return std::pow(std::fabs(x), y); }},
      {"logaddexp", [](auto& a, auto& b) { return mx::logaddexp(a, b); },
       [](float x, float y) { return std::max(x, y) + std::log1p(std::exp(-std::fabs(x - y))); }},
      {"atan2", [](auto& a, auto& b) { return mx::atan2(a, b); }, [](float x, float y) { return std::atan2(x, y); }},
      {"remainder", [](auto& a, auto& b) { return mx::remainder(a, b); },
       [](float x, float y) { float r = std::fmod(x, y); return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r; }},
      {"floor_divide", [](auto& a, auto& b) { return mx::floor_divide(a, b); }, [](float x, float y) { return std::floor(x / y); }},
  };
  // [3, 1, 5] with [4, 1]: result [3, 4, 5].
  auto av = random_values(15, 5, -3, 3), bv = random_values(4, 6, 0.5f, 2);
  // One negative divisor tests the sign rules of remainder and floor_divide. For 1 and -1.5, fmod
  // gives 1, whose sign differs from the divisor's, so the reference adds -1.5 and gets -0.5; the
  // floored quotient is -1, and -1 * -1.5 - 0.5 is 1 again. The magnitudes start at 0.5, which
  // keeps divisors away from zero.
  bv[1] = -bv[1];
  auto a = mx::array(av, {3, 1, 5}), b = mx::array(bv, {4, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> want;
    // The loop order i, j, k is the row-major order of the result. The first operand has length
    // one on the middle axis, so j does not enter its index, and the second depends on j alone:
    // element [2, 3, 4] combines av[14] with bv[3].
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k) want.push_back(c.ref(av[i * 5 + k], bv[j]));
    auto r = c.op(a, b);
    EXPECT_EQ(r.shape(), (mx::Shape{3, 4, 5}));
    EXPECT_TRUE(all_close(r, want, 1e-5f, 1e-5f));
  }
}

TEST(Elementwise, SumsOfOperandsInDifferentMemoryOrdersAreExact) {
  // A row-major operand and one that is a permuted view (the channels-first view of channels-last
  // data), in both orders, with sizes that leave partial tiles, several outer items and a
  // four-axis case whose view keeps its channels innermost.
  struct Case {
    mx::Shape stored;              // the view's storage shape
    std::vector<int> permutation;  // view = transpose(stored, permutation)
  };
  // The permutations make neighbours in the view lie far apart in storage: {2, 3, 41, 600} with
  // {0, 3, 1, 2} is seen as {2, 600, 3, 41}.
  for (const Case& c : {Case{{2, 1500, 37}, {0, 2, 1}}, Case{{1, 70, 3000}, {0, 2, 1}}, Case{{2, 3, 41, 600}, {0, 3, 1, 2}},
                        Case{{3, 9, 700}, {2, 0, 1}}}) {
    SCOPED_TRACE(mx::shape_string(c.stored));
    const mx::array view = mx::transpose(mxtest::random_array(c.stored, 5), c.permutation);
    // Taking the shape from the view gives both operands the same logical shape, so no
    // broadcasting is involved and only the memory order differs.
    const mx::array rowMajor = mxtest::random_array(view.shape(), 6);
    const std::vector<float> v = view.to_float_vector(), r = rowMajor.to_float_vector();
    std::vector<float> want(v.size());
    // Each expected value is a single float addition, so the results can be compared for equality
    // without a tolerance. Addition commutes, so one vector serves both operand orders.
    for (size_t i = 0; i < v.size(); ++i) want[i] = r[i] + v[i];
    EXPECT_EQ(mx::add(rowMajor, view).to_float_vector(), want);
    EXPECT_EQ(mx::add(view, rowMajor).to_float_vector(), want);
  }
}

TEST(Elementwise, ComparisonsWhereClipAndIntegers) {
  // The pairs cover less, equal and greater: 1 < 2, 5 == 5, 3 > 1 and -2 > -3. The equal pair
  // separates strict from non-strict comparison, as less gives 0 there and greater_equal gives 1.
  auto a = mx::array({1, 5, 3, -2}), b = mx::array({2, 5, 1, -3});
  auto lt = mx::less(a, b);
  EXPECT_EQ(lt.dtype(), mx::bool_);
  EXPECT_TRUE(all_close(lt, {1, 0, 0, 0}, 0));
  EXPECT_TRUE(all_close(mx::greater_equal(a, b), {0, 1, 1, 1}, 0));
  EXPECT_TRUE(all_close(mx::equal(a, b), {0, 1, 0, 0}, 0));
  EXPECT_TRUE(all_close(mx::where(mx::greater(a, b), a, mx::array(0.0f)), {0, 0, 3, -2}, 0));
  EXPECT_TRUE(all_close(mx::clip(a, mx::array(0.0f), mx::array(4.0f)), {1, 4, 3, 0}, 0));
  // With no lower bound, -2 must pass through unchanged, while 5 and 3 are still cut to 2.
  EXPECT_TRUE(all_close(mx::clip(a, std::nullopt, mx::array(2.0f)), {1, 2, 2, -2}, 0));
  auto h = mx::clip(mx::astype(a, mx::float16), mx::array(0.0f), mx::array(4.0f));
  EXPECT_EQ(h.dtype(), mx::float16);
  auto i = mx::astype(a, mx::int32);
  EXPECT_EQ((i * mx::array(3)).dtype(), mx::int32);
  // Remainder follows the divisor's sign and division rounds down, unlike the C++ operators. For
  // -2 and 3 the quotient is -1 and the remainder 1, since -1 * 3 + 1 = -2; C++ gives 0 and -2.
  EXPECT_TRUE(all_close(mx::remainder(i, mx::array(3)), {1, 2, 0, 1}, 0));
  EXPECT_TRUE(all_close(mx::floor_divide(i, mx::array(3)), {0, 1, 1, -1}, 0));
  auto nanv = mx::array({0.0f, INFINITY, NAN});
  EXPECT_TRUE(all_close(mx::isnan(nanv), {0, 0, 1}, 0));
  EXPECT_TRUE(all_close(mx::isinf(nanv), {0, 1, 0}, 0));
  EXPECT_TRUE(all_close(mx::isfinite(nanv), {1, 0, 0}, 0));
  EXPECT_TRUE(all_close(mx::logical_and(mx::greater(a, mx::array(0.0f)), lt), {1, 0, 0, 0}, 0));
  // Conversion to an integer type truncates toward zero: -1.7 becomes -1, where rounding down
  // would give -2.
  EXPECT_TRUE(all_close(mx::astype(mx::array({1.7f, -1.7f}), mx::int32), {1, -1}, 0));
}

TEST(Reductions, SoftmaxOverAnInnerAxisMatchesTheDefinition) {
  // Large enough for the blocked kernel: inner lengths that leave a partial block of columns,
  // a one-long axis, a wide spread of values and entries at -infinity (weight zero).
  struct Case {
    mx::Shape shape;
    int axis;
  };
  for (const Case& c : {Case{{2, 300, 130}, 1}, Case{{1, 3, 70, 400}, 2}, Case{{3, 40, 17, 50}, 1},
                        Case{{1, 1, 70000}, 1}}) {
    SCOPED_TRACE(mx::shape_string(c.shape));
    std::vector<float> v = random_values(mx::count_of(c.shape), 11, -40.0f, 40.0f);
    // The step of 7 divides none of the inner lengths 130, 400 and 850 of the first three shapes,
    // so the infinite entries fall at different depths in neighbouring columns and each softmax
    // line there keeps finite entries.
    for (size_t i = 0; i < v.size(); i += 7) v[i] = -std::numeric_limits<float>::infinity();
    const mx::array a(v, c.shape);
    // Splits the shape around the softmax axis into outer * D * inner, so one triple loop serves
    // every rank. {3, 40, 17, 50} with axis 1 becomes 3 * 40 * 850.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < c.axis; ++i) outer *= c.shape[size_t(i)];
    for (size_t i = size_t(c.axis) + 1; i < c.shape.size(); ++i) inner *= c.shape[i];
    const int64_t D = c.shape[size_t(c.axis)];
    std::vector<float> want(v.size());
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < inner; ++j) {
        // Consecutive entries along the axis are inner elements apart. For {2, 300, 130}, o = 1, d
        // = 2 and j = 3 give (300 + 2) * 130 + 3 = 39263.
        const auto at = [&](int64_t d) { return size_t((o * D + d) * inner + j); };
        // Subtracting the line's maximum before exp leaves the quotient unchanged. With a finite
        // maximum the largest exponent is 0, so z is at least 1 and the division is well defined.
        double m = -INFINITY, z = 0;
        for (int64_t d = 0; d < D; ++d) m = std::max(m, double(v[at(d)]));
        for (int64_t d = 0; d < D; ++d) z += std::exp(double(v[at(d)]) - m);
        for (int64_t d = 0; d < D; ++d) want[at(d)] = float(std::exp(double(v[at(d)]) - m) / z);
      }
    EXPECT_TRUE(all_close(mx::softmax(a, c.axis), want, 1e-7f, 2e-6f));
  }
}

TEST(Reductions, OverAxisSetsWithKeepdims) {
  const mx::Shape shape{3, 4, 5};
  auto v = random_values(60, 21, -2, 2);
  auto a = mx::array(v, shape);
  struct AxisSet {
    std::vector<int> axes;
    mx::Shape kept;
  };
  // Covers a single axis, a negative axis, two axes that are not adjacent, and all axes listed out
  // of order. The kept shape has length one exactly where an axis is reduced, which the grouping
  // below relies on.
  const std::vector<AxisSet> sets = {{{0}, {1, 4, 5}}, {{-1}, {3, 4, 1}}, {{0, 2}, {1, 4, 1}}, {{2, 0, 1}, {1, 1, 1}}};
  for (const auto& s : sets) {
    SCOPED_TRACE(mx::shape_string(s.kept));
    // Naive: group the elements by their kept coordinates.
    int64_t groups = mx::count_of(s.kept);
    std::vector<std::vector<double>> members(groups);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k) {
          int c[3] = {i, j, k};
          int64_t g = 0;
          // Builds the row-major index of the group from the kept coordinates; a reduced axis
          // multiplies by 1 and adds 0. With kept {1, 4, 1}, element (2, 3, 4) goes to group 3.
          for (int d = 0; d < 3; ++d) g = g * s.kept[d] + (s.kept[d] == 1 ? 0 : c[d]);
          members[g].push_back(v[i * 20 + j * 5 + k]);
        }
    std::vector<float> sum, mean, mx_, mn, var, sd, lse;
    for (const auto& m : members) {
      double t = 0, hi = -1e30, lo = 1e30;
      for (double x : m) t += x, hi = std::max(hi, x), lo = std::min(lo, x);
      // The mean must be complete before the squared deviations are summed, hence the second pass.
      // Dividing q by the full count makes this the population variance, not the sample one.
      // Inputs lie within -2 to 2, so the plain sum of exponentials can't overflow.
      double mu = t / m.size(), q = 0, e = 0;
      for (double x : m) q += (x - mu) * (x - mu), e += std::exp(x);
      sum.push_back(t), mean.push_back(mu), mx_.push_back(hi), mn.push_back(lo);
      var.push_back(q / m.size()), sd.push_back(std::sqrt(q / m.size())), lse.push_back(std::log(e));
    }
    auto check = [&](const mx::array& r, const std::vector<float>& want) {
      EXPECT_EQ(r.shape(), s.kept);
      EXPECT_TRUE(all_close(r, want, 1e-5f, 1e-5f));
    };
    check(mx::sum(a, s.axes, true), sum);
    check(mx::mean(a, s.axes, true), mean);
    check(mx::max(a, s.axes, true), mx_);
    check(mx::min(a, s.axes, true), mn);
    check(mx::var(a, s.axes, true), var);
    check(mx::std(a, s.axes, true), sd);
    check(mx::logsumexp(a, s.axes, true), lse);
    // Dropping the reduced axes changes the shape but not the number of elements, so the size must
    // still equal the group count.
    EXPECT_EQ(mx::sum(a, s.axes).size(), groups);
  }
  EXPECT_EQ(mx::sum(a).ndim(), 0);
  EXPECT_NEAR(mx::sum(a).item<float>(), std::accumulate(v.begin(), v.end(), 0.0), 1e-4);
  // A repeated axis must be rejected, and so must axis 3 on an array whose axes run from 0 to 2.
  EXPECT_NE(mxtest::error_text([&] { mx::sum(a, {0, 0}); }), "");
  EXPECT_NE(mxtest::error_text([&] { mx::sum(a, 3); }), "");
}

TEST(Reductions, ArgumentsCumsumAndSoftmax) {
  auto a = mx::array({3, 9, 1, 9, 2, 0}, {2, 3});
  auto am = mx::argmax(a, 1);
  EXPECT_EQ(am.dtype(), mx::int32);
  EXPECT_TRUE(all_close(am, {1, 0}, 0));
  // Along axis 0 the columns are (3, 9), (9, 2) and (1, 0), so the smallest entries are in rows 0,
  // 1 and 1.
  EXPECT_TRUE(all_close(mx::argmin(a, 0, true), {0, 1, 1}, 0));
  // The running sum restarts on each row: 3, 12, 13 and then 9, 11, 11.
  EXPECT_TRUE(all_close(mx::cumsum(a, 1), {3, 12, 13, 9, 11, 11}, 0));
  EXPECT_TRUE(all_close(mx::prod(a, {1}), {27, 0}, 0));
  EXPECT_TRUE(mx::any(mx::equal(a, mx::array(0.0f))).item<bool>());
  EXPECT_FALSE(mx::all(mx::equal(a, mx::array(0.0f))).item<bool>());
  auto sm = mx::softmax(a, 1);
  auto v = a.to_float_vector();
  std::vector<float> want;
  for (int r = 0; r < 2; ++r) {
    double z = 0;
    for (int c = 0; c < 3; ++c) z += std::exp(v[r * 3 + c]);
    for (int c = 0; c < 3; ++c) want.push_back(std::exp(v[r * 3 + c]) / z);
  }
  EXPECT_TRUE(all_close(sm, want, 1e-6f));
  // Softmax over two axes normalises over both together. The added last axis has length one, so
  // the weights must equal the row-wise ones.
  EXPECT_TRUE(all_close(mx::softmax(mx::reshape(a, {2, 3, 1}), std::vector<int>{1, 2}), want, 1e-6f));
  auto sh = mx::softmax(mx::astype(a, mx::float16), -1);
  EXPECT_EQ(sh.dtype(), mx::float16);
  EXPECT_TRUE(all_close(sh, want, 1e-3f));
}

}  // namespace

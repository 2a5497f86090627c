#include "mx/fast_math.h"

#include <gtest/gtest.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cmath>
#include <limits>

namespace {

using mx::fastmath::erfApprox;
using mx::fastmath::expApprox;

TEST(FastMath, ErfStaysWithinItsBoundOfTheExactFunctionOverADenseRange) {
  // Every float step of 2^-14 over [-8, 8], plus the tiny arguments where erf is nearly linear.
  double worst = 0;
  float worstAt = 0;
  auto check = [&](float x) {
    const double err = std::abs(double(erfApprox(x)) - std::erf(double(x)));
    if (err > worst) worst = err, worstAt = x;
  };
  for (int i = -8 * 16384; i <= 8 * 16384; ++i) check(float(i) / 16384.0f);
  for (float x = 1e-30f; x < 1e-3f; x *= 1.01f) check(x), check(-x);
  EXPECT_LT(worst, 5e-7) << "at " << worstAt;
  // Odd, saturating at ±1.
  for (float x : {0.1f, 0.7f, 1.3f, 2.9f, 5.0f}) EXPECT_EQ(erfApprox(-x), -erfApprox(x)) << x;
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(erfApprox(inf), 1.0f);
  EXPECT_EQ(erfApprox(-inf), -1.0f);
  EXPECT_EQ(erfApprox(30.0f), 1.0f);
}

TEST(FastMath, ExpHasASmallRelativeErrorAndClampsOutsideTheFloatRange) {
  double worst = 0;
  float worstAt = 0;
  for (int i = -87 * 4096; i < 88 * 4096; ++i) {
    const float x = float(i) / 4096.0f + 1.0f / 8192.0f * float(i % 3);
    const double exact = std::exp(double(x));
    const double err = std::abs(double(expApprox(x)) - exact) / exact;
    if (err > worst) worst = err, worstAt = x;
  }
  EXPECT_LT(worst, 1.5e-7) << "at " << worstAt;
  EXPECT_EQ(expApprox(0.0f), 1.0f);
  // Out of range: the value at the clamp, finite and positive (a sigmoid of it stays a number).
  EXPECT_EQ(expApprox(-1000.0f), expApprox(-87.0f));
  EXPECT_GT(expApprox(-1000.0f), 0.0f);
  EXPECT_EQ(expApprox(1000.0f), expApprox(88.0f));
  EXPECT_TRUE(std::isfinite(expApprox(1000.0f)));
  EXPECT_EQ(1.0f / (1.0f + expApprox(-std::numeric_limits<float>::infinity())), 1.0f);
}

TEST(FastMath, ExpOnSixteenLanesGivesTheScalarBits) {
  // A sweep across the clamped range and past both ends, sixteen arguments at a time.
  for (int i = -100 * 256; i < 100 * 256; i += 16) {
    mx::fastmath::Floats16 x;
    for (int j = 0; j < 16; ++j) x[j] = float(i + j) / 256.0f + 1.0f / 1024.0f * float(j % 5);
    const mx::fastmath::Floats16 y = expApprox(x);
    for (int j = 0; j < 16; ++j) ASSERT_EQ(y[j], expApprox(x[j])) << x[j];
  }
}

}  // namespace

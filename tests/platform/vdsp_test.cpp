#include "platform/vdsp/vdsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vora::vdsp {
namespace {

// a * b = 1 + 2^-11 + 2^-24 exactly; rounded to float it is 1 + 2^-11, so a separately rounded
// product plus c gives 0 while a fused multiply-add gives 2^-24.
constexpr float kA = 1.0f + 0x1p-12f;
constexpr float kC = -(1.0f + 0x1p-11f);

TEST(VdspTest, MultiplyAddRoundsTheProductFirst) {
  ASSERT_NE(std::fma(kA, kA, kC), 0.0f);  // the case tells the two apart
  const std::vector<float> a = {kA, 2.0f, -3.0f}, b = {kA, 0.5f, 4.0f}, c = {kC, 1.0f, 0.25f};
  std::vector<float> d(3);
  vma(a.data(), b.data(), c.data(), d.data(), 3);
  EXPECT_EQ(d, (std::vector<float>{0.0f, 2.0f, -11.75f}));
}

TEST(VdspTest, RoutinesWorkInPlaceAndHonourTheCount) {
  std::vector<float> acc = {1.0f, 2.0f, 3.0f, 99.0f};
  const std::vector<float> x = {0.5f, 0.25f, -1.0f, 7.0f};
  vadd(acc.data(), x.data(), acc.data(), 3);
  EXPECT_EQ(acc, (std::vector<float>{1.5f, 2.25f, 2.0f, 99.0f}));
  vmul(acc.data(), x.data(), acc.data(), 3);
  EXPECT_EQ(acc, (std::vector<float>{0.75f, 0.5625f, -2.0f, 99.0f}));
  vma(x.data(), x.data(), acc.data(), acc.data(), 2);
  EXPECT_EQ(acc, (std::vector<float>{1.0f, 0.625f, -2.0f, 99.0f}));
  vadd(x.data(), x.data(), acc.data(), 0);
  EXPECT_EQ(acc[0], 1.0f);
}

}  // namespace
}  // namespace vora::vdsp

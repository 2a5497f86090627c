/*
 * Checks the text form of fractions by comparing exact strings for doubles and floats, then checks
 * that the progress line carries that same text behind its prefix. The tables pin the shortest
 * digits that identify a value in its own type, and the points where fixed notation gives way to
 * an exponent.
 */
#include "stream/progress_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vora {
namespace {

TEST(NumberText, DoubleFractions) {
  // Neighbouring rows fix the switch points: 0.0001 stays fixed but 0.0000999 takes an exponent,
  // and 9007199254740991 stays fixed but 2^53, one higher, does not.
  const struct { double value; const char* text; } cases[] = {
      {0.25, "0.25"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00005, "5e-05"},
      {0.0000999, "9.99e-05"},
      {1.5e-7, "1.5e-07"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-0.75, "-0.75"},
      {100.0, "100.0"},
      {123.5, "123.5"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e16, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.text;
}

TEST(NumberText, FloatFractionsUseSinglePrecisionDigits) {
  // For floats the upper switch comes at 2^24, so 16777215 is still fixed. The bit pattern
  // 0x3F7FFFFF is the largest float below 1, which must not round to "1.0".
  const struct { float value; const char* text; } cases[] = {
      {0.25f, "0.25"},
      {1.0f, "1.0"},
      {1.0f / 3.0f, "0.33333334"},
      {0.1f, "0.1"},          // as a double this value would print 0.10000000149011612
      {0.0001f, "0.0001"},
      {0.00005f, "5e-05"},
      {std::bit_cast<float>(0x3F7FFFFFu), "0.99999994"},
      {16777215.0f, "16777215.0"},
      {16777216.0f, "1.6777216e+07"},
      {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.text;
}

TEST(ProgressLine, PrefixesTheFraction) {
  // The float argument must not be widened on the way, or extra digits would appear.
  EXPECT_EQ(progressLine(0.25), "progress 0.25");
  EXPECT_EQ(progressLine(1.0f / 3.0f), "progress 0.33333334");
  EXPECT_EQ(progressLine(0.00005), "progress 5e-05");
}

}  // namespace
}  // namespace vora

// Text of progress fractions, as the parent reads them on standard error.
//
// A number is written as the shortest decimal that reads back as the same value in its own
// precision, always with a digit after the point (1.0, 0.25), in exponent form when its
// magnitude is below 0.0001 (5e-05, 1.5e-07) or at least 2^53 (double) / 2^24 (float), where
// the exponent has a sign and at least two digits. Zero is 0.0 (or -0.0), and the special
// values are nan, inf and -inf. Pure functions; any thread.
#pragma once

#include <string>

namespace vora {

std::string numberText(double value);
std::string numberText(float value);

// "progress " + numberText(fraction): the progress line, to be written with log().
std::string progressLine(double fraction);
std::string progressLine(float fraction);

}  // namespace vora

/*
 * Writes floats and doubles as the shortest decimal text that reads back to the same value, and
 * builds progress lines from it. Each numberText overload calls format with its own type, so 0.1f
 * gives "0.1" rather than the longer digits of its double value.
 */
#include "stream/progress_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vora {

namespace {

// Formats from the shortest round-trip digits, which to_chars gives in scientific form
// ("d.ddde±XX"): decimal notation unless the decimal exponent is below -4 or the magnitude
// reaches `exponentFrom`.
template <class T>
std::string format(T value, T exponentFrom) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so only signbit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  // Digits "15" with exponent -7 give "1.5e-07"; the exponent has at least two digits.
  if (exponent < -4 || std::fabs(value) >= exponentFrom) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return out;
  }
  if (exponent < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros go in after the point.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    return out;
  }
  auto whole = static_cast<std::size_t>(exponent) + 1;
  // 1500 has digits "15" and four whole places, so it is padded to "1500.0"; 12.5 has "125" and
  // two, so the point falls inside the digits.
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
}

}  // namespace

// Below 2^53 for double and 2^24 for float, every whole number is exact; 16777216.0f already
// prints as "1.6777216e+07".
std::string numberText(double value) { return format(value, 0x1p53); }
std::string numberText(float value) { return format(value, 0x1p24f); }

std::string progressLine(double fraction) { return "progress " + numberText(fraction); }
std::string progressLine(float fraction) { return "progress " + numberText(fraction); }

}  // namespace vora

#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace vora {
namespace {

TEST(DecodeUtf8Lossy, KeepsValidTextAndReplacesEachMaximalIllFormedPart) {
  const std::string R = "\xEF\xBF\xBD";
  const struct { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"mở model lỗi", "mở model lỗi"},
      {"\xF0\x9F\x8E\xB5 ok", "\xF0\x9F\x8E\xB5 ok"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                         // cut three-byte sequence: one replacement
      {"\xF0\x9F\x8E" "A", R + "A"},          // cut four-byte sequence
      {"\xC0\xAF", R + R},                     // overlong form
      {"\xED\xA0\x80", R + R + R},             // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},     // above U+10FFFF
      {"\x80\x80", R + R},                     // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.in), c.out) << c.in;
}

TEST(OneLineText, EscapesControlsAndReplacesInvalidBytes) {
  const std::string R = "\xEF\xBF\xBD";
  const struct { std::string in, out; } cases[] = {
      {"mở model lỗi: tensor w", "mở model lỗi: tensor w"},  // specified texts stand as they are
      {"line1\nline2", "line1\\nline2"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("a\0\x1B\x7F", 4), "a\\u0000\\u001B\\u007F"},
      {"\xC2\x85 next line", "\\u0085 next line"},  // U+0085, a line end for some readers
      {"\xC2\xA0", "\xC2\xA0"},                      // U+00A0 is not a control
      {"\xFF\n", R + "\\n"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLineText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vora

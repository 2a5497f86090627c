#include "worker/hex_key.h"

#include <gtest/gtest.h>

#include <string>

namespace vora {
namespace {

const std::string kLower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

ModelKey counting() {
  ModelKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(ParseHexKey, AcceptsSixtyFourDigitsOfEitherCaseWithinWhiteSpace) {
  std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const std::string cases[] = {
      kLower, kLower + "\n", upper + "\n", " " + kLower, kLower + "\r\n", "\t" + kLower + " \n",
      "\xC2\xA0" + kLower + "\xE2\x80\xA8",  // Unicode spaces and line ends count too
  };
  for (const auto& text : cases) {
    auto key = parseHexKey(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, counting()) << text;
  }
  auto ff = parseHexKey(std::string(64, 'f'));
  ASSERT_TRUE(ff);
  EXPECT_EQ((*ff)[0], 0xFF);
  auto mixed = parseHexKey("aB" + std::string(62, '0'));
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], 0xAB);  // first digit is the high half
}

TEST(ParseHexKey, RefusesAnythingElse) {
  const std::string cases[] = {
      "",
      kLower.substr(0, 63) + "\n\n",             // 63 digits and two line ends
      kLower.substr(0, 62),                       // 31 bytes
      kLower + "0",                               // 65 digits
      kLower + "00",
      "+" + kLower.substr(0, 63),                 // a sign among the characters
      kLower.substr(0, 30) + "-" + kLower.substr(31),
      kLower.substr(0, 32) + " " + kLower.substr(32, 31),  // a blank inside
      kLower.substr(0, 63) + "g",
      "0x" + kLower.substr(0, 62),
      kLower.substr(0, 63) + "\xEF\xBC\x91",      // a full-width digit is not a hex digit
      kLower.substr(0, 63) + "\xEF\xBF\xBD",
  };
  for (const auto& text : cases) EXPECT_FALSE(parseHexKey(text)) << text;
}

}  // namespace
}  // namespace vora

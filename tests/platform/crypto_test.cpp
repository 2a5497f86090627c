/*
 * Checks the AES-256 counter-mode stream against published vectors. Four blocks are run in both
 * directions and in several piece sizes, then once with input and output in the same buffer, and
 * finally keys of wrong length are tried, which the constructor must refuse.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vora {
namespace {

// Two digits make one byte; a lone digit at the end is ignored.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// NIST SP 800-38A, F.5.5 / F.5.6: CTR-AES256.
const auto kKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto kCounter = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const auto kPlain = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const auto kCipher = fromHex(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

std::span<const std::uint8_t, 16> counter() { return std::span<const std::uint8_t, 16>(kCounter.data(), 16); }

// Each split adds up to 64 bytes. In {7, 30, 27} the second piece starts inside the first block
// and ends at byte 37, five bytes into the third.
TEST(AesCtrStream, MatchesTheStandardVectorsInAnySplitOfTheInput) {
  // Pieces that cut blocks anywhere: the keystream must continue across calls.
  const std::vector<std::vector<std::size_t>> splits = {{64}, {1, 15, 16, 32}, {7, 30, 27}, {63, 1}};
  for (const auto& pieces : splits) {
    // Counter mode XORs the data with a keystream, so one `apply` serves both directions.
    for (bool decrypt : {true, false}) {
      const auto& in = decrypt ? kCipher : kPlain;
      const auto& want = decrypt ? kPlain : kCipher;
      // A new stream per run, because the position in the keystream advances with each call.
      AesCtrStream stream(kKey, counter());
      std::vector<std::uint8_t> out(in.size());
      std::size_t at = 0;
      for (std::size_t n : pieces) {
        EXPECT_EQ(stream.apply({in.data() + at, n}, {out.data() + at, n}), n);
        at += n;
      }
      EXPECT_EQ(out, want) << "pieces starting " << pieces[0];
    }
  }
}

TEST(AesCtrStream, WorksInPlace) {
  std::vector<std::uint8_t> data = kCipher;
  AesCtrStream stream(kKey, counter());
  stream.apply(data, data);
  EXPECT_EQ(data, kPlain);
}

TEST(AesCtrStream, RefusesKeysThatAreNot256Bits) {
  // 16 bytes would be a valid AES-128 key, yet it is refused too.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    std::vector<std::uint8_t> key(size, 1);
    try {
      AesCtrStream stream(key, counter());
      ADD_FAILURE() << "accepted a key of " << size << " bytes";
    } catch (const AesCtrError& e) {
      // The failure belongs to setup, before any data is processed.
      EXPECT_EQ(e.stage, AesCtrError::Stage::setup);
      EXPECT_EQ(e.status, -1);
    }
  }
}

}  // namespace
}  // namespace vora

// The key line: 65 bytes from standard input, decoded as UTF-8 and parsed as 64 hex digits.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/utf8.h"
#include "worker/hex_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vora;
  const std::string line = decodeUtf8Lossy(fuzz::text(data, size));
  const auto key = parseHexKey(line);
  if (!key) return 0;
  // A key comes from exactly 64 hex digits; writing it back gives them again, in any case.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : *key) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  std::string lower;
  for (char c : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  fuzz::require(lower.find(hex) != std::string::npos, "the key's digits are in the line");
  return 0;
}

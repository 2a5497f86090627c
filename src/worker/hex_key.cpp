#include "worker/hex_key.h"

#include <cstdint>

namespace vora {

namespace {

// Length of the white space or line end that starts `s` (0 when none): the ASCII ones and the
// Unicode space separators, line and paragraph separators and NEL, in UTF-8.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s.back());
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  for (std::size_t len : {2u, 3u}) {
    if (s.size() >= len && leadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ModelKey> parseHexKey(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  // Anything but ASCII digits is refused below, so counting bytes counts characters here.
  if (text.size() != 64) return std::nullopt;
  ModelKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace vora

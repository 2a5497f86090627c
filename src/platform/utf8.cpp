#include "platform/utf8.h"

#include <cstdint>

namespace vora {

std::string decodeUtf8Lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which excludes
    // overlong forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      std::uint8_t c = at(i + k);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == len) out.append(bytes.substr(i, len));
    else out += kReplacement;  // the maximal subpart so far stands for one replacement
    i += k;
  }
  return out;
}

std::string oneLineText(std::string_view text) {
  const std::string valid = decodeUtf8Lossy(text);
  std::string out;
  out.reserve(valid.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&](unsigned code) {
    out += "\\u00";
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(valid[i]);
    if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b == '\t') out += "\\t";
    else if (b < 0x20 || b == 0x7F) escape(b);
    else if (b == 0xC2 && i + 1 < valid.size() && static_cast<std::uint8_t>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: C2 followed by the code's low byte (valid UTF-8, so it is 80..9F).
      escape(static_cast<std::uint8_t>(valid[++i]));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace vora

// UTF-8 text from untrusted bytes.
#pragma once

#include <string>
#include <string_view>

namespace vora {

// `bytes` as valid UTF-8: every maximal ill-formed subsequence is replaced by U+FFFD (the
// replacement practice of the Unicode standard), valid sequences are kept as they are.
std::string decodeUtf8Lossy(std::string_view bytes);

// `text` fit to stand inside one line of a UTF-8 log: decoded as decodeUtf8Lossy does, then
// every control character (U+0000 to U+001F, U+007F to U+009F) written as an escape: "\n",
// "\r", "\t", else "\u" and four hexadecimal digits. Text without such characters is unchanged.
std::string oneLineText(std::string_view text);

}  // namespace vora

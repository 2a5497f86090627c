// UTF-8 text from untrusted bytes.
#pragma once

#include <string>
#include <string_view>

namespace vora {

// `bytes` as valid UTF-8: every maximal ill-formed subsequence is replaced by U+FFFD (the
// replacement practice of the Unicode standard), valid sequences are kept as they are.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace vora

// The text of a key line as 32 key bytes.
#pragma once

#include <optional>
#include <string_view>

#include "worker/model_key.h"

namespace vora {

// `text` (UTF-8) with white space and line ends at both ends set aside must be exactly 64
// hexadecimal digits (0-9, a-f, A-F); each pair, from the start, is one byte, its first digit
// the high half. None on any violation (a sign, a digit short, a blank inside, ...).
std::optional<ModelKey> parseHexKey(std::string_view text);

}  // namespace vora

// IEEE-754 half-precision bit patterns to single precision, exactly (every half is a float).
#pragma once

#include <cstdint>

namespace coreml {

float float16ToFloat(uint16_t bits);

}  // namespace coreml

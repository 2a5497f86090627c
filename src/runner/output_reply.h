// Writing a prediction's output multi-array as a reply Float block.
#pragma once

#include "platform/coreml/ml_multi_array.h"

namespace vora::runner {

// A contiguous float32 output goes out straight from its storage (count, then values: two
// writes). Any other layout is gathered by its strides in row-major order, float16 converted to
// float32. Other element types, and shapes or strides whose counts or offsets do not fit signed
// 64 bits, or a count beyond the Float block's 32-bit count, end the process through fail().
void replyWithOutput(const coreml::MLMultiArray& output);

}  // namespace vora::runner

/*
 * Turns an output array into one row-major run of floats and sends it as a reply. replyWithOutput
 * counts the elements, sends contiguous float32 directly from its storage, and otherwise has
 * gather build a vector of converted values. The checks here all come before reply(), since a
 * reader takes whatever follows a count as its values.
 */
#include "runner/output_reply.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/float16.h"
#include "runner/limits.h"
#include "stream/fail.h"
#include "stream/protocol.h"

namespace vora::runner {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// An empty shape gives 1, as for a scalar; {4, 0, 3} gives 0.
int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(count, d, &count)) fail(kCountBeyond64Bits);
  }
  return count;
}

// Walks back from the last axis, whose stride must be 1: shape {2, 3} needs strides {3, 1}. Axes
// of size 1 are held to the same rule, so an unusual stride there merely sends the array through
// gather.
bool isContiguous(const MLMultiArray& a) {
  int64_t expected = 1;
  for (size_t i = a.shape().size(); i-- > 0;) {
    if (a.strides()[i] != expected) return false;
    // An overflowing product cannot match any later stride that still fits.
    if (__builtin_mul_overflow(expected, a.shape()[i], &expected)) return false;
  }
  return true;
}

void checkReplyCount(int64_t count) {
  // elementCount refuses negative dimensions, so the cast keeps the value.
  if (static_cast<uint64_t>(count) > kMaxBlockCount) {
    fail(std::string(kReplyBeyondBlock) + std::to_string(count));
  }
}

// Row-major gather honouring the strides; T is the element's storage type.
template <typename T, typename Convert>
std::vector<float> gather(const MLMultiArray& a, int64_t count, Convert convert) {
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  const size_t rank = shape.size();
  std::vector<float> values(static_cast<size_t>(count));
  // Leave before the range check: a zero dimension would make shape[i] - 1 negative there.
  if (count == 0) return values;
  // Every offset reached lies between the sums of the negative and of the positive terms.
  int64_t low = 0, high = 0;
  // Shape {2, 3} with strides {-3, 1} gives terms -3 and 2, so low is -3 and high is 2. Once both
  // sums fit, the offset arithmetic in the loop below cannot overflow.
  for (size_t i = 0; i < rank; ++i) {
    int64_t term;
    if (__builtin_mul_overflow(shape[i] - 1, strides[i], &term) ||
        __builtin_add_overflow(term < 0 ? low : high, term, term < 0 ? &low : &high)) {
      fail(kOffsetBeyond64Bits);
    }
  }
  const T* base = static_cast<const T*>(a.dataPointer());
  std::vector<int64_t> index(rank, 0);
  int64_t offset = 0;
  for (int64_t n = 0; n < count; ++n) {
    values[static_cast<size_t>(n)] = convert(base[offset]);
    // Counts like an odometer: an axis that is full goes back to its start and carries into the
    // one before. Shape {2, 3} with strides {4, 1} visits offsets 0, 1, 2, then steps back 2 and
    // on 4 to visit 4, 5, 6.
    for (size_t i = rank; i-- > 0;) {  // last axis fastest
      if (++index[i] < shape[i]) {
        offset += strides[i];
        break;
      }
      offset -= strides[i] * (shape[i] - 1);
      index[i] = 0;
    }
  }
  return values;
}

}  // namespace

void replyWithOutput(const MLMultiArray& output) {
  const int64_t count = elementCount(output.shape());
  // Checked before the count goes out: the block must never be cut by the failure sentinel.
  if (count > 0 && output.dataPointer() == nullptr) fail(kOutputWithoutStorage);
  const MLMultiArrayDataType type = output.dataType();
  if (type == MLMultiArrayDataType::float32 && isContiguous(output)) {
    checkReplyCount(count);
    reply(std::span<const float>(static_cast<const float*>(output.dataPointer()),
                                 static_cast<size_t>(count)));
    return;
  }
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
    fail("kiểu đầu ra không hỗ trợ: " + std::to_string(static_cast<int>(type)));
  }
  checkReplyCount(count);
  std::vector<float> values =
      type == MLMultiArrayDataType::float32
          ? gather<float>(output, count, [](float v) { return v; })
          : gather<uint16_t>(output, count, [](uint16_t v) { return coreml::float16ToFloat(v); });
  reply(values);
}

}  // namespace vora::runner

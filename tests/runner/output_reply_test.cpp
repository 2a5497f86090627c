// Limits of the reply writer that no model program can reach: offsets beyond 64 bits.
#include "runner/output_reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "stream/fail.h"
#include "support/child_process.h"

namespace {
using namespace vora::test;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(RunnerOutputs, OffsetsBeyondSigned64BitsEndThroughFail) {
  const int64_t huge = std::numeric_limits<int64_t>::max() / 2 + 1;
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto r = runFunction(
        [type, huge] {
          vora::setFailPrefix(vora::kRunnerFailPrefix);
          static float storage[4] = {};
          // Two steps of `huge` along the first axis and one along the second pass INT64_MAX.
          MLMultiArray a(storage, {3, 2}, type, {huge, huge}, nullptr);
          vora::runner::replyWithOutput(a);
        },
        RunOptions{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vora-coreml: vị trí phần tử vượt giới hạn 64 bit\n");
    EXPECT_EQ(r.out, "\xFF\xFF\xFF\xFF");
  }
}

TEST(RunnerOutputs, AnOutputWithoutStorageGivesTheSentinelAlone) {
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto r = runFunction(
        [type] {
          vora::setFailPrefix(vora::kRunnerFailPrefix);
          MLMultiArray a(nullptr, {2, 2}, type, {2, 1}, nullptr);
          vora::runner::replyWithOutput(a);
        },
        RunOptions{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vora-coreml: đầu ra không có dữ liệu\n");
    EXPECT_EQ(r.out, "\xFF\xFF\xFF\xFF");  // no count bytes before it
  }
}

}  // namespace

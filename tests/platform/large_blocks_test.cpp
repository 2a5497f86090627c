#include "platform/large_blocks.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// Mapping in pages ahead of use must leave every value as it was, whether the block was already
// written, only partly touched, or fresh; sizes span one helper thread to several, with ends that
// fall inside pages.
TEST(LargeBlocks, PreparingKeepsWhatTheBlockHolds) {
  for (const std::size_t bytes : {kMiB, 5 * kMiB + 12, 19 * kMiB + 4096 + 40, 70 * kMiB + 8}) {
    SCOPED_TRACE(bytes);
    const std::size_t n = bytes / sizeof(float);
    std::vector<float> written(n + 1);
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i % 1021) - 510.0f;
    const std::vector<float> expected = written;
    vora::prepareLargeBlock(written.data() + 1, n * sizeof(float));  // a start inside a page
    EXPECT_EQ(written, expected);

    // A fresh mapping whose first and last values were written: those stay, the rest reads zero.
    const std::size_t span = (bytes + 4095) / 4096 * 4096;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    auto* fresh = static_cast<float*>(raw);
    fresh[0] = 7.0f;
    fresh[n - 1] = -3.0f;
    vora::prepareLargeBlock(fresh, n * sizeof(float));
    EXPECT_EQ(fresh[0], 7.0f);
    EXPECT_EQ(fresh[n - 1], -3.0f);
    std::size_t nonZero = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) nonZero += fresh[i] != 0.0f ? 1 : 0;
    EXPECT_EQ(nonZero, 0u);
    munmap(raw, span);

    const std::vector<float> zeros = vora::zeroedLargeFloats(n);
    ASSERT_EQ(zeros.size(), n);
    EXPECT_EQ(std::vector<float>(n, 0.0f), zeros);
  }
}

}  // namespace

/*
 * Asks the kernel to use huge pages for sample blocks of at least 4 MiB, leaving smaller ones
 * alone.
 */
#include "platform/audio/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace vora::audio {

void adviseLargeBlock(void* data, std::size_t bytes) noexcept {
    constexpr std::size_t kWorthIt = std::size_t(4) << 20;
    constexpr std::uintptr_t kPage = 4096;
    if (!data || bytes < kWorthIt) return;
    // Rounds inward, since madvise needs an aligned start: data at 0x1010 gives 0x2000.
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace vora::audio

#include "platform/large_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/cpu_count.h"

namespace vora {
namespace {

constexpr std::size_t kWorthIt = std::size_t(4) << 20;
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
// Each thread maps in at least this much. On the virtual machines measured, faulting in ran about
// 0.5 GB/s from one thread, 0.8 from two and 0.9-1.25 from four, and fell back to 0.55-0.7 from
// eight: the threads then contend in the kernel more than they help.
constexpr std::size_t kSliceBytes = std::size_t(8) << 20;
constexpr unsigned kMaxThreads = 4;

// The whole pages inside the block, or an empty range.
std::pair<std::uintptr_t, std::uintptr_t> wholePages(void* data, std::size_t bytes) {
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
    return end > start ? std::pair{start, end} : std::pair{start, start};
}

}  // namespace

void adviseLargeBlock(void* data, std::size_t bytes) noexcept {
    if (!data || bytes < kWorthIt) return;
    const auto [start, end] = wholePages(data, bytes);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void prepareLargeBlock(void* data, std::size_t bytes) noexcept {
    if (!data || bytes < kWorthIt) return;
    adviseLargeBlock(data, bytes);
    const auto [start, end] = wholePages(data, bytes);
    const std::size_t total = end - start;
    const auto hardware = static_cast<unsigned>(usableCpuCount());
    const unsigned threads = unsigned(std::clamp<std::size_t>(total / kSliceBytes, 1, std::min(hardware, kMaxThreads)));
    // Slices end on huge-page boundaries, so that no huge page is split between two threads.
    const std::size_t slice = ((total / threads) + kHugePage - 1) & ~(kHugePage - 1);
    auto populate = [start = start, end = end, slice](unsigned i) {
        const std::uintptr_t from = start + std::size_t(i) * slice;
        if (from >= end) return;
        const std::uintptr_t to = std::min<std::uintptr_t>(end, from + slice);
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(populate, i);
    } catch (...) {
        // Fewer helpers: the rest of the block faults in on first use.
    }
    populate(0);
    for (auto& helper : helpers) helper.join();
}

std::vector<float> zeroedLargeFloats(std::size_t n) {
    std::vector<float> values;
    values.reserve(n);
    prepareLargeBlock(values.data(), n * sizeof(float));
    values.resize(n, 0.0f);
    return values;
}

}  // namespace vora

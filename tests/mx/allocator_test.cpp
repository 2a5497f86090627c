#include "mx/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mx::detail::allocate_block;
using mx::detail::cached_bytes;
using mx::detail::clear_cache;
using mx::detail::kCacheLimit;
using mx::detail::kHugePage;
using mx::detail::release_block;

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(BlockCache, RequestsSplitFreeMemoryAndFreedBlocksMergeBack) {
  clear_cache();
  auto* a = static_cast<char*>(allocate_block(10 * MiB + 3));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % kHugePage, 0u);
  std::memset(a, 7, 10 * MiB + 3);
  release_block(a);
  EXPECT_EQ(cached_bytes(), 12 * MiB);  // whole huge pages

  // Same rounded size: the very block comes back.
  void* b = allocate_block(11 * MiB);
  EXPECT_EQ(b, a);
  EXPECT_EQ(cached_bytes(), 0u);
  release_block(b);

  // Smaller requests are cut from the free block, in whole huge pages, one after the other.
  void* c = allocate_block(2 * MiB);
  void* d = allocate_block(3 * MiB);
  EXPECT_EQ(c, a);
  EXPECT_EQ(d, a + 2 * MiB);
  EXPECT_EQ(cached_bytes(), 6 * MiB);
  std::memset(d, 1, 3 * MiB);
  // Freed, the pieces merge with the free rest: the whole block serves a request of its size
  // again, without a new mapping.
  release_block(c);
  EXPECT_EQ(cached_bytes(), 8 * MiB);
  release_block(d);
  EXPECT_EQ(cached_bytes(), 12 * MiB);
  EXPECT_EQ(allocate_block(11 * MiB), a);
  release_block(a);
  clear_cache();

  // A block freed between two free ranges joins both.
  auto* e = static_cast<char*>(allocate_block(12 * MiB));
  release_block(e);
  void* parts[3] = {allocate_block(4 * MiB), allocate_block(4 * MiB), allocate_block(4 * MiB)};
  EXPECT_EQ(parts[0], e);
  EXPECT_EQ(parts[1], e + 4 * MiB);
  EXPECT_EQ(parts[2], e + 8 * MiB);
  for (int i : {0, 2, 1}) release_block(parts[i]);
  EXPECT_EQ(cached_bytes(), 12 * MiB);
  EXPECT_EQ(allocate_block(12 * MiB), e);
  release_block(e);
  clear_cache();
  EXPECT_EQ(cached_bytes(), 0u);
}

// A miss grows a free range in place where the addresses beside it are unmapped: the new block
// takes the range's pages, with what they held, and only the shortfall is a new mapping.
TEST(BlockCache, AMissGrowsAFreeRangeInPlace) {
  clear_cache();
  // A hole in the address space: the next mapping lands in it with room on at least one side.
  release_block(allocate_block(64 * MiB));
  clear_cache();
  auto* a = static_cast<char*>(allocate_block(4 * MiB));
  for (std::size_t k = 0; k < 4 * MiB; k += 4096) a[k] = static_cast<char>(k / 4096 % 97 + 1);
  release_block(a);
  ASSERT_EQ(cached_bytes(), 4 * MiB);

  auto* b = static_cast<char*>(allocate_block(10 * MiB));
  EXPECT_EQ(cached_bytes(), 0u);  // the free range went into the new block
  ASSERT_TRUE(b <= a && a + 4 * MiB <= b + 10 * MiB) << "the block does not hold the free range";
  int changed = 0;
  for (std::size_t k = 0; k < 4 * MiB; k += 4096) changed += a[k] != static_cast<char>(k / 4096 % 97 + 1);
  EXPECT_EQ(changed, 0);
  std::memset(b, 3, 10 * MiB);  // the whole block is usable
  release_block(b);
  EXPECT_EQ(cached_bytes(), 10 * MiB);
  EXPECT_EQ(allocate_block(10 * MiB), b);  // and it is one range again
  release_block(b);
  clear_cache();
}

TEST(BlockCache, SmallBlocksBypassTheCacheAndTheLimitHolds) {
  clear_cache();
  void* small = allocate_block(1000);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 64, 0u);
  release_block(small);
  EXPECT_EQ(cached_bytes(), 0u);

  // Mappings are lazy, so untouched gigabyte blocks cost nothing here.
  const std::size_t big = std::size_t{1} << 30;
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(allocate_block(big));
  for (void* p : blocks) release_block(p);
  EXPECT_LE(cached_bytes(), kCacheLimit);
  EXPECT_GE(cached_bytes(), big);

  // A miss in a cache near its limit makes room for the new mapping by cutting free memory back.
  clear_cache();
  ASSERT_EQ(kCacheLimit, 2 * big);
  void* x = allocate_block(big);
  void* y = allocate_block(big + big / 4);
  release_block(x);
  release_block(y);
  ASSERT_EQ(cached_bytes(), kCacheLimit);  // cut back to the limit on release
  void* z = allocate_block(3 * big);      // fits no free range
  EXPECT_EQ(cached_bytes(), 0u);
  release_block(z);
  EXPECT_EQ(cached_bytes(), kCacheLimit);
  clear_cache();
}

TEST(BlockCache, ConcurrentUseNeverHandsOutOneBlockTwice) {
  clear_cache();
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 60; ++i) {
        const std::size_t n = (1 + (i + t) % 4) * MiB + 8 * static_cast<std::size_t>(t);
        auto* p = static_cast<std::uint8_t*>(allocate_block(n));
        std::memset(p, t + 1, n);
        std::this_thread::yield();
        for (std::size_t k = 0; k < n; k += 4093) bad[t] += p[k] != t + 1;
        bad[t] += p[n - 1] != t + 1;
        release_block(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  clear_cache();
}

// Long-lived pieces are carved out of shared blocks: aligned and disjoint; a closed block goes
// back to the cache with its last piece, the open one is kept for the next pieces, and a large
// request has a block of its own.
TEST(LastingMemory, PiecesShareBlocksThatReturnToTheCacheWhenEmpty) {
  using mx::detail::allocate_lasting;
  using mx::detail::release_lasting;
  clear_cache();
  // Pieces of 7 MiB: four fill a 32 MiB block. The first few may still go to a block opened
  // before this test; the piece after a gap in the addresses opened a new one.
  std::vector<char*> pieces;
  for (int i = 0; i < 9; ++i) {
    pieces.push_back(static_cast<char*>(allocate_lasting(7 * MiB)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces.back()) % 64, 0u);
    std::memset(pieces.back(), i + 1, 7 * MiB);
  }
  for (int i = 0; i < 9; ++i) {
    const char* p = pieces[size_t(i)];
    EXPECT_TRUE(p[0] == i + 1 && p[7 * MiB / 2] == i + 1 && p[7 * MiB - 1] == i + 1) << "piece " << i;
  }
  size_t g = 1;
  while (g < 5 && pieces[g] == pieces[g - 1] + 7 * MiB) ++g;
  ASSERT_LT(g, 5u) << "more than four pieces in one block";
  for (size_t i = g + 1; i < g + 4; ++i) EXPECT_EQ(pieces[i], pieces[i - 1] + 7 * MiB) << "piece " << i;
  EXPECT_NE(pieces[g + 4], pieces[g + 3] + 7 * MiB);  // the fifth did not fit
  EXPECT_EQ(cached_bytes(), 0u);
  for (size_t i = g; i < g + 3; ++i) release_lasting(pieces[i]);
  EXPECT_EQ(cached_bytes(), 0u);  // one piece still holds the block
  release_lasting(pieces[g + 3]);
  EXPECT_EQ(cached_bytes(), 32 * MiB);
  // The open block is kept when it empties, and starts over.
  for (size_t i = g + 4; i < 9; ++i) release_lasting(pieces[i]);
  EXPECT_EQ(cached_bytes(), 32 * MiB);
  EXPECT_EQ(allocate_lasting(100), pieces[g + 4]);

  // Lasting memory is mapped apart from the free memory, which it would split for good: a large
  // request has whole huge pages of its own, which join the cache once it is released.
  void* big = allocate_lasting(9 * MiB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % kHugePage, 0u);
  EXPECT_EQ(cached_bytes(), 32 * MiB);
  release_lasting(big);
  EXPECT_EQ(cached_bytes(), 32 * MiB + 10 * MiB);
  release_lasting(nullptr);
  clear_cache();
}

TEST(LastingMemory, ConcurrentPiecesNeverOverlap) {
  using mx::detail::allocate_lasting;
  using mx::detail::release_lasting;
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      for (int i = 0; i < 200; ++i) {
        const std::size_t n = 64 + static_cast<std::size_t>((i * 7919 + t * 104729) % 300000);
        auto* p = static_cast<std::uint8_t*>(allocate_lasting(n));
        std::memset(p, t + 1, n);
        held.emplace_back(p, n);
        if (i % 3 == 2) {  // let some go, so that blocks empty while others fill
          auto [q, m] = held[held.size() / 2];
          bad[t] += q[0] != t + 1 || q[m - 1] != t + 1;
          release_lasting(q);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
        }
      }
      for (auto [q, m] : held) {
        bad[t] += q[0] != t + 1 || q[m / 2] != t + 1 || q[m - 1] != t + 1;
        release_lasting(q);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(BlockCache, LargeArraysComputeCorrectlyOnReusedMemory) {
  // Two rounds of the same shapes: the second runs entirely on recycled blocks.
  for (int round = 0; round < 2; ++round) {
    // Every partial sum is an integer below 2^24, so the float32 total is exact.
    std::vector<float> host(1 << 20);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(1 + i % 2);
    mx::array a(host, {1024, 1024});
    mx::array z = mx::zeros({1024, 1024}, mx::float32);
    mx::array s = mx::sum(mx::add(a, z));
    EXPECT_EQ(s.item<float>(), 1.5f * (1 << 20)) << "round " << round;
  }
}

}  // namespace

TEST(FilledArrays, AreWrittenInPlaceAndLargeOnesReuseCachedBlocks) {
  clear_cache();
  struct Case {
    mx::Shape shape;
    mx::Dtype dtype;
  };
  // A small array from the heap, a large one from the cache, integer and half-width storage.
  for (const Case& c : std::vector<Case>{{{2, 3}, mx::float32}, {{512, 1024}, mx::float32}, {{7}, mx::int32},
                                         {{3, 2}, mx::float16}}) {
    SCOPED_TRACE(mx::shape_string(c.shape) + " " + std::string(mx::dtype_name(c.dtype)));
    const int64_t n = mx::count_of(c.shape);
    const std::size_t width = mx::size_of(c.dtype);
    std::vector<unsigned char> expected(static_cast<std::size_t>(n) * width);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<unsigned char>(i * 29 + 3);
    void* seen = nullptr;
    const mx::array a = mx::make_array(c.shape, c.dtype, [&](void* data) {
      seen = data;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
      std::memcpy(data, expected.data(), expected.size());
    });
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(a.dtype(), c.dtype);
    std::vector<unsigned char> back(expected.size());
    a.copy_to(back.data());
    EXPECT_EQ(back, expected);
    // The array reads the very storage the filler wrote: no copy was made.
    if (c.dtype == mx::float32) {
      EXPECT_EQ(static_cast<const void*>(a.data<float>()), seen);
    }
  }
  // Freeing a large filled array puts its block in the cache, and the next one of that size takes it.
  {
    const mx::array big = mx::make_array({1 << 20}, mx::float32, [](void* data) {
      std::memset(data, 0, std::size_t{4} << 20);
    });
  }
  const std::size_t cached = cached_bytes();
  EXPECT_GE(cached, 4 * MiB);
  const void* reused = nullptr;
  const mx::array again = mx::make_array({1 << 20}, mx::float32, [&](void* data) {
    reused = data;
    std::memset(data, 1, std::size_t{4} << 20);
  });
  EXPECT_EQ(cached_bytes(), cached - 4 * MiB);
  EXPECT_NE(reused, nullptr);
}

TEST(FilledArrays, EmptyShapesBadShapesAndFillerErrors) {
  bool called = false;
  const mx::array empty = mx::make_array({3, 0}, mx::float32, [&](void* data) {
    called = true;
    EXPECT_EQ(data, nullptr);
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(empty.shape(), (mx::Shape{3, 0}));
  EXPECT_EQ(mxtest::error_text([] { mx::make_array({2, -1}, mx::float32, [](void*) {}); }),
            "negative dimension in shape [2, -1]");
  // The filler's own exception reaches the caller as it is, not rewrapped.
  struct FillerFailed {};
  EXPECT_THROW(mx::make_array({4}, mx::float32, [](void*) { throw FillerFailed{}; }), FillerFailed);
}

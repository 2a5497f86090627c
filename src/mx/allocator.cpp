#include "mx/allocator.h"

#include <sys/mman.h>

#include <c10/core/Allocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

namespace mx::detail {
namespace {

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Maps `size` bytes (a multiple of kHugePage) at a kHugePage boundary, so that the kernel can
// back the block with huge pages; null when the system has no room.
void* map_block(std::size_t size) {
  const std::size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + size;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, size, MADV_HUGEPAGE);  // advice only: a kernel without huge pages ignores it
  return block;
}

// Maps `size` bytes at exactly `at` (huge-page aligned) where nothing is mapped there yet; null
// otherwise (a kernel that takes the address only as a hint maps elsewhere, which is undone).
void* map_at(std::uintptr_t at, std::size_t size) {
  void* want = reinterpret_cast<void*>(at);
  void* got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != want) {
    munmap(got, size);
    return nullptr;
  }
  madvise(got, size, MADV_HUGEPAGE);
  return got;
}

// Free memory is kept as ranges of whole huge pages: a request takes the smallest free range
// that holds it (the rest of the range stays free), and a released block merges with the free
// ranges next to it. So a pass whose arrays come in many sizes runs on about as much memory as it
// holds at its peak, not on one block per size it ever asked for.
class BlockCache {
 public:
  // `fresh`: a mapping of its own, not cut from free memory (for blocks that live long, which
  // would otherwise split the free ranges that arrays come and go in for good).
  void* allocate(std::size_t n, bool fresh = false) {
    if (n < kLargeBlock) {
      void* p = c10::alloc_cpu(n);  // throws c10::Error when the heap is exhausted
      return p;
    }
    const std::size_t size = round_up(n, kHugePage);
    {
      std::lock_guard lock(mutex_);
      auto it = fresh ? by_size_.end() : by_size_.lower_bound({size, 0});
      if (it != by_size_.end()) {
        const auto [got, start] = *it;
        erase_free(start, got);
        if (got > size) insert_free(start + size, got - size);
        cached_ -= size;
        live_.emplace(reinterpret_cast<void*>(start), size);
        return reinterpret_cast<void*>(start);
      }
      // A miss: a free range grows into the block where it can. Free memory gives way only
      // when keeping it and mapping this block would take the cache past its limit. Evicting on
      // every miss would throw away the memory that the next pass over the same shapes is about
      // to ask for.
      const std::uintptr_t grown = fresh ? 0 : grow_free_range(size);
      if (cached_ + size > kCacheLimit) trim(cached_ + size - kCacheLimit);
      if (grown != 0) {
        live_.emplace(reinterpret_cast<void*>(grown), size);
        return reinterpret_cast<void*>(grown);
      }
    }
    void* p = map_block(size);
    if (p == nullptr) {
      clear();
      p = map_block(size);
      if (p == nullptr) throw std::bad_alloc();
    }
    std::lock_guard lock(mutex_);
    top_ = std::max(top_, reinterpret_cast<std::uintptr_t>(p) + size);
    live_.emplace(p, size);
    return p;
  }

  void release(void* p) {
    if (p == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(p);
      if (it != live_.end()) {
        std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
        std::size_t size = it->second;
        live_.erase(it);
        cached_ += size;
        // Merged with the free ranges right before and right after it.
        auto next = by_start_.lower_bound(start);
        if (next != by_start_.begin()) {
          auto before = std::prev(next);
          if (before->first + before->second == start) {
            const auto [s0, n0] = *before;
            erase_free(s0, n0);
            start = s0;
            size += n0;
          }
        }
        next = by_start_.find(start + size);
        if (next != by_start_.end()) {
          const auto [s1, n1] = *next;
          erase_free(s1, n1);
          size += n1;
        }
        insert_free(start, size);
        if (cached_ > kCacheLimit) trim(cached_ - kCacheLimit);
        return;
      }
    }
    c10::free_cpu(p);
  }

  std::size_t cached() {
    std::lock_guard lock(mutex_);
    return cached_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    trim(cached_);
  }

 private:
  void insert_free(std::uintptr_t start, std::size_t size) {
    by_start_.emplace(start, size);
    by_size_.emplace(size, start);
  }
  void erase_free(std::uintptr_t start, std::size_t size) {
    by_start_.erase(start);
    by_size_.erase({size, start});
  }

  // Tries the largest free ranges for growing in place to `size` bytes: where the addresses
  // right after or right before one are unmapped, only the shortfall is mapped, and the range's
  // pages (already faulted in) serve the rest. On a virtual machine a fresh page costs far more
  // than one used before. Upwards only below the end of the highest block this cache has mapped:
  // the system places mappings below a limit, and above it lies the room that the main thread's
  // stack grows into. Returns the grown block's start, taken out of the free memory, or 0 when
  // no range could grow. Caller holds the lock; every free range is smaller than `size`.
  std::uintptr_t grow_free_range(std::size_t size) {
    int tries = 0;
    for (auto r = by_size_.rbegin(); r != by_size_.rend() && tries < kGrowTries; ++r, ++tries) {
      const auto [have, start] = *r;
      const std::size_t shortfall = size - have;
      std::uintptr_t block = 0;
      if (start + size <= top_ && map_at(start + have, shortfall) != nullptr) {
        block = start;
      } else if (start > shortfall && map_at(start - shortfall, shortfall) != nullptr) {
        block = start - shortfall;
      } else {
        continue;
      }
      erase_free(start, have);
      cached_ -= have;
      return block;
    }
    return 0;
  }

  // Returns at least `bytes` of free memory (whole huge pages) to the system, from the ends of
  // the largest free ranges. Caller holds the lock.
  void trim(std::size_t bytes) {
    while (bytes > 0 && !by_size_.empty()) {
      const auto [size, start] = *std::prev(by_size_.end());
      const std::size_t cut = std::min(size, round_up(bytes, kHugePage));
      erase_free(start, size);
      if (cut < size) insert_free(start, size - cut);
      munmap(reinterpret_cast<void*>(start + size - cut), cut);
      cached_ -= cut;
      bytes -= std::min(bytes, cut);
    }
  }

  static constexpr int kGrowTries = 3;  // free ranges tried for growing in place on a miss

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;
  std::map<std::uintptr_t, std::size_t> by_start_;            // free ranges by their first byte
  std::set<std::pair<std::size_t, std::uintptr_t>> by_size_;  // the same, smallest first
  std::size_t cached_ = 0;
  std::uintptr_t top_ = 0;  // the end of the highest block map_block has given
};

BlockCache& cache() {
  static BlockCache* instance = new BlockCache();  // never destroyed: arrays may outlive main
  return *instance;
}

void release_raw(void* p) { cache().release(p); }

class CachingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t n) const override {
    void* p = n == 0 ? nullptr : cache().allocate(n);
    return {p, p, &release_raw, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release_raw; }
};

// Blocks of kCarvedBlock bytes from the cache, handed out in pieces; see allocate_lasting.
class Carver {
 public:
  static constexpr std::size_t kCarvedBlock = std::size_t{32} << 20;

  void* allocate(std::size_t n) {
    n = round_up(n == 0 ? 1 : n, 64);
    if (n > kCarvedBlock / 4) {
      void* p = cache().allocate(n, true);
      std::lock_guard lock(mutex_);
      whole_.insert(p);
      return p;
    }
    std::lock_guard lock(mutex_);
    if (current_ == nullptr || current_->used + n > kCarvedBlock) {
      char* base = static_cast<char*>(cache().allocate(kCarvedBlock, true));
      current_ = &blocks_.emplace(base, Carved{}).first->second;
      current_->base = base;
    }
    void* p = current_->base + current_->used;
    current_->used += n;
    ++current_->live;
    return p;
  }

  void release(void* p) {
    if (p == nullptr) return;
    char* at = static_cast<char*>(p);
    void* give_back = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (whole_.erase(p) != 0) {
        give_back = p;
      } else {
        auto it = blocks_.upper_bound(at);
        if (it == blocks_.begin()) return;  // not from here
        --it;
        Carved& c = it->second;
        if (at >= c.base + kCarvedBlock || --c.live != 0) return;
        if (&c == current_) {
          c.used = 0;  // the open block starts over
          return;
        }
        give_back = c.base;
        blocks_.erase(it);
      }
    }
    cache().release(give_back);
  }

 private:
  struct Carved {
    char* base = nullptr;
    std::size_t used = 0, live = 0;
  };
  std::mutex mutex_;
  std::map<char*, Carved> blocks_;  // by base address
  Carved* current_ = nullptr;       // the block new pieces come from
  std::set<void*> whole_;           // requests with a block of their own
};

Carver& carver() {
  static Carver* instance = new Carver();  // never destroyed, as the cache
  return *instance;
}

}  // namespace

void* allocate_lasting(std::size_t n) { return carver().allocate(n); }
void release_lasting(void* p) { carver().release(p); }

void install_allocator() {
  static CachingAllocator* allocator = new CachingAllocator();
  c10::SetAllocator(c10::DeviceType::CPU, allocator, /*priority=*/1);
}

void* allocate_block(std::size_t n) { return cache().allocate(n); }
void release_block(void* p) { cache().release(p); }
std::size_t cached_bytes() { return cache().cached(); }
void clear_cache() { cache().clear(); }

}  // namespace mx::detail

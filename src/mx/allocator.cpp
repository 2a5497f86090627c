#include "mx/allocator.h"

#include <sys/mman.h>

#include <c10/core/Allocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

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

class BlockCache {
 public:
  void* allocate(std::size_t n) {
    if (n < kLargeBlock) {
      void* p = c10::alloc_cpu(n);  // throws c10::Error when the heap is exhausted
      return p;
    }
    const std::size_t size = round_up(n, kHugePage);
    {
      std::lock_guard lock(mutex_);
      // A free block of the same size, or slightly larger, is taken as it is.
      auto it = free_.lower_bound(size);
      if (it != free_.end() && it->first <= size + size / 4) {
        void* p = it->second.block;
        const std::size_t got = it->first;
        age_.erase(it->second.age);
        free_.erase(it);
        cached_ -= got;
        live_.emplace(p, got);
        return p;
      }
      // A miss: the oldest free blocks give way only when keeping them and mapping this one
      // would take the cache past its limit. Evicting on every miss would throw away the
      // blocks that the next pass over the same shapes is about to ask for.
      while (!age_.empty() && cached_ + size > kCacheLimit) drop_oldest();
    }
    void* p = map_block(size);
    if (p == nullptr) {
      clear();
      p = map_block(size);
      if (p == nullptr) throw std::bad_alloc();
    }
    std::lock_guard lock(mutex_);
    live_.emplace(p, size);
    return p;
  }

  void release(void* p) {
    if (p == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(p);
      if (it != live_.end()) {
        const std::size_t size = it->second;
        live_.erase(it);
        auto slot = free_.emplace(size, Free{p, {}});
        slot->second.age = age_.emplace(next_age_++, slot).first;
        cached_ += size;
        while (cached_ > kCacheLimit) drop_oldest();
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
    while (!age_.empty()) drop_oldest();
  }

 private:
  struct Free;
  using FreeMap = std::multimap<std::size_t, Free>;
  using AgeMap = std::map<std::uint64_t, FreeMap::iterator>;
  struct Free {
    void* block;
    AgeMap::iterator age;
  };

  // Unmaps the free block that has waited longest and returns its size. Caller holds the lock.
  std::size_t drop_oldest() {
    auto oldest = age_.begin();
    auto slot = oldest->second;
    const std::size_t size = slot->first;
    munmap(slot->second.block, size);
    age_.erase(oldest);
    free_.erase(slot);
    cached_ -= size;
    return size;
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;
  FreeMap free_;
  AgeMap age_;
  std::uint64_t next_age_ = 0;
  std::size_t cached_ = 0;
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
      void* p = cache().allocate(n);
      std::lock_guard lock(mutex_);
      whole_.insert(p);
      return p;
    }
    std::lock_guard lock(mutex_);
    if (current_ == nullptr || current_->used + n > kCarvedBlock) {
      char* base = static_cast<char*>(cache().allocate(kCarvedBlock));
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

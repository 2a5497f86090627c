// The host memory behind every array.
//
// Large blocks (1 MiB and up) are mapped in whole 2 MiB huge pages and kept in a cache when the
// array that used them goes away, so that the next large array reuses memory that is already
// faulted in. Models allocate the same large shapes chunk after chunk; with 4 KiB pages and
// fresh mappings each of those allocations would pay a page fault per page, which costs more
// than the arithmetic of a memory-bound product (and on a virtual machine, the first touch of a
// fresh page costs far more again). A request takes the smallest free range that holds it, and
// freed blocks merge with their free neighbours, so the cache holds about the peak of what is
// live at once. A request that no free range holds grows one of the largest in place where the
// addresses next to it are unmapped, so that only the shortfall is fresh memory. Small blocks
// come from the ordinary heap.
//
// The cache holds at most `kCacheLimit` bytes of free memory; beyond that, the largest free
// ranges are cut back, and a new mapping first makes room for itself within that limit. When a
// mapping fails, the whole cache is returned first and the mapping retried once.
//
// All functions are thread-safe.
#pragma once

#include <cstddef>

namespace mx::detail {

inline constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kCacheLimit = std::size_t{2} << 30;

// Makes the cache the backend's host allocator. Arrays made before this keep their own memory.
void install_allocator();

// Returns a block of at least `n` bytes aligned to 64 bytes; throws std::bad_alloc.
void* allocate_block(std::size_t n);
// Gives back a block from allocate_block (null is ignored).
void release_block(void* p);
// Bytes of large blocks held free in the cache.
std::size_t cached_bytes();
// Returns all the cache's free memory to the system.
void clear_cache();

// Memory for data that lives as long as a model does (packed weights), carved in 64-byte steps
// out of large blocks mapped in huge pages: with the ordinary heap, each of the hundreds of
// weights a model packs on its first pass would be faulted in 4 KiB page by page. The blocks are
// fresh mappings, not cut from the cache's free memory, which they would split for good. A carved
// block goes to the cache once everything carved from it has been released; a request of more
// than a quarter of a block gets a block of its own. Aligned to 64 bytes; throws std::bad_alloc.
void* allocate_lasting(std::size_t n);
// Gives back memory from allocate_lasting (null is ignored).
void release_lasting(void* p);

// Uninitialised float scratch memory for a kernel's intermediate rows, from the same cache as the
// arrays (so that a kernel called chunk after chunk reuses faulted-in memory). Owns its block;
// not copyable.
class ScratchFloats {
 public:
  explicit ScratchFloats(std::size_t count)
      : data_(static_cast<float*>(allocate_block(count == 0 ? 1 : count * sizeof(float)))) {}
  ~ScratchFloats() { release_block(data_); }
  ScratchFloats(const ScratchFloats&) = delete;
  ScratchFloats& operator=(const ScratchFloats&) = delete;
  float* data() const { return data_; }

 private:
  float* data_;
};

}  // namespace mx::detail

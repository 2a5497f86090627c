/*
 * Looks a packed form up under a mutex, builds it outside the lock on a miss, then locks again to
 * sweep out entries whose storage has died and to store the new one. Callers share ownership of
 * the result, so a packed form in use outlives the removal of its entry. packed_rows is the same
 * lookup with a ready-made builder.
 */
#include "mx/weight_cache.h"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace mx::detail {

namespace {

// The storage address alone would confuse two views of one storage, such as a slice or a
// transpose, so the layout is compared too.
struct Key {
  const void* storage;
  int64_t offset;
  std::vector<int64_t> sizes, strides, variant;
  bool operator<(const Key& o) const {
    return std::tie(storage, offset, sizes, strides, variant) < std::tie(o.storage, o.offset, o.sizes, o.strides, o.variant);
  }
};

struct Entry {
  // Keeps the storage's bookkeeping (not its memory) alive, so that its address is not reused by
  // another storage while the entry exists.
  c10::weak_intrusive_ptr<c10::StorageImpl> storage;
  std::shared_ptr<const PackedWeight> packed;
};

std::mutex cacheLock;
std::map<Key, Entry>& cache() {
  static auto* entries = new std::map<Key, Entry>();  // never destroyed: arrays may outlive main
  return *entries;
}

Key keyOf(const at::Tensor& t, const std::vector<int64_t>& variant) {
  return Key{t.storage().unsafeGetStorageImpl(), t.storage_offset(), t.sizes().vec(), t.strides().vec(), variant};
}

}  // namespace

std::shared_ptr<const PackedWeight> packed_weight(const at::Tensor& source, const std::vector<int64_t>& variant,
                                                  const std::function<PackedWeight()>& build) {
  const Key key = keyOf(source, variant);
  {
    std::lock_guard lock(cacheLock);
    auto it = cache().find(key);
    if (it != cache().end() && !it->second.storage.expired()) return it->second.packed;
  }
  // Packing runs unlocked so that it doesn't hold up lookups of other weights; when two threads
  // miss together, the later insert replaces the earlier entry.
  auto packed = std::make_shared<const PackedWeight>(build());
  std::lock_guard lock(cacheLock);
  auto& entries = cache();
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.storage.expired() ? entries.erase(it) : std::next(it);
  }
  entries.insert_or_assign(key, Entry{source.storage().getWeakStorageImpl(), packed});
  return packed;
}

std::shared_ptr<const PackedWeight> packed_rows(const at::Tensor& source, bool gated) {
  return packed_weight(source, {gated ? 1 : 0}, [&] {
    const at::Tensor w = source.contiguous();
    // A [64, 3, 32] source gives n = 64 and k = 96; n = 0 would otherwise divide by zero.
    const int64_t n = w.size(0), k = n == 0 ? 0 : w.numel() / n;
    return PackedWeight(w.data_ptr<float>(), n, k, std::max<int64_t>(k, 1), gated,
                        gated ? kPanelColumns : PackedWeight::preferred_width(n), PackedWeight::Lifetime::lasting);
  });
}

int64_t packed_weight_count() {
  std::lock_guard lock(cacheLock);
  int64_t live = 0;
  for (const auto& [key, entry] : cache()) live += entry.storage.expired() ? 0 : 1;
  return live;
}

}  // namespace mx::detail

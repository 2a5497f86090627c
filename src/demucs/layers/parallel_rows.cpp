/*
 * Cuts a job into nearly equal ranges, one per thread, and returns once all have finished.
 */
#include "demucs/layers/parallel_rows.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace demucs {

void parallelRows(int64_t count, int64_t work, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  // hardware_concurrency may return 0 when the count is unknown.
  static const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  constexpr int64_t minWorkPerThread = 1 << 17;
  const int64_t threads = std::min({cores, count, std::max<int64_t>(1, work / minWorkPerThread)});
  if (threads <= 1) {
    body(0, count);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  // Neighbours share a boundary, so no row is lost: 10 rows on 4 threads split at 0, 2, 5, 7, 10.
  auto range = [&](int64_t t) { return std::pair{count * t / threads, count * (t + 1) / threads}; };
  for (int64_t t = 1; t < threads; ++t) {
    auto [b, e] = range(t);
    pool.emplace_back([&body, b, e] { body(b, e); });
  }
  auto [b, e] = range(0);
  body(b, e);
  for (auto& th : pool) th.join();
}

}  // namespace demucs

#include "platform/parallel_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vora::parallelRows;

// Runs a job over [0, count) that marks every index, and checks each was visited exactly once.
void expectEachIndexOnce(int64_t count, int64_t work, const std::string& what) {
  std::vector<std::atomic<int>> visits(static_cast<size_t>(count));
  parallelRows(count, work, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) visits[static_cast<size_t>(i)].fetch_add(1);
  });
  int64_t wrong = 0;
  for (const auto& v : visits) wrong += v.load() != 1;
  EXPECT_EQ(wrong, 0) << what;
}

TEST(ParallelRows, CoversEveryIndexOnceInlineAndOnThreads) {
  struct Case {
    int64_t count, work;
  };
  // Inline (little work), fewer indices than threads, and many indices over all threads, repeated
  // so that the kept helper threads serve job after job.
  for (int round = 0; round < 50; ++round)
    for (const Case& c : std::vector<Case>{{1, 1}, {3, int64_t{1} << 30}, {1000, 10}, {1001, int64_t{1} << 30}})
      expectEachIndexOnce(c.count, c.work, std::to_string(c.count) + " rows, work " + std::to_string(c.work));
  std::atomic<int> calls{0};
  parallelRows(0, int64_t{1} << 30, [&](int64_t, int64_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelRows, ConcurrentAndNestedCallsFinish) {
  // Several threads at once, each job's bodies starting jobs of their own: every call must
  // complete and cover its own range, whichever threads end up running it.
  std::vector<std::thread> callers;
  std::atomic<int64_t> inner{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int rep = 0; rep < 5; ++rep) {
        parallelRows(4, int64_t{1} << 30, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            parallelRows(8, int64_t{1} << 30, [&](int64_t ib, int64_t ie) { inner.fetch_add(ie - ib); });
          }
        });
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(inner.load(), 3 * 5 * 4 * 8);
}

}  // namespace

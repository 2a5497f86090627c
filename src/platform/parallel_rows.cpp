#include "platform/parallel_rows.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cpu_count.h"

namespace vora {

namespace {

using Body = std::function<void(int64_t, int64_t)>;

std::pair<int64_t, int64_t> rangeOf(int64_t count, int64_t threads, int64_t t) {
  return {count * t / threads, count * (t + 1) / threads};
}

void runOnFreshThreads(int64_t count, int64_t threads, const Body& body) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  for (int64_t t = 1; t < threads; ++t) {
    // Plain copies: clang 14 cannot capture structured bindings.
    const std::pair<int64_t, int64_t> range = rangeOf(count, threads, t);
    pool.emplace_back([&body, range] { body(range.first, range.second); });
  }
  auto [b, e] = rangeOf(count, threads, 0);
  body(b, e);
  for (auto& th : pool) th.join();
}

// Workers kept for the life of the process: a kernel called chunk after chunk would otherwise
// pay thread creation (stack mapping and page faults) on every call. One job runs on them at a
// time; a caller that finds them busy (another thread's job, or a body that itself calls
// parallelRows) starts fresh threads instead, so nothing waits on itself.
class WorkerPool {
 public:
  explicit WorkerPool(int64_t workers) {
    for (int64_t i = 1; i <= workers; ++i) std::thread([this, i] { workerLoop(i); }).detach();
  }

  bool tryRun(int64_t count, int64_t threads, const Body& body) {
    // A body that calls back in on the caller's thread must not try the mutex that this thread
    // already holds.
    thread_local bool runningJob = false;
    if (runningJob) return false;
    std::unique_lock<std::mutex> job(jobMutex_, std::try_to_lock);
    if (!job.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      count_ = count;
      threads_ = threads;
      pending_ = threads - 1;
      ++generation_;
    }
    wake_.notify_all();
    auto [b, e] = rangeOf(count, threads, 0);
    runningJob = true;
    body(b, e);
    runningJob = false;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    body_ = nullptr;
    return true;
  }

 private:
  void workerLoop(int64_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= threads_) continue;  // not needed for this job
      const Body* body = body_;
      auto [b, e] = rangeOf(count_, threads_, index);
      lock.unlock();
      (*body)(b, e);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex jobMutex_;  // held by the caller whose job is running
  std::mutex mutex_;     // guards the job description below
  std::condition_variable wake_, done_;
  const Body* body_ = nullptr;
  int64_t count_ = 0, threads_ = 0, pending_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

void parallelRows(int64_t count, int64_t work, const Body& body) {
  if (count <= 0) return;
  static const int64_t cores = usableCpuCount();
  constexpr int64_t minWorkPerThread = 1 << 17;
  const int64_t threads = std::min({cores, count, std::max<int64_t>(1, work / minWorkPerThread)});
  if (threads <= 1) {
    body(0, count);
    return;
  }
  // Never destroyed: its detached workers outlive every static object.
  static WorkerPool* const pool = new WorkerPool(cores - 1);
  if (!pool->tryRun(count, threads, body)) runOnFreshThreads(count, threads, body);
}

}  // namespace vora

// Semaphore: a counting semaphore. signal() adds one to the count and wakes one waiter; wait()
// blocks until the count is above zero and takes one. Any thread may call any member; the
// semaphore must outlive every call on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vora::dispatch {

class Semaphore {
 public:
  explicit Semaphore(int64_t initialValue = 0) : count_(initialValue) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  // Blocks without a time limit.
  void wait();
  // Blocks for at most `timeout`; true when a count was taken, false when the time ran out.
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex lock_;
  std::condition_variable available_;
  int64_t count_;
};

}  // namespace vora::dispatch

#include "platform/dispatch/semaphore.h"

namespace vora::dispatch {

void Semaphore::signal() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
  }
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> locked(lock_);
  available_.wait(locked, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> locked(lock_);
  if (!available_.wait_for(locked, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace vora::dispatch

#include "platform/dispatch/semaphore.h"

namespace vora::dispatch {

void Semaphore::signal() {
  // Notified under the lock: once the waiter can see the count it may return and destroy the
  // semaphore, so nothing of it may be touched after the lock is released.
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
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

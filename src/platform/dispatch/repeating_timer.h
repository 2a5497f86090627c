// RepeatingTimer: a timer whose handler runs on the main queue (main_queue.h), first one period
// after the timer was made and then every period. Firings that fall due while the serving
// thread is busy are merged into one (no burst of catch-up firings).
//
// cancel() called on the main queue's serving thread (from a work item or a timer handler,
// including the timer's own) guarantees that the handler never runs again. Called from another
// thread it stops every firing that has not yet begun; one already running finishes.
// Destroying the timer cancels it. The handler is released once the timer is cancelled and no
// firing is running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vora::dispatch {

namespace detail {
struct TimerState;
}

class RepeatingTimer {
 public:
  // Starts the timer at once. `period` must be positive (a smaller value is taken as 1 ns).
  RepeatingTimer(std::chrono::nanoseconds period, std::function<void()> handler);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Idempotent; see the header comment for the guarantee.
  void cancel();
  bool isCancelled() const;

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace vora::dispatch

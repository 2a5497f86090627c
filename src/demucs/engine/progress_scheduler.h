// ProgressScheduler: the clock, the main-queue posting and the repeating timer that the progress
// machinery runs on. The default, mainQueue(), reads the absolute clock and uses the main queue
// of the dispatch layer; tests pass a scheduler of their own to drive time and timers by hand.
//
// now() and post() may be called from any thread; startRepeatingTimer() and the returned timer's
// cancel() are called on the main queue.
#pragma once

#include <functional>
#include <memory>

namespace demucs {

class ProgressScheduler {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // After cancel() returns on the main queue, the tick never runs again.
    virtual void cancel() = 0;
  };

  virtual ~ProgressScheduler() = default;

  // Seconds on the absolute clock.
  virtual double now() = 0;
  // Runs `work` on the main queue after everything posted before it.
  virtual void post(std::function<void()> work) = 0;
  // Calls `tick` on the main queue every `intervalSeconds`, first one interval from now.
  virtual std::unique_ptr<Timer> startRepeatingTimer(double intervalSeconds,
                                                     std::function<void()> tick) = 0;

  // The process-wide scheduler on the real clock and the dispatch layer's main queue.
  static std::shared_ptr<ProgressScheduler> mainQueue();
};

// Seconds since 2001-01-01 00:00:00 UTC, from the wall clock.
double absoluteTimeNow();

}  // namespace demucs

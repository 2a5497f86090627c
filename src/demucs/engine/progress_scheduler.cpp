/*
 * Binds the scheduler interface to the wall clock and the dispatch layer. Clock reads and posts go
 * straight through, while each repeating timer is a separate object that its caller owns and
 * cancels. The scheduler itself holds no state, so one instance can serve every user.
 */
#include "demucs/engine/progress_scheduler.h"

#include <chrono>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/repeating_timer.h"

namespace demucs {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the absolute clock's reference date.
constexpr double kAbsoluteEpochOffset = 978307200.0;

class MainQueueTimer final : public ProgressScheduler::Timer {
 public:
  // The cast drops fractions of a nanosecond; 0.05 s becomes 50,000,000 ns.
  MainQueueTimer(double intervalSeconds, std::function<void()> tick)
      : timer_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(intervalSeconds)),
               std::move(tick)) {}
  void cancel() override { timer_.cancel(); }

 private:
  vora::dispatch::RepeatingTimer timer_;
};

class MainQueueScheduler final : public ProgressScheduler {
 public:
  double now() override { return absoluteTimeNow(); }
  void post(std::function<void()> work) override { vora::dispatch::MainQueue::async(std::move(work)); }
  std::unique_ptr<Timer> startRepeatingTimer(double intervalSeconds,
                                             std::function<void()> tick) override {
    return std::make_unique<MainQueueTimer>(intervalSeconds, std::move(tick));
  }
};

}  // namespace

std::shared_ptr<ProgressScheduler> ProgressScheduler::mainQueue() {
  // Built on first use; initialization of a local static is thread-safe, so concurrent first calls
  // get the same instance.
  static const std::shared_ptr<ProgressScheduler> scheduler = std::make_shared<MainQueueScheduler>();
  return scheduler;
}

double absoluteTimeNow() {
  const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
  // A Unix time of 978393600 s gives 86400, one day after the reference date.
  return std::chrono::duration<double>(sinceUnixEpoch).count() - kAbsoluteEpochOffset;
}

}  // namespace demucs

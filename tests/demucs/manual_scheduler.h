// A progress scheduler driven by hand: time is set by the test, posted work runs when the test
// says so, and the repeating timer ticks only when the test fires it.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "demucs/engine/progress_scheduler.h"

namespace demucs::testing {

class ManualScheduler : public ProgressScheduler {
 public:
  double time = 0.0;

  double now() override { return time; }
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  std::unique_ptr<Timer> startRepeatingTimer(double intervalSeconds,
                                             std::function<void()> tick) override {
    ++timersStarted;
    lastInterval = intervalSeconds;
    auto state = std::make_shared<TimerState>();
    state->tick = std::move(tick);
    timer = state;
    return std::make_unique<Handle>(state);
  }

  // Runs everything posted so far, in order.
  void runPosted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }
  // Fires the timer once at `at`, if one is running.
  void fireTimer(double at) {
    time = at;
    if (auto state = timer.lock(); state && !state->cancelled) state->tick();
  }
  bool timerRunning() const {
    auto state = timer.lock();
    return state && !state->cancelled;
  }

  int timersStarted = 0;
  double lastInterval = 0.0;
  std::deque<std::function<void()>> posted;

 private:
  struct TimerState {
    std::function<void()> tick;
    bool cancelled = false;
  };
  struct Handle : Timer {
    explicit Handle(std::shared_ptr<TimerState> s) : state(std::move(s)) {}
    ~Handle() override { state->cancelled = true; }
    void cancel() override { state->cancelled = true; }
    std::shared_ptr<TimerState> state;
  };
  std::weak_ptr<TimerState> timer;
};

}  // namespace demucs::testing

#include "platform/dispatch/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/repeating_timer.h"

namespace vora::dispatch {

using Clock = std::chrono::steady_clock;

namespace detail {

struct TimerState {
  Clock::duration period;
  Clock::time_point next;
  std::function<void()> handler;
  bool cancelled = false;  // guarded by the queue's lock
  bool firing = false;     // guarded by the queue's lock
};

}  // namespace detail

namespace {

struct QueueState {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<WorkItem> items;
  std::vector<std::shared_ptr<detail::TimerState>> timers;
  bool serving = false;
  std::thread::id server;
};

QueueState& queue() {
  // Never destroyed: work may still be posted while the process exits.
  static QueueState* state = new QueueState;
  return *state;
}

// Marks the calling thread as the server for the lifetime of the guard.
class ServingGuard {
 public:
  ServingGuard() {
    auto& q = queue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.serving) throw std::logic_error("the main queue is already being served");
    q.serving = true;
    q.server = std::this_thread::get_id();
  }
  ~ServingGuard() {
    auto& q = queue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.serving = false;
    q.server = {};
  }
};

// One step of serving: fires the due timers, else runs one item, else waits for work, a timer
// or `deadline`. Returns false when it only waited and the deadline has passed.
bool serveStep(std::optional<Clock::time_point> deadline) {
  auto& q = queue();
  // Declared before the lock so that handlers and timer states released here are destroyed
  // after it is dropped (their destructors may use the queue).
  std::vector<std::function<void()>> released;
  std::vector<std::shared_ptr<detail::TimerState>> due;
  std::unique_lock<std::mutex> locked(q.lock);
  const auto now = Clock::now();

  std::optional<Clock::time_point> nextTimer;
  for (const auto& timer : q.timers) {
    if (timer->next <= now) {
      due.push_back(timer);
      // Missed periods are merged: the next firing is the first period boundary after now.
      timer->next += ((now - timer->next) / timer->period + 1) * timer->period;
    }
    if (!nextTimer || timer->next < *nextTimer) nextTimer = timer->next;
  }
  if (!due.empty()) {
    for (const auto& timer : due) {
      // Re-checked per timer: an earlier handler in this round may have cancelled it.
      if (timer->cancelled) continue;
      timer->firing = true;
      auto handler = timer->handler;
      locked.unlock();
      detail::runWorkItem(handler);
      handler = nullptr;
      locked.lock();
      timer->firing = false;
      if (timer->cancelled) released.push_back(std::move(timer->handler));
    }
    return true;
  }
  if (!q.items.empty()) {
    WorkItem item = std::move(q.items.front());
    q.items.pop_front();
    locked.unlock();
    detail::runWorkItem(item);
    item = nullptr;  // what it captured goes now, outside the lock
    return true;
  }
  if (deadline && now >= *deadline) return false;
  std::optional<Clock::time_point> wakeAt = deadline;
  if (nextTimer && (!wakeAt || *nextTimer < *wakeAt)) wakeAt = nextTimer;
  if (wakeAt) {
    q.wake.wait_until(locked, *wakeAt);
  } else {
    q.wake.wait(locked);
  }
  return true;
}

}  // namespace

void MainQueue::async(WorkItem work) {
  auto& q = queue();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    q.items.push_back(std::move(work));
  }
  q.wake.notify_all();
}

void MainQueue::serveForever() {
  ServingGuard serving;
  for (;;) serveStep(std::nullopt);
}

void MainQueue::serveFor(std::chrono::nanoseconds duration) {
  ServingGuard serving;
  const auto deadline = Clock::now() + duration;
  while (serveStep(deadline)) {
  }
}

bool MainQueue::serveUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  ServingGuard serving;
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (!serveStep(deadline)) return done();
  }
  return true;
}

bool MainQueue::isServingThread() {
  auto& q = queue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.serving && q.server == std::this_thread::get_id();
}

RepeatingTimer::RepeatingTimer(std::chrono::nanoseconds period, std::function<void()> handler)
    : state_(std::make_shared<detail::TimerState>()) {
  const auto step = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(period), Clock::duration(1));
  state_->period = step;
  state_->handler = std::move(handler);
  auto& q = queue();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    state_->next = Clock::now() + step;
    q.timers.push_back(state_);
  }
  q.wake.notify_all();
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  auto& q = queue();
  std::function<void()> released;
  {
    std::lock_guard<std::mutex> guard(q.lock);
    if (state_->cancelled) return;
    state_->cancelled = true;
    std::erase(q.timers, state_);
    // A running firing still uses its own copy; the serving loop drops ours afterwards.
    if (!state_->firing) released = std::move(state_->handler);
  }
  // The handler (and what it captured) is destroyed outside the queue's lock.
}

bool RepeatingTimer::isCancelled() const {
  auto& q = queue();
  std::lock_guard<std::mutex> guard(q.lock);
  return state_->cancelled;
}

}  // namespace vora::dispatch

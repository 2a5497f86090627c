// MainQueue: the process-wide main queue. Work items posted from any thread run one at a time,
// in posting order, on the one thread that serves the queue; the repeating timers of
// repeating_timer.h fire there too.
//
// Serving: the program's main thread parks in serveForever() (the worker does this once its
// request loop runs on a thread of its own). Tests serve it for a bounded time with serveFor()
// or serveUntil(). Only one thread may serve at a time, and serving is not re-entrant: a second
// concurrent or nested serve call throws std::logic_error. Work and timers are held while nobody
// serves and run when serving resumes.
//
// A work item that throws is routed to the uncaught-work-item handler (work_item.h).
#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/work_item.h"

namespace vora::dispatch {

class MainQueue {
 public:
  MainQueue() = delete;

  // Queues `work` to run on the serving thread after everything posted before it. Any thread.
  static void async(WorkItem work);

  // Serves the queue on the calling thread for the rest of the process.
  [[noreturn]] static void serveForever();

  // Serves the queue on the calling thread until `duration` has passed.
  static void serveFor(std::chrono::nanoseconds duration);

  // Serves the queue until `done()` returns true (checked before waiting and after every item or
  // timer firing, on the calling thread) or until `limit` has passed. Returns the last `done()`.
  static bool serveUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit);

  // True on the thread that is serving the queue right now.
  static bool isServingThread();
};

}  // namespace vora::dispatch

// SerialQueue: runs the work items posted to it one at a time, in posting order, on a thread of
// its own (started with the queue).
//
// async() may be called from any thread, including from the queue's own items. Destroying the
// queue lets every item already posted run, then ends the thread: from another thread the
// destructor waits for that; from one of the queue's own items it does not wait (the thread
// finishes the remaining items and ends by itself). A process-wide queue that is never
// destroyed is fine.
//
// A work item that throws is routed to the uncaught-work-item handler (work_item.h) and the
// queue goes on with the next item.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/work_item.h"

namespace vora::dispatch {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(WorkItem work);
  const std::string& label() const noexcept { return label_; }

  struct State;

 private:
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vora::dispatch

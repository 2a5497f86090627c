#include "platform/dispatch/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vora::dispatch {

struct SerialQueue::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<WorkItem> items;
  bool closing = false;
};

namespace {

// The thread owns the state jointly with the queue, so it can outlive a queue destroyed from
// one of its own items.
void serve(std::shared_ptr<SerialQueue::State> state) {
  std::unique_lock<std::mutex> locked(state->lock);
  for (;;) {
    state->wake.wait(locked, [&] { return state->closing || !state->items.empty(); });
    if (state->items.empty()) return;  // closing and drained
    WorkItem item = std::move(state->items.front());
    state->items.pop_front();
    locked.unlock();
    detail::runWorkItem(item);
    item = nullptr;
    locked.lock();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_(serve, state_) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closing = true;
  }
  state_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(WorkItem work) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->items.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

}  // namespace vora::dispatch

/*
 * Runs queued closures behind a catch-all and passes what they throw to one process-wide handler,
 * kept in a shared pointer under a mutex.
 */
#include "platform/dispatch/work_item.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vora::dispatch {
namespace {

std::mutex handlerLock;
std::shared_ptr<const UncaughtWorkItemHandler> currentHandler;

}  // namespace

void setUncaughtWorkItemHandler(UncaughtWorkItemHandler handler) {
  // An empty function is stored as a null pointer, which brings back the default of dropping
  // exceptions.
  auto next = handler ? std::make_shared<const UncaughtWorkItemHandler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> guard(handlerLock);
  currentHandler = std::move(next);
}

namespace detail {

void runWorkItem(const WorkItem& item) noexcept {
  try {
    if (item) item();
  } catch (...) {
    std::shared_ptr<const UncaughtWorkItemHandler> handler;
    {
      std::lock_guard<std::mutex> guard(handlerLock);
      // The copy keeps the handler alive if it is replaced meanwhile, and lets it run without the
      // lock, so it may install another handler itself.
      handler = currentHandler;
    }
    if (handler) {
      try {
        (*handler)(std::current_exception());
      } catch (...) {
      }
    }
  }
}

}  // namespace detail
}  // namespace vora::dispatch

// Work items of the dispatch layer, and what happens when one throws.
//
// A work item (a queued closure, a timer handler) that throws never reaches std::terminate: the
// queue catches the exception, hands it to the process-wide uncaught-work-item handler and goes
// on with the next item. The default handler drops the exception; a program installs its own
// (the workers route it to their failure exit).
#pragma once

#include <exception>
#include <functional>

namespace vora::dispatch {

using WorkItem = std::function<void()>;
using UncaughtWorkItemHandler = std::function<void(std::exception_ptr)>;

// Replaces the handler; any thread may call it. The handler runs on the thread of the queue whose
// item threw, and must not throw itself (if it does, that exception is dropped).
void setUncaughtWorkItemHandler(UncaughtWorkItemHandler handler);

namespace detail {
// Runs `item`, routing anything it throws to the uncaught-work-item handler.
void runWorkItem(const WorkItem& item) noexcept;
}  // namespace detail

}  // namespace vora::dispatch

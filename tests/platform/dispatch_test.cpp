/*
 * Exercises the main queue, serial queues, semaphores and repeating timers. Main-queue work runs
 * only while some thread serves the queue, so the tests post items and then serve from their own
 * thread until a condition holds. The main queue and the handler for uncaught exceptions are
 * shared by the whole process, so each test drains what it posted and resets any handler it
 * installed. Locals captured by reference must outlive the items that use them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/repeating_timer.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/work_item.h"

namespace vora::dispatch {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen promptly; tests never assert on time.
constexpr auto kPatience = 10s;

// Serves the main queue until everything posted so far has run.
void drainMainQueue() {
  // Shared ownership keeps the flag valid for the item even if the wait times out and the item
  // runs after this function has returned.
  auto flushed = std::make_shared<std::atomic<bool>>(false);
  MainQueue::async([flushed] { *flushed = true; });
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(MainQueue::serveUntil([&] { return flushed->load(); }, kPatience));
}

// Collects the exceptions routed to the uncaught-work-item handler during a test.
class UncaughtRecorder {
 public:
  UncaughtRecorder() {
    setUncaughtWorkItemHandler([this](std::exception_ptr error) {
      // Serial-queue items can throw on another thread, so the list needs the lock.
      std::lock_guard<std::mutex> guard(lock_);
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        messages_.push_back(e.what());
      } catch (...) {
        messages_.push_back("?");
      }
    });
  }
  // The handler holds `this`, so it must be removed before the members go.
  ~UncaughtRecorder() { setUncaughtWorkItemHandler(nullptr); }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;
};

TEST(MainQueueTest, RunsItemsOnTheServingThreadInPostingOrder) {
  std::vector<int> order;  // touched only on the serving thread
  std::atomic<bool> offThread{false};
  const auto server = std::this_thread::get_id();
  std::vector<std::thread> posters;
  // Values encode poster and index: 2007 is item 7 of poster 2. The posters may interleave in any
  // way, so only the order within each one is checked.
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        MainQueue::async([&, p, i] {
          if (std::this_thread::get_id() != server || !MainQueue::isServingThread()) offThread = true;
          order.push_back(p * 1000 + i);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  // Nobody is serving yet, so the 200 items are still waiting and `order` is untouched.
  EXPECT_FALSE(MainQueue::isServingThread());
  drainMainQueue();
  EXPECT_FALSE(offThread);
  ASSERT_EQ(order.size(), 200u);
  std::vector<int> last(4, -1);  // each poster's items keep their order
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(MainQueueTest, ItemsPostedFromItemsRunAfterTheCurrentOnes) {
  std::vector<std::string> order;
  MainQueue::async([&] {
    order.push_back("a");
    MainQueue::async([&] { order.push_back("c"); });
  });
  MainQueue::async([&] { order.push_back("b"); });
  drainMainQueue();
  // "c" is posted while "a" runs, behind the first drain's flush item, so that drain may end
  // before it. The second one makes sure it has run.
  drainMainQueue();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MainQueueTest, ServeUntilReportsWhetherTheConditionWasMet) {
  EXPECT_FALSE(MainQueue::serveUntil([] { return false; }, 20ms));
  std::atomic<bool> set{false};
  // The condition becomes true only through an item run by the serving thread, so this also shows
  // that a post from another thread reaches a serve in progress.
  std::thread later([&] { MainQueue::async([&] { set = true; }); });
  EXPECT_TRUE(MainQueue::serveUntil([&] { return set.load(); }, kPatience));
  later.join();
  MainQueue::serveFor(1ms);  // a bounded serve returns
}

TEST(MainQueueTest, ASecondOrNestedServeIsRefused) {
  UncaughtRecorder recorder;
  // The nested call throws inside an item, so the error goes to the handler; the competing call
  // further down throws to its caller.
  MainQueue::async([] { MainQueue::serveFor(1ms); });
  drainMainQueue();
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"the main queue is already being served"}));

  std::atomic<bool> serving{false}, release{false};
  std::thread other([&] {
    // Set by an item, so it turns true only once the other thread is really serving.
    MainQueue::async([&] { serving = true; });
    MainQueue::serveUntil([&] { return release.load(); }, kPatience);
  });
  while (!serving) std::this_thread::yield();
  EXPECT_THROW(MainQueue::serveFor(1ms), std::logic_error);
  release = true;
  MainQueue::async([] {});  // wakes the other server to see `release`
  other.join();
}

TEST(WorkItemErrorsTest, ThrowingItemsAreRoutedAndTheQueuesGoOn) {
  UncaughtRecorder recorder;
  std::atomic<int> after{0};
  MainQueue::async([] { throw std::runtime_error("main item"); });
  MainQueue::async([] { throw 42; });
  MainQueue::async([&] { ++after; });
  drainMainQueue();
  {
    // The scope ends before the checks because the queue's destructor lets posted items run. The
    // main queue was drained earlier, which fixes the order of the messages.
    SerialQueue serial("test.serial.errors");
    serial.async([] { throw std::runtime_error("serial item"); });
    serial.async([&] { ++after; });
  }
  EXPECT_EQ(after, 2);
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"main item", "?", "serial item"}));
}

TEST(WorkItemErrorsTest, WithoutAHandlerTheExceptionIsDropped) {
  setUncaughtWorkItemHandler(nullptr);
  std::atomic<bool> after{false};
  MainQueue::async([] { throw std::runtime_error("dropped"); });
  // This item still runs, so the dropped exception did not end the serving loop.
  MainQueue::async([&] { after = true; });
  drainMainQueue();
  EXPECT_TRUE(after);
}

TEST(SerialQueueTest, RunsOneItemAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> active{0}, maxActive{0};
  {
    SerialQueue queue("test.serial.order");
    EXPECT_EQ(queue.label(), "test.serial.order");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        const int now = ++active;
        // Raises the recorded maximum without a lock: a failed exchange reloads `seen`, and the
        // loop ends once the maximum is at least `now`. Two overlapping items would leave it at 2.
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        // Gives another thread a chance to overlap, should the queue allow it.
        if (i % 10 == 0) std::this_thread::yield();
        order.push_back(i);
        --active;
      });
    }
  }  // the destructor lets every posted item run
  EXPECT_EQ(maxActive, 1);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, CanBeReleasedFromItsOwnItem) {
  Semaphore gate, done;
  std::atomic<bool> laterRan{false};
  auto* queue = new SerialQueue("test.serial.self");
  // The queue is destroyed on its own worker, where waiting for the current item would never end.
  // The item posted after it must still run.
  queue->async([&gate, queue] {
    gate.wait();  // the second item is posted before the queue goes
    delete queue;
  });
  queue->async([&] {
    laterRan = true;
    done.signal();
  });
  gate.signal();
  ASSERT_TRUE(done.waitFor(kPatience));
  EXPECT_TRUE(laterRan);
}

TEST(SemaphoreTest, CountsSignalsAcrossThreads) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.waitFor(0ms));   // the initial count
  EXPECT_FALSE(semaphore.waitFor(1ms));  // nothing left
  std::thread signaller([&] {
    for (int i = 0; i < 3; ++i) semaphore.signal();
  });
  // Three waits use up exactly the three signals, so the last timed wait finds nothing.
  for (int i = 0; i < 3; ++i) semaphore.wait();
  signaller.join();
  EXPECT_FALSE(semaphore.waitFor(1ms));
}

TEST(RepeatingTimerTest, FiresRepeatedlyOnTheMainQueueUntilCancelled) {
  int fires = 0;  // main queue only
  bool offThread = false;
  auto timer = std::make_unique<RepeatingTimer>(2ms, [&] {
    if (!MainQueue::isServingThread()) offThread = true;
    ++fires;
  });
  ASSERT_TRUE(MainQueue::serveUntil([&] { return fires >= 3; }, kPatience));
  // Cancelled from the main queue: nothing fires afterwards.
  MainQueue::async([&] { timer->cancel(); });
  drainMainQueue();
  const int atCancel = fires;
  // Long enough for about fifteen periods of 2 ms.
  MainQueue::serveFor(30ms);
  EXPECT_EQ(fires, atCancel);
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_FALSE(offThread);
}

TEST(RepeatingTimerTest, NothingFiresBeforeServingOrWithinTheFirstItems) {
  int fires = 0;
  RepeatingTimer timer(1h, [&] { ++fires; });
  drainMainQueue();  // a period that has not passed yet gives no firing
  EXPECT_EQ(fires, 0);
}

TEST(RepeatingTimerTest, HandlerCanCancelItsOwnTimerAndOthers) {
  int ownFires = 0, otherFires = 0;
  // Declared first and captured by reference, so the handler sees both timers. Nothing fires until
  // the queue is served, by which time both are assigned.
  std::unique_ptr<RepeatingTimer> own, other;
  other = std::make_unique<RepeatingTimer>(1ms, [&] { ++otherFires; });
  own = std::make_unique<RepeatingTimer>(1ms, [&] {
    ++ownFires;
    own->cancel();
    other->cancel();
  });
  ASSERT_TRUE(MainQueue::serveUntil([&] { return ownFires > 0; }, kPatience));
  // The other timer may have fired before it was cancelled, so its count is compared with this
  // snapshot and not with zero.
  const int otherAtCancel = otherFires;
  MainQueue::serveFor(20ms);
  EXPECT_EQ(ownFires, 1);
  EXPECT_EQ(otherFires, otherAtCancel);
}

TEST(RepeatingTimerTest, DestroyingTheTimerStopsItAndReleasesTheHandler) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    RepeatingTimer timer(1ms, [captured] { ++*captured; });
    ASSERT_TRUE(MainQueue::serveUntil([&] { return *watch.lock() > 0; }, kPatience));
    // The handler's copy is now the sole owner, so the weak pointer expires only if destroying the
    // timer releases the handler.
    captured.reset();
  }
  EXPECT_TRUE(watch.expired());
  MainQueue::serveFor(10ms);  // a stale firing would touch freed state
}

TEST(RepeatingTimerTest, ThrowingHandlerIsRoutedAndKeepsFiring) {
  UncaughtRecorder recorder;
  int fires = 0;
  RepeatingTimer timer(1ms, [&] {
    ++fires;
    throw std::runtime_error("tick");
  });
  ASSERT_TRUE(MainQueue::serveUntil([&] { return fires >= 2; }, kPatience));
  timer.cancel();
  // One message per firing, however many there were before the cancel.
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>(fires, "tick")));
}

}  // namespace
}  // namespace vora::dispatch

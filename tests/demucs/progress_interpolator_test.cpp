/*
 * Checks how progress reports are filtered and how timer ticks fill the gaps between them with
 * predictions. Most tests are scripted: a ManualScheduler supplies the time, holds posted work
 * until told to run it, and fires the timer on demand, so the results are exact. runScenario plays
 * a list of steps and compares what the callback saw after each one. The last test runs on the
 * real main queue and therefore checks only bounds and order.
 */
#include "demucs/engine/progress_interpolator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manual_scheduler.h"
#include "platform/dispatch/main_queue.h"

namespace demucs {
namespace {

struct Emission {
  float fraction;
  std::string stage;
  double elapsed;
  std::optional<double> estimate;
};

struct Step {
  // report and stop run the posted work at once. postReport and postStop leave it waiting until a
  // runPosted step, which lets a scenario put several calls on the queue first.
  enum Kind { report, postReport, stop, postStop, runPosted, tick } kind;
  // Used by reports and ticks only; the other kinds leave the clock where it is.
  double at = 0.0;
  float fraction = 0.0f;
  std::string stage;
  std::vector<Emission> expected;  // what this step makes the callback see
};

Step report(double at, float fraction, std::vector<Emission> expected, std::string stage = "Separating") {
  return {Step::report, at, fraction, std::move(stage), std::move(expected)};
}
Step tick(double at, std::vector<Emission> expected) { return {Step::tick, at, 0.0f, "", std::move(expected)}; }
Step stopNow() { return {Step::stop, 0.0, 0.0f, "", {}}; }

// Emission with the remaining-time rule filled in.
Emission seen(float fraction, double elapsed, std::string stage = "Separating") {
  std::optional<double> estimate;
  // At fraction 0.25 after 2 s this gives 2 / 0.25 * 0.75 = 6 s left. The limit is strict, so 0.02
  // itself has no estimate. The subtraction is done in float before widening, since rounding it
  // differently could fail the comparison.
  if (fraction > 0.02f) estimate = (elapsed / fraction) * static_cast<double>(1.0f - fraction);
  return {fraction, std::move(stage), elapsed, estimate};
}

struct Scenario {
  const char* what;
  double startTime;
  std::vector<Step> steps;
};

void runScenario(const Scenario& scenario) {
  SCOPED_TRACE(scenario.what);
  auto scheduler = std::make_shared<testing::ManualScheduler>();
  // Must be set before the interpolator is built, because elapsed time counts from construction
  // and not from the first report: starting at 0, a first report at 0.5 shows 0.5 s.
  scheduler->time = scenario.startTime;
  std::vector<DemucsSeparationProgress> got;
  ProgressInterpolator interpolator([&](const DemucsSeparationProgress& p) { got.push_back(p); },
                                    scheduler);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Each step is judged only on the emissions it causes itself.
    got.clear();
    switch (step.kind) {
      case Step::report:
      case Step::postReport:
        // The clock moves before the call, so that the report is made at the step's own time.
        scheduler->time = step.at;
        interpolator.onProgress(step.fraction, step.stage);
        EXPECT_TRUE(got.empty()) << "reported before the main queue ran";
        if (step.kind == Step::report) scheduler->runPosted();
        break;
      case Step::stop:
      case Step::postStop:
        interpolator.stop();
        if (step.kind == Step::stop) scheduler->runPosted();
        break;
      case Step::runPosted: scheduler->runPosted(); break;
      case Step::tick: scheduler->fireTimer(step.at); break;
    }
    // Has to be an ASSERT: with differing sizes the loop below would index past the end of the
    // expected list.
    ASSERT_EQ(got.size(), step.expected.size());
    for (size_t j = 0; j < got.size(); ++j) {
      const Emission& want = step.expected[j];
      EXPECT_EQ(got[j].fraction(), want.fraction);
      EXPECT_EQ(got[j].stage(), want.stage);
      EXPECT_DOUBLE_EQ(got[j].elapsedTime(), want.elapsed);
      ASSERT_EQ(got[j].estimatedTimeRemaining().has_value(), want.estimate.has_value());
      if (want.estimate) {
        EXPECT_DOUBLE_EQ(*got[j].estimatedTimeRemaining(), *want.estimate);
      }
    }
  }
  // However many reports a scenario makes, they share one timer with a period of 0.05 s.
  EXPECT_LE(scheduler->timersStarted, 1);
  if (scheduler->timersStarted == 1) {
    EXPECT_EQ(scheduler->lastInterval, 0.05);
  }
}

// A fraction below the last emitted one is dropped, and so is NaN, while an equal one passes. The
// times are multiples of 1/32 s, which double holds exactly, and the reports stay close enough
// together to end no batch.
TEST(ProgressInterpolatorTest, RealReportsAreFilteredAndCarryTheirTimes) {
  runScenario({"first report, estimate threshold, backwards and NaN reports", 1000.0, {
      report(1000.0, 0.0f, {seen(0.0f, 0.0, "Starting separation")}, "Starting separation"),
      report(1000.03125, 0.02f, {seen(0.02f, 0.03125)}),
      report(1000.0625, 0.021f, {seen(0.021f, 0.0625)}),
      report(1000.09375, 0.01f, {}),  // below the last emitted fraction
      report(1000.125, std::nanf(""), {}),
      report(1000.15625, 0.021f, {seen(0.021f, 0.15625)}),  // equal to the last emitted: passes
      // Reports never more than 0.1 s apart: no batch has ended, so ticks predict nothing.
      tick(1005.0, {}),
  }});
}

// A gap of more than 0.1 s between reports ends a batch at the earlier fraction, if that is above
// 0. A tick then adds to the last real fraction the average batch range times the time since the
// last report over the average gap. That ratio is capped at 0.95 and the sum at 0.99, and it is
// emitted only when more than 0.001 above the last emission.
TEST(ProgressInterpolatorTest, TicksPredictFromBatchEndsAndGaps) {
  // Batches ending at 0.25, 0.5 and 0.8 have ranges 0.25, 0.25 and 0.3, about 0.2667 on average,
  // with gaps averaging 2 s. One second after the report at 0.85, half the range is added, giving
  // about 0.983. The differences are written out because the fractions are compared exactly, float
  // rounding included.
  const float avgOfThree = (0.25f + (0.5f - 0.25f) + (0.8f - 0.5f)) / 3.0f;
  const Scenario scenarios[] = {
      {"one batch end at 0.25 after a 2 s gap", 1000.0, {
          report(1000.0, 0.25f, {seen(0.25f, 0.0)}),
          report(1002.0, 0.25f, {seen(0.25f, 2.0)}),  // ends a batch at 0.25 after 2 s
          tick(1002.0625, {}),                      // not more than 0.1 s after the last report
          tick(1003.0, {seen(0.375f, 3.0)}),        // 0.25 + 0.25 * (1 / 2)
          tick(1012.0, {seen(0.25f + 0.25f * 0.95f, 12.0)}),  // the ratio is capped at 0.95
          tick(1013.0, {}),                                    // nothing new to emit
      }},
      {"the overall cap", 1000.0, {
          report(1000.0, 0.9f, {seen(0.9f, 0.0)}),
          report(1001.0, 0.9f, {seen(0.9f, 1.0)}),
          tick(1002.0, {seen(0.99f, 2.0)}),
          tick(1010.0, {}),
      }},
      {"the emission threshold", 1000.0, {
          report(1000.0, 0.5f, {seen(0.5f, 0.0)}),
          report(1001.0, 0.5f, {seen(0.5f, 1.0)}),
          tick(1001.25, {seen(0.625f, 1.25)}),
          tick(1001.251953125, {}),                          // 0.6259765625: within 0.001
          tick(1001.25390625, {seen(0.626953125f, 1.25390625)}),  // beyond 0.001
      }},
      {"a long gap after fraction 0 ends no batch", 0.0, {
          report(0.5, 0.0f, {seen(0.0f, 0.5)}),
          report(1.5, 0.1f, {seen(0.1f, 1.5)}),
          tick(3.0, {}),
      }},
      {"a gap of exactly 0.1 s ends no batch", 0.0, {
          report(0.1, 0.1f, {seen(0.1f, 0.1)}),
          report(0.2, 0.3f, {seen(0.3f, 0.2)}),  // 0.2 - 0.1 is exactly 0.1 in double
          tick(4.0, {}),
      }},
      {"a report 0.2 s after one at 0.3", 0.0, {
          report(0.2, 0.3f, {seen(0.3f, 0.2)}),
          report(0.4, 0.35f, {seen(0.35f, 0.4)}),  // batch end 0.3, gap 0.2
          tick(0.5, {}),                            // not more than 0.1 s later
          tick(0.8, {seen(0.35f + 0.3f * 0.95f, 0.8)}),
      }},
      {"averages over several batches", 1000.0, {
          report(1000.0, 0.25f, {seen(0.25f, 0.0)}),
          report(1001.0, 0.5f, {seen(0.5f, 1.0)}),   // end 0.25, gap 1
          report(1003.0, 0.8f, {seen(0.8f, 3.0)}),   // end 0.5, gap 2
          report(1006.0, 0.85f, {seen(0.85f, 6.0)}), // end 0.8, gap 3: averages 0.2667 and 2 s
          tick(1007.0, {seen(0.85f + avgOfThree * 0.5f, 7.0)}),
      }},
      {"predictions keep the last stage, and a lower real report is not emitted", 1000.0, {
          report(1000.0, 0.4f, {seen(0.4f, 0.0, "a")}, "a"),
          report(1001.0, 0.4f, {seen(0.4f, 1.0, "b")}, "b"),
          tick(1001.5, {seen(0.6f, 1.5, "b")}),
          // Below 0.6: not emitted, but it ends a second batch at 0.4 (ranges 0.4 and 0: average
          // 0.2) and becomes the base of the next prediction.
          report(1001.5, 0.5f, {}, "c"),
          tick(1002.5, {seen(0.5f + 0.2f * 0.95f, 2.5, "c")}),
      }},
  };
  for (const auto& scenario : scenarios) runScenario(scenario);
}

// The single runPosted step runs the waiting report and then the stop, in the order they were
// posted. After that neither a report nor a tick may emit, and a second stop must be harmless.
TEST(ProgressInterpolatorTest, NothingReachesTheCallbackAfterStop) {
  runScenario({"stop", 1000.0, {
      report(1000.0, 0.25f, {seen(0.25f, 0.0)}),
      report(1002.0, 0.25f, {seen(0.25f, 2.0)}),
      // A report made before stop() is still delivered; stop follows it on the queue.
      {Step::postReport, 1002.5, 0.3f, "Separating", {}},
      {Step::postStop, 0.0, 0.0f, "", {}},
      {Step::runPosted, 0.0, 0.0f, "", {seen(0.3f, 2.5)}},
      report(1003.0, 0.5f, {}),
      tick(1010.0, {}),
      stopNow(),
  }});
}

TEST(ProgressInterpolatorTest, TimerStartsWithTheFirstReportAndStopsWithStop) {
  auto scheduler = std::make_shared<testing::ManualScheduler>();
  ProgressInterpolator interpolator([](const DemucsSeparationProgress&) {}, scheduler);
  // Building the interpolator starts nothing; the timer belongs to the first report.
  EXPECT_EQ(scheduler->timersStarted, 0);
  interpolator.onProgress(0.0f, "Starting separation");
  scheduler->runPosted();
  EXPECT_TRUE(scheduler->timerRunning());
  interpolator.onProgress(0.5f, "Separating");
  scheduler->runPosted();
  EXPECT_EQ(scheduler->timersStarted, 1);
  interpolator.stop();
  EXPECT_TRUE(scheduler->timerRunning());  // stop happens on the main queue
  scheduler->runPosted();
  EXPECT_FALSE(scheduler->timerRunning());
  interpolator.onProgress(0.7f, "late");
  scheduler->runPosted();
  EXPECT_EQ(scheduler->timersStarted, 1);  // no new timer after stop
}

TEST(ProgressInterpolatorTest, RealTimerInterpolatesOnTheMainQueue) {
  using vora::dispatch::MainQueue;
  using namespace std::chrono_literals;
  // Declared before the interpolator so that it outlives it, as the callback holds a reference to
  // it.
  std::vector<DemucsSeparationProgress> got;  // main queue only
  // With no scheduler passed, the default one is used, so the main queue has to be served for
  // anything to arrive.
  ProgressInterpolator interpolator([&](const DemucsSeparationProgress& p) { got.push_back(p); });
  interpolator.onProgress(0.2f, "Separating");
  // Longer than the 0.1 s limit, so that the next report ends a batch and predictions become
  // possible.
  MainQueue::serveFor(150ms);
  interpolator.onProgress(0.2f, "Separating");  // ends a batch of range 0.2 after about 0.15 s
  // The two real reports fill the first two places, so the third entry is the first prediction.
  ASSERT_TRUE(MainQueue::serveUntil([&] { return got.size() >= 3; }, 10s));
  EXPECT_GT(got[2].fraction(), 0.2f);
  EXPECT_LE(got[2].fraction(), 0.99f);
  EXPECT_EQ(got[2].stage(), "Separating");
  EXPECT_GE(got[2].elapsedTime(), got[1].elapsedTime());
  interpolator.stop();
  bool stopped = false;
  // Posted after the stop, so once this marker has run, the stop ahead of it has been handled and
  // the count below is final.
  vora::dispatch::MainQueue::async([&] { stopped = true; });
  ASSERT_TRUE(MainQueue::serveUntil([&] { return stopped; }, 10s));
  const size_t atStop = got.size();
  // Long enough for about four timer periods, so a timer still running would have had its chance
  // to emit.
  MainQueue::serveFor(200ms);
  EXPECT_EQ(got.size(), atStop);
}

}  // namespace
}  // namespace demucs

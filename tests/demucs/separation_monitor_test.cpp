/*
 * Checks how progress fractions travel from nested monitors to a handler, when a remaining time is
 * estimated, and how the direct handler hands reports to the main queue. Scoped monitors forward
 * to the recording callback of their parent, so the first test reads one shared list in call
 * order. The handler test drives a manual clock and runs the posted work by hand, which makes
 * elapsed times exact.
 */
#include "demucs/engine/separation_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/engine/direct_progress_handler.h"
#include "demucs/engine/remaining_time.h"
#include "manual_scheduler.h"

namespace demucs {
namespace {

using Reports = std::vector<std::pair<float, std::string>>;

// The callback holds a reference to the list, so the list must outlive this monitor and the
// monitors scoped from it.
SeparationMonitor recordingMonitor(Reports& reports, std::shared_ptr<DemucsCancelToken> token = nullptr) {
  return SeparationMonitor(std::move(token), [&reports](float f, const std::string& stage) {
    reports.emplace_back(f, stage);
  });
}

TEST(SeparationMonitorTest, ScopedMonitorsMapIntoTheirShare) {
  Reports reports;
  const auto top = recordingMonitor(reports);
  top.scoped(0.5f, 0.75f).report(0.5f, "a");
  top.scoped(0.5f, 1.0f).scoped(0.0f, 0.5f).report(0.5f, "b");  // 0.5 + 0.5 * 0.25
  top.scoped(0.2f, 0.4f).report(0.0f, "c");
  top.scoped(0.2f, 0.4f).report(1.0f, "d");
  top.report(0.3f, "e");
  const Reports expected = {{0.625f, "a"}, {0.625f, "b"}, {0.2f, "c"}, {0.4f, "d"}, {0.3f, "e"}};
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(reports[i].first, expected[i].first) << expected[i].second;
    EXPECT_EQ(reports[i].second, expected[i].second);
  }
  // (end - start) * f + start in single precision.
  top.scoped(0.1f, 0.7f).report(0.3f, "x");
  // Compared exactly, not with EXPECT_FLOAT_EQ: a mapping that rounds in another order, or in
  // double, may differ in the last bit.
  EXPECT_EQ(reports.back().first, (0.7f - 0.1f) * 0.3f + 0.1f);
}

TEST(SeparationMonitorTest, ScopedMonitorsKeepTheTokenAndTheAbsenceOfAHandler) {
  auto token = std::make_shared<DemucsCancelToken>();
  const SeparationMonitor silent(token, nullptr);
  const auto scoped = silent.scoped(0.0f, 0.5f);
  EXPECT_EQ(scoped.cancelToken, token);
  scoped.report(0.5f, "nobody listens");  // must not call an empty handler
  scoped.checkpoint();
  token->cancel();
  try {
    scoped.checkpoint();
    ADD_FAILURE() << "no cancellation";
  } catch (const DemucsError& error) {
    EXPECT_EQ(error.errorCase(), DemucsError::Case::cancelled);
  }
  // The monitor named silent shares the token cancelled above, so the free function throws for it
  // too.
  EXPECT_THROW(checkpoint(std::optional<SeparationMonitor>(silent)), DemucsError);
  checkpoint(std::nullopt);  // an absent monitor never cancels
  report(std::nullopt, 0.5f, "nothing");
  SeparationMonitor().checkpoint();  // no token: never cancelled
}

TEST(RemainingTimeTest, EstimateOnlyAboveTwoPercent) {
  EXPECT_FALSE(estimatedTimeRemaining(0.0f, 5.0).has_value());
  // The limit itself is excluded: exactly 0.02 gives no estimate, 0.021 does.
  EXPECT_FALSE(estimatedTimeRemaining(0.02f, 5.0).has_value());
  EXPECT_FALSE(estimatedTimeRemaining(std::nanf(""), 5.0).has_value());
  // Elapsed time divided by the fraction is the expected total; the part still open is 1 - f of
  // it. The subtraction is done in float before widening, and the exact comparison depends on
  // that.
  EXPECT_EQ(estimatedTimeRemaining(0.021f, 5.0),
            (5.0 / static_cast<double>(0.021f)) * static_cast<double>(1.0f - 0.021f));
  EXPECT_EQ(estimatedTimeRemaining(0.5f, 10.0), 10.0);
  EXPECT_EQ(estimatedTimeRemaining(1.0f, 10.0), 0.0);
}

TEST(DirectProgressHandlerTest, PassesEveryReportOnToTheMainQueue) {
  auto scheduler = std::make_shared<testing::ManualScheduler>();
  // Without a callback the handler itself is empty, so callers can test it before use.
  EXPECT_FALSE(makeDirectProgressHandler(nullptr, scheduler));

  // The clock reading at creation is the start time: a report at 101 has 1 second elapsed.
  scheduler->time = 100.0;
  std::vector<DemucsSeparationProgress> seen;
  const auto handler = makeDirectProgressHandler(
      [&](const DemucsSeparationProgress& p) { seen.push_back(p); }, scheduler);
  ASSERT_TRUE(handler);
  scheduler->time = 101.0;
  handler(0.5f, "Separating");
  scheduler->time = 102.0;
  handler(0.25f, "back");  // going backwards is passed on
  handler(0.25f, "back");  // so are repeats
  handler(0.01f, "small");
  EXPECT_TRUE(seen.empty());  // nothing runs before the main queue does
  scheduler->runPosted();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].fraction(), 0.5f);
  EXPECT_EQ(seen[0].stage(), "Separating");
  EXPECT_EQ(seen[0].elapsedTime(), 1.0);
  EXPECT_EQ(seen[0].estimatedTimeRemaining(), 1.0);
  EXPECT_EQ(seen[1].fraction(), 0.25f);
  EXPECT_EQ(seen[1].elapsedTime(), 2.0);
  // 2 s / 0.25 = 8 s in total, of which 0.75 is left: 6 s.
  EXPECT_EQ(seen[1].estimatedTimeRemaining(), 6.0);
  EXPECT_EQ(seen[2].stage(), "back");
  // 0.01 is under the two percent limit.
  EXPECT_FALSE(seen[3].estimatedTimeRemaining().has_value());
  EXPECT_EQ(scheduler->timersStarted, 0);
}

}  // namespace
}  // namespace demucs

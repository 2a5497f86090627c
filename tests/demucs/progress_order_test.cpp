// Progress reports, the interpolator's stop and the completion reach the main queue in the
// order they are made, the way a separation work item makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demucs/engine/direct_progress_handler.h"
#include "demucs/engine/progress_interpolator.h"
#include "demucs/engine/separation_engine.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "support/fake_stem_models.h"

namespace demucs {
namespace {

using namespace std::chrono_literals;
using vora::dispatch::MainQueue;

TEST(ProgressOrderTest, EveryReportPrecedesItsCompletionAndCompletionsKeepSubmissionOrder) {
  struct Event {
    int separation;
    bool completion;
    float fraction;
  };
  std::vector<Event> events;  // main queue only
  int completions = 0;        // main queue only

  // A slow model, so that the interpolator's timer has gaps to fill.
  auto model = std::make_shared<vora::test::RecordingModel>(vora::test::fakeDescriptor(2, 100, 0.1));
  model->duringCall = [](const vora::test::RecordingModel::Call&, const std::optional<SeparationMonitor>& m) {
    std::this_thread::sleep_for(120ms);
    report(m, 1.0f, "net");
  };
  const DemucsSeparationParameters parameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1};
  const std::vector<float> mix(2 * 20, 0.5f);  // 20 frames, L = 10, H = 7: chunks at 0, 7, 14

  {
    vora::dispatch::SerialQueue queue("test.separation");
    for (int s = 0; s < 3; ++s) {
      queue.async([&, s] {
        const DemucsProgressCallback callback = [&events, s](const DemucsSeparationProgress& p) {
          events.push_back({s, false, p.fraction()});
        };
        std::optional<ProgressInterpolator> interpolator;
        ProgressHandler handler;
        if (s != 1) {
          interpolator.emplace(callback);
          handler = [&interpolator](float f, const std::string& stage) { interpolator->onProgress(f, stage); };
        } else {
          handler = makeDirectProgressHandler(callback);
        }
        const SeparationMonitor monitor(nullptr, handler);
        monitor.report(0.0f, "Starting separation");
        SeparationEngine(model, parameters, monitor).separate(mix, 2, 20, 100);
        monitor.report(1.0f, "Complete");
        if (interpolator) interpolator->stop();
        MainQueue::async([&events, &completions, s] {
          events.push_back({s, true, 0.0f});
          ++completions;
        });
      });
    }
    ASSERT_TRUE(MainQueue::serveUntil([&] { return completions == 3; }, 30s));
  }
  MainQueue::serveFor(150ms);  // a stray timer firing after its completion would show here

  std::vector<int> completionOrder;
  std::vector<int> reports(3, 0);
  for (const auto& event : events) {
    if (event.completion) {
      completionOrder.push_back(event.separation);
      continue;
    }
    ++reports[event.separation];
    // Every report of separation s comes after the completions of all earlier ones and before
    // its own.
    EXPECT_EQ(static_cast<int>(completionOrder.size()), event.separation);
  }
  EXPECT_EQ(completionOrder, (std::vector<int>{0, 1, 2}));
  // Direct: "Starting separation", "Separating", one per chunk, "Complete"; all passed on.
  EXPECT_EQ(reports[1], 6);
  // Interpolated: at least the real reports that did not go backwards.
  EXPECT_GE(reports[0], 4);
  EXPECT_GE(reports[2], 4);
}

}  // namespace
}  // namespace demucs

// The separator with fake models: preparation of the audio, the stem cut, and the queued
// variants' progress and completion order.
#include "demucs/api/demucs_separator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/stem_cut.h"
#include "demucs/engine/linear_resampler.h"
#include "demucs/io/audio_io.h"
#include "mx/array.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/work_item.h"
#include "support/audio_fixtures.h"
#include "support/fake_stem_models.h"
#include "support/temp_folder.h"

namespace demucs {
namespace {

using namespace std::chrono_literals;
using vora::test::fakeDescriptor;
using vora::test::GainModel;
using vora::test::RecordingModel;

// The valid baseline. Tests copy it and spoil single fields, so a refusal can be traced to the
// field that was changed.
const DemucsSeparationParameters kWorkerParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1};
// The order matters: index k is the model's source k, which the fake model fills with k + 1 times
// the input.
const std::vector<std::string> kFourSources = {"drums", "bass", "other", "vocals"};

// A fixed seed gives the same samples on each run of a build. Callers pass channels times frames
// as the count and treat the result as channel-major: the whole first channel, then the next.
std::vector<float> randomSamples(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-0.9f, 0.9f);
  std::vector<float> samples(count);
  for (float& v : samples) v = value(generator);
  return samples;
}

// Multiplies in single precision and leaves its argument alone. The tests compare its result with
// the stems for equality, without a tolerance.
std::vector<float> scaled(const std::vector<float>& x, float gain) {
  std::vector<float> y = x;
  for (float& v : y) v *= gain;
  return y;
}

// The resampler written from its definition, one channel.
std::vector<float> naiveResample(const std::vector<float>& x, int64_t rIn, int64_t rOut) {
  const auto F = static_cast<int64_t>(x.size());
  if (F == 0) return {};
  const double ratio = static_cast<double>(rOut) / static_cast<double>(rIn);
  const double scaledCount = ratio * static_cast<double>(F);
  // 480 frames from 48000 to 44100 Hz give 441; 9 frames from 8000 Hz give 49.6, which becomes 50.
  int64_t n = static_cast<int64_t>(scaledCount + 0.5);  // positive: half away from zero
  // A very short input would otherwise round to nothing: one frame at 96000 Hz is 0.46 frames at
  // 44100 Hz.
  if (n < 1) n = 1;
  std::vector<float> y;
  for (int64_t j = 0; j < n; ++j) {
    // Each position is computed from j itself. Adding up a step would collect rounding errors over
    // a long signal and break the exact comparison.
    const double pos = static_cast<double>(j) / ratio;
    int64_t i0 = static_cast<int64_t>(std::floor(pos));
    // Upsampling reaches past the last input frame. With 3 frames at ratio 2, output 5 sits at
    // position 2.5, between frame 2 and a frame that does not exist, so the right neighbour below
    // is held at the last frame too.
    if (i0 > F - 1) i0 = F - 1;
    if (i0 < 0) i0 = 0;
    const int64_t i1 = i0 + 1 < F ? i0 + 1 : F - 1;
    const float frac = static_cast<float>(pos - static_cast<double>(i0));
    const float a = x[static_cast<size_t>(i0)];
    const float b = x[static_cast<size_t>(i1)];
    // Difference, product and sum are taken in float, while the position was kept in double. The
    // tests demand equal values, so this order of operations is part of the definition.
    const float d = b - a;
    const float p = d * frac;
    y.push_back(a + p);
  }
  return y;
}

// A main queue of the test's own: posts from any thread are kept in order and run on the test
// thread by runUntil(). Timers never tick, so interpolated reports are the real ones only.
class TestScheduler : public ProgressScheduler {
 public:
  // The clock is atomic because now() may be asked from a thread other than the test's. These
  // tests leave it at 0, as they check stages and fractions, not times.
  double now() override { return clock.load(); }
  void post(std::function<void()> work) override {
    {
      // The lock is released before the notification, so the woken test thread does not run
      // straight into a mutex that is still held.
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(std::move(work));
      // Counts posts ever made, not those waiting. runUntil() does not lower it, so it can tell
      // how much was posted before a given moment.
      ++postCount_;
    }
    wake_.notify_all();
  }
  // The callback is dropped and the timer does nothing, but a real object is returned so that the
  // caller has something to cancel.
  std::unique_ptr<Timer> startRepeatingTimer(double, std::function<void()>) override {
    struct Idle : Timer {
      void cancel() override {}
    };
    return std::make_unique<Idle>();
  }

  // Runs posted work in order until `done()` holds; false after `limit` without it.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole call, not a fresh limit for each piece of work.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested between pieces of work, not during a wait, so it has to be something
    // posted work changes. Once it holds, the rest of the queue stays for a later call, which is
    // why some tests drain afterwards.
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> locked(lock_);
        // The predicate covers spurious wakeups and work posted before the wait began. It is also
        // looked at when time runs out, so work already queued still runs after the deadline;
        // false means the queue was empty then.
        if (!wake_.wait_until(locked, deadline, [&] { return !posted_.empty(); })) return false;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      // Runs with the mutex released, because the work may itself post, and post() takes the same
      // mutex.
      work();
    }
    return true;
  }
  // Runs whatever arrives within `quiet`.
  void drainFor(std::chrono::milliseconds quiet) {
    // The condition never holds, so this takes at least the whole time given. It serves to show
    // that nothing more arrives, such as a second completion or a late report.
    runUntil([] { return false; }, quiet);
  }
  int64_t postCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return postCount_;
  }

  std::atomic<double> clock{0.0};

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  int64_t postCount_ = 0;
};

// What one asynchronous separation delivered, in arrival order (test thread only).
struct Delivery {
  std::vector<DemucsSeparationProgress> reports;
  std::vector<DemucsSeparationOutcome> completions;
  // Counted while reports arrive, because the two separate lists cannot show afterwards how
  // reports and completions were interleaved.
  int reportsAfterCompletion = 0;

  // The callbacks capture this object's address. A Delivery must therefore stay in place and alive
  // until its separation has delivered its last call.
  DemucsProgressCallback progress() {
    return [this](const DemucsSeparationProgress& p) {
      if (!completions.empty()) ++reportsAfterCompletion;
      reports.push_back(p);
    };
  }
  DemucsCompletion completion() {
    return [this](const DemucsSeparationOutcome& o) { completions.push_back(o); };
  }
  bool done() const { return !completions.empty(); }
  std::vector<std::string> stages() const {
    std::vector<std::string> s;
    for (const auto& r : reports) s.push_back(r.stage());
    return s;
  }
};

// Needs a failed outcome. An exception that is not a DemucsError passes through and fails the
// calling test instead of being turned into some case.
DemucsError::Case errorCaseOf(const DemucsSeparationOutcome& outcome) {
  try {
    std::rethrow_exception(outcome.error());
  } catch (const DemucsError& e) {
    return e.errorCase();
  }
}

// The separator shares its model and scheduler with the test, which can then inspect calls and run
// posts. It must stay the last member: members are initialised in the order of declaration, and
// its initialiser reads the two before it.
struct SeparatorWorld {
  std::shared_ptr<TestScheduler> scheduler = std::make_shared<TestScheduler>();
  std::shared_ptr<RecordingModel> model = std::make_shared<RecordingModel>(fakeDescriptor(4, 44100, 8.0));
  DemucsSeparator separator{"htdemucs", kWorkerParameters, model, scheduler};
};

// --- Creation and parameters ---------------------------------------------------------------

TEST(DemucsSeparator, CreationChecksTheNameThenTheParametersThenTheModel) {
  const auto model = std::make_shared<GainModel>(fakeDescriptor(4, 44100, 8.0));
  // Zero is the nearest value outside the valid range, since batchSize must be greater than 0.
  DemucsSeparationParameters bad = kWorkerParameters;
  bad.batchSize = 0;
  struct Case {
    std::string name;
    DemucsSeparationParameters parameters;
    std::shared_ptr<StemSeparationModel> model;
    DemucsError::Case expected;
    std::string text;
  };
  // The first case has a wrong name and wrong parameters and must report the name, which fixes
  // that order of checks. The second differs from a known name by one trailing space: names are
  // matched exactly, without trimming.
  const std::vector<Case> cases = {
      {"HTDemucs", bad, model, DemucsError::Case::unknownModel, "HTDemucs"},
      {"htdemucs ", kWorkerParameters, model, DemucsError::Case::unknownModel, "htdemucs "},
      {"htdemucs", bad, model, DemucsError::Case::invalidParameter, "batchSize must be > 0"},
      // The stem cut would need four sources from a model that gives two.
      {"htdemucs", kWorkerParameters, std::make_shared<GainModel>(fakeDescriptor(2, 44100, 8.0)),
       DemucsError::Case::unsupportedModelBackend, "model 'htdemucs' gives 2 sources, but its registry entry names 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.text);
    try {
      DemucsSeparator separator(c.name, c.parameters, c.model);
      ADD_FAILURE() << "built";
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), c.expected);
      EXPECT_EQ(e.text(), c.text);
    }
  }

  // The six-source entry is accepted with a model that gives six, so the count is compared with
  // the entry named and not with a fixed four.
  DemucsSeparator six("htdemucs_6s", kWorkerParameters, std::make_shared<GainModel>(fakeDescriptor(6, 44100, 8.0)));
  EXPECT_EQ(six.modelName(), "htdemucs_6s");
  EXPECT_EQ(six.sources().size(), 6u);
  EXPECT_EQ(six.sources()[5], "piano");
  EXPECT_EQ(six.sampleRate(), 44100);
  EXPECT_EQ(six.audioChannels(), 2);
}

TEST(DemucsSeparator, BadParametersAreRefusedByUpdateAndFailTheNextSeparationWhenSetDirectly) {
  SeparatorWorld w;
  DemucsSeparationParameters bad = kWorkerParameters;
  bad.batchSize = 0;
  try {
    w.separator.updateParameters(bad);
    ADD_FAILURE() << "accepted";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::invalidParameter);
    EXPECT_EQ(e.text(), "batchSize must be > 0");
  }
  // A refused update leaves the earlier parameters in force.
  EXPECT_EQ(w.separator.parameters(), kWorkerParameters);

  DemucsSeparationParameters two = kWorkerParameters;
  two.batchSize = 2;
  w.separator.updateParameters(two);
  EXPECT_EQ(w.separator.parameters(), two);

  // Now two fields are wrong: batchSize is still 0 and overlap sits on the excluded upper end of
  // its range. The error expected below names overlap, so that field is checked first.
  bad.overlap = 1.0f;
  w.separator.setParameters(bad);
  const DemucsAudio audio(std::vector<float>(8, 0.5f), 2, 44100);
  try {
    w.separator.separate(audio);
    ADD_FAILURE() << "separated";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.text(), "overlap must be in [0, 1)");
  }
  // The queued variant does not throw to its caller. The same refusal arrives through the
  // completion, without a progress report before it.
  Delivery d;
  w.separator.separate(audio, nullptr, false, d.progress(), d.completion());
  ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
  EXPECT_EQ(errorCaseOf(d.completions[0]), DemucsError::Case::invalidParameter);
  EXPECT_TRUE(d.reports.empty());
  // Neither the direct nor the queued attempt got as far as the model.
  EXPECT_TRUE(w.model->calls.empty());
}

// --- Preparation, engine and stems ---------------------------------------------------------

TEST(DemucsSeparator, AudioAtTheEntrysFormatGoesThroughUnchangedIntoOneStemPerSource) {
  SeparatorWorld w;
  // Two channels of 100 frames, which is why the model must see 100 frames and not 200.
  const std::vector<float> samples = randomSamples(2 * 100, 1);
  const DemucsAudio audio(samples, 2, 44100);
  const DemucsSeparationResult result = w.separator.separate(audio);
  EXPECT_EQ(result.input(), audio);
  ASSERT_EQ(w.model->calls.size(), 1u);
  EXPECT_EQ(w.model->calls[0].frames, 100);
  // With no token and no progress callback there is nothing to watch, and the model is called
  // without a monitor.
  EXPECT_FALSE(w.model->calls[0].hadMonitor);
  ASSERT_EQ(result.stems().size(), 4u);
  for (size_t k = 0; k < kFourSources.size(); ++k) {
    SCOPED_TRACE(kFourSources[k]);
    const DemucsAudio& stem = result.stems().at(kFourSources[k]);
    // The fake model's source k is (k + 1) times the input.
    EXPECT_EQ(stem, DemucsAudio(scaled(samples, static_cast<float>(k + 1)), 2, 44100));
  }
}

TEST(DemucsSeparator, OtherRatesAndChannelCountsArePreparedToTheEntrysFormat) {
  struct Case {
    std::string name;
    int64_t channels;
    int64_t rate;
    int64_t frames;
    // Expected model channels from the input's rows, resampled: which input row each one is.
    std::vector<int64_t> rows;
  };
  // Mono is copied to both model channels, and a third channel is left out. The rates cover no
  // resampling, doubling (31 frames become 62), and uneven ratios in both directions.
  const std::vector<Case> cases = {
      {"48000 Hz mono", 1, 48000, 480, {0, 0}},
      {"22050 Hz stereo", 2, 22050, 31, {0, 1}},
      {"3 channels at 44100 Hz", 3, 44100, 20, {0, 1}},
      {"3 channels at 8000 Hz", 3, 8000, 9, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeparatorWorld w;
    const std::vector<float> samples = randomSamples(static_cast<size_t>(c.channels * c.frames), 2);
    const DemucsSeparationResult result = w.separator.separate(DemucsAudio(samples, c.channels, c.rate));
    std::vector<float> expected;
    for (int64_t row : c.rows) {
      // Rows lie one after another in the channel-major samples: row 1 of a 31-frame input is
      // values 31 to 61.
      const std::vector<float> x(samples.begin() + row * c.frames, samples.begin() + (row + 1) * c.frames);
      // At the entry's own rate the samples must come through untouched, so the expected value
      // skips the resampler too.
      const std::vector<float> y = c.rate == 44100 ? x : naiveResample(x, c.rate, 44100);
      expected.insert(expected.end(), y.begin(), y.end());
    }
    EXPECT_EQ(result.input(), DemucsAudio(expected, 2, 44100));
    const DemucsAudio& vocals = result.stems().at("vocals");
    // Vocals is source 3, hence a gain of 4. The stem is compared with the prepared audio, not
    // with the samples handed in.
    EXPECT_EQ(vocals, DemucsAudio(scaled(expected, 4.0f), 2, 44100));
  }
}

TEST(DemucsSeparator, ResamplerGivesTheWorkedSizesAndValues) {
  const float x0 = 0.25f, x1 = -0.5f, x2 = 0.75f;
  struct Case {
    int64_t rIn;
    int64_t rOut;
    std::vector<float> x;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      // Ratio 2: positions 0, 0.5, 1, 1.5, 2, 2.5; the last repeats x2 exactly.
      {22050, 44100, {x0, x1, x2}, {x0, (x0 + x1) / 2, x1, (x1 + x2) / 2, x2, x2}},
      // 0.46 frames round to 0, and one frame is kept.
      {96000, 44100, {x1}, {x1}},
      // 2.5 frames round half away from zero to 3, at positions 0, 2, 4.
      {44100, 22050, {1, 2, 3, 4, 5}, {1, 3, 5}},
      // Nothing to read: nothing out.
      {22050, 44100, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rIn) + " -> " + std::to_string(c.rOut) + ", " + std::to_string(c.x.size()));
    EXPECT_EQ(resampleLinear(c.x, 1, static_cast<int64_t>(c.x.size()), c.rIn, c.rOut), c.expected);
  }

  // Against the definition, two channels at once, at ratios up, down and odd.
  for (auto [rIn, rOut, frames] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {48000, 44100, 1000}, {8000, 44100, 333}, {44100, 8000, 1001}, {44099, 44100, 500}, {1, 7, 3}}) {
    // The output sizes vary in how they round: 1000 frames at 48000 Hz become 919 (918.75), 1001
    // frames at 44100 Hz become 182 at 8000 Hz (181.59), and 3 frames at ratio 7 become exactly
    // 21.
    SCOPED_TRACE(std::to_string(rIn) + " -> " + std::to_string(rOut));
    const std::vector<float> x = randomSamples(static_cast<size_t>(2 * frames), 3);
    const std::vector<float> left(x.begin(), x.begin() + frames), right(x.begin() + frames, x.end());
    std::vector<float> expected = naiveResample(left, rIn, rOut);
    const std::vector<float> r = naiveResample(right, rIn, rOut);
    // Channels are resampled separately and then joined. A resampler that blended the end of the
    // left channel into the start of the right would differ here.
    expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(resampleLinear(x, 2, frames, rIn, rOut), expected);
  }
}

TEST(DemucsSeparator, ResamplesThatWouldOverflowOrAskForAbsurdMemoryAreRefused) {
  // Counted before the input is looked at, so no big buffer is needed to show it.
  const std::vector<float> one = {0.5f};
  // The frame counts are claims that the one-sample vector does not back. The first asks for 2^63
  // - 1 output frames, the second for about 4.8e16, and the third for a count beyond the range of
  // int64_t.
  for (auto [frames, rIn, rOut] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {1, 1, std::numeric_limits<int64_t>::max()},
           {int64_t{1} << 40, 1, 44100},
           {std::numeric_limits<int64_t>::max(), 44100, 48000}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames " + std::to_string(rIn) + " -> " + std::to_string(rOut));
    try {
      resampleLinear(one, 1, frames, rIn, rOut);
      ADD_FAILURE() << "resampled";
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::invalidAudioData);
    }
  }

  // Through the separator: 1 Hz audio of 100000 stereo frames would become 4.41e9 frames.
  SeparatorWorld w;
  try {
    w.separator.separate(DemucsAudio(std::vector<float>(200000, 0.1f), 2, 1));
    ADD_FAILURE() << "separated";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::invalidAudioData);
  }
  // The refusal happens during preparation, before the model is called.
  EXPECT_TRUE(w.model->calls.empty());

  // An empty input at another rate gives empty stems.
  const DemucsSeparationResult empty = w.separator.separate(DemucsAudio({}, 2, 22050));
  // Empty is a valid input, not an error. The one-frame minimum of the resampler does not apply to
  // it, and the result still has an entry for each source name.
  EXPECT_EQ(empty.input().frameCount(), 0);
  EXPECT_EQ(empty.stems().size(), 4u);
  EXPECT_EQ(empty.stems().at("vocals").frameCount(), 0);
}

TEST(DemucsSeparator, StemsAreCutByNameFromTheStartOfTheOutput) {
  // Source k holds the value 10 k + c at channel c, two channels of three frames.
  std::vector<float> output;
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) output.insert(output.end(), 3, static_cast<float>(10 * k + c));
  }
  // Builds the stem expected for source k: three frames of 10 k, then three of 10 k + 1. Source 2
  // is 20, 20, 20, 21, 21, 21.
  const auto source = [](int k) {
    std::vector<float> s(3, static_cast<float>(10 * k));
    s.insert(s.end(), 3, static_cast<float>(10 * k + 1));
    return DemucsAudio(s, 2, 44100);
  };

  // Names are matched to sources by position, so "a" stands for sources 0 and 2. The values tell
  // which one was kept.
  const auto stems = cutStems(output, {"a", "b", "a"}, 2, 3, 44100);
  ASSERT_EQ(stems.size(), 2u);
  EXPECT_EQ(stems.at("a"), source(2));  // the later of the two wins
  EXPECT_EQ(stems.at("b"), source(1));  // and source 3 is dropped

  // No names means no stems, even though the output holds data.
  EXPECT_TRUE(cutStems(output, {}, 2, 3, 44100).empty());
  try {
    // Five names of two channels and three frames need 30 values; the output has 24.
    cutStems(output, {"a", "b", "c", "d", "e"}, 2, 3, 44100);
    ADD_FAILURE() << "cut past the end";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
  }

  // A six-source model under a four-source entry: the first four are kept.
  DemucsSeparator separator("htdemucs", kWorkerParameters, std::make_shared<GainModel>(fakeDescriptor(6, 44100, 8.0)));
  const std::vector<float> samples = randomSamples(2 * 10, 4);
  const auto result = separator.separate(DemucsAudio(samples, 2, 44100));
  ASSERT_EQ(result.stems().size(), 4u);
  // Vocals is still the fourth source, with gain 4. The two extra sources of the model neither
  // shift the names nor appear in the result.
  EXPECT_EQ(result.stems().at("vocals"), DemucsAudio(scaled(samples, 4.0f), 2, 44100));
}

TEST(DemucsSeparator, StemsTakeTheirSourceBuffersOver) {
  // Source k holds the value 10 k + c at channel c, two channels of three frames.
  const auto sources = [] {
    std::vector<std::vector<float>> out;
    for (int k = 0; k < 4; ++k) {
      out.emplace_back(3, static_cast<float>(10 * k));
      out.back().insert(out.back().end(), 3, static_cast<float>(10 * k + 1));
    }
    return out;
  };
  const auto source = [&](int k) { return DemucsAudio(sources()[static_cast<size_t>(k)], 2, 44100); };

  std::vector<std::vector<float>> given = sources();
  // The addresses must be read before the vectors are moved away. Moving a vector hands over its
  // heap block, so a stem with the same address holds the original buffer and not a copy.
  const float* second = given[1].data();
  const float* third = given[2].data();
  const auto stems = cutStems(std::move(given), {"a", "b", "a"}, 2, 3, 44100);
  ASSERT_EQ(stems.size(), 2u);
  EXPECT_EQ(stems.at("a"), source(2));  // the later of the two wins
  EXPECT_EQ(stems.at("b"), source(1));  // and source 3 is dropped
  // Taken over, not copied.
  EXPECT_EQ(stems.at("a").channelMajorSamples().data(), third);
  EXPECT_EQ(stems.at("b").channelMajorSamples().data(), second);
  EXPECT_TRUE(cutStems(sources(), {}, 2, 3, 44100).empty());

  std::vector<std::vector<float>> short1 = sources();
  // Leaves source 1 with five values where two channels of three frames need six.
  short1[1].pop_back();
  struct Case {
    const char* what;
    std::vector<std::vector<float>> buffers;
    std::vector<std::string> names;
    int64_t channels, frames;
    DemucsError::Case error;
  } cases[] = {
      {"more names than sources", sources(), {"a", "b", "c", "d", "e"}, 2, 3, DemucsError::Case::unsupportedModelBackend},
      {"a named source one value short", short1, {"a", "b"}, 2, 3, DemucsError::Case::invalidAudioData},
      {"no channels", sources(), {"a"}, 0, 3, DemucsError::Case::invalidAudioData},
      {"negative frames", sources(), {"a"}, 2, -1, DemucsError::Case::invalidAudioData},
  };
  // The loop variable is a mutable reference because each case gives its buffers away.
  for (Case& c : cases) {
    try {
      cutStems(std::move(c.buffers), c.names, c.channels, c.frames, 44100);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), c.error) << c.what;
    }
  }
  // A short source past the last name is never read.
  EXPECT_EQ(cutStems(short1, {"a"}, 2, 3, 44100).at("a"), source(0));
}

// --- Queued separations --------------------------------------------------------------------

TEST(DemucsSeparator, QueuedSeparationReportsEveryProgressBeforeItsOneCompletion) {
  struct Case {
    std::string name;
    bool withCallback;
    bool interpolate;
    std::vector<std::string> stages;
  };
  // The five direct stages are two reports before the model call, two from inside it and one at
  // the end. The last case asks for interpolation with no one listening, and still has to
  // complete.
  const std::vector<Case> cases = {
      {"direct", true, false, {"Starting separation", "Separating", "net", "net", "Complete"}},
      // The second "net" report goes backwards and is not emitted.
      {"interpolated", true, true, {"Starting separation", "Separating", "net", "Complete"}},
      {"interpolated without a callback", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeparatorWorld w;
    // Runs inside the model call with the monitor the model was given. The second fraction is
    // smaller on purpose, to separate the handler that passes everything on from the one that does
    // not go backwards.
    w.model->duringCall = [](const RecordingModel::Call&, const std::optional<SeparationMonitor>& m) {
      report(m, 0.5f, "net");
      report(m, 0.25f, "net");
    };
    const std::vector<float> samples = randomSamples(2 * 50, 5);
    Delivery d;
    w.separator.separate(DemucsAudio(samples, 2, 44100), nullptr, c.interpolate,
                         c.withCallback ? d.progress() : nullptr, d.completion());
    ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
    // runUntil() returned as soon as the first completion ran. A second one, or a report posted
    // late, would still be in the queue or on its way, and the counts below would miss it.
    w.scheduler->drainFor(50ms);
    ASSERT_EQ(d.completions.size(), 1u);
    EXPECT_EQ(d.reportsAfterCompletion, 0);
    EXPECT_EQ(d.stages(), c.stages);
    if (!d.reports.empty()) {
      EXPECT_EQ(d.reports.front().fraction(), 0.0f);
      EXPECT_EQ(d.reports.back().fraction(), 1.0f);
    }
    ASSERT_TRUE(d.completions[0].succeeded());
    EXPECT_EQ(d.completions[0].result().stems().at("bass"), DemucsAudio(scaled(samples, 2.0f), 2, 44100));
  }
}

TEST(DemucsSeparator, QueuedSeparationsCompleteInSubmissionOrderOnTheMainQueue) {
  // The default scheduler: the dispatch layer's main queue, served here.
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(4, 44100, 8.0));
  // Atomic because the model runs away from the test thread. fetch_add returns the count before
  // the increment, so anything but 0 means another model call is in progress at that moment.
  std::atomic<int> callsRunning{0};
  std::atomic<bool> overlapped{false};
  model->duringCall = [&](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) {
    if (callsRunning.fetch_add(1) != 0) overlapped = true;
    // Holds the call open so that an overlap, were one possible, would have time to show.
    std::this_thread::sleep_for(20ms);
    callsRunning.fetch_sub(1);
  };
  // Two separators over one model, used in turn: even numbers go to the first, odd ones to the
  // second. The order must therefore hold across separators, not just within one.
  DemucsSeparator first("htdemucs", kWorkerParameters, model);
  DemucsSeparator second("htdemucs", kWorkerParameters, model);
  std::vector<int> order;
  std::vector<float> firstFrame;
  bool onMainQueue = true;
  for (int i = 0; i < 4; ++i) {
    const DemucsSeparator& separator = i % 2 == 0 ? first : second;
    separator.separate(
        DemucsAudio(std::vector<float>(2 * 8, static_cast<float>(i)), 2, 44100), nullptr, false,
        [&](const DemucsSeparationProgress&) { onMainQueue = onMainQueue && vora::dispatch::MainQueue::isServingThread(); },
        [&, i](const DemucsSeparationOutcome& o) {
          onMainQueue = onMainQueue && vora::dispatch::MainQueue::isServingThread();
          order.push_back(i);
          // The audio of submission i is filled with the value i, so this shows that a completion
          // carries its own input and not that of a neighbour.
          firstFrame.push_back(o.result().input().channelMajorSamples()[0]);
        });
  }
  // Serves the queue on this thread. The callbacks run inside this call, which is why order,
  // firstFrame and onMainQueue need no lock.
  ASSERT_TRUE(vora::dispatch::MainQueue::serveUntil([&] { return order.size() == 4; }, 30s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(firstFrame, (std::vector<float>{0, 1, 2, 3}));
  EXPECT_TRUE(onMainQueue);
  EXPECT_FALSE(overlapped);
}

TEST(DemucsSeparator, ASecondSeparationStartsOnlyAfterTheFirstPostedItsCompletion) {
  SeparatorWorld w;
  std::vector<int64_t> postsAtCall;
  // Read when the model is entered, so it records what had been posted up to that point, whether
  // or not the test thread had run it yet.
  w.model->duringCall = [&](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) {
    postsAtCall.push_back(w.scheduler->postCount());
  };
  Delivery a, b;
  const DemucsAudio audio(std::vector<float>(2 * 8, 0.5f), 2, 44100);
  w.separator.separate(audio, nullptr, false, a.progress(), a.completion());
  w.separator.separate(audio, nullptr, false, b.progress(), b.completion());
  ASSERT_TRUE(w.scheduler->runUntil([&] { return a.done() && b.done(); }));
  ASSERT_EQ(postsAtCall.size(), 2u);
  // Separation 1 posts three reports and its completion before separation 2's model runs; the
  // second's two reports before its call follow.
  EXPECT_EQ(a.reports.size(), 3u);
  // Three reports and a completion from the first, then two reports from the second: at least 6.
  // If the second could start before the first had posted its completion, the count might be
  // lower.
  EXPECT_GE(postsAtCall[1], 3 + 1 + 2);
}

TEST(DemucsSeparator, CancelledSeparationsCompleteWithCancelled) {
  struct Case {
    std::string name;
    bool cancelBefore;
    std::vector<std::string> stages;
  };
  // A token set beforehand stops the work before its first report. One set during the model call
  // is noticed after the call returns, so the two early reports are there but "Complete" is not.
  const std::vector<Case> cases = {
      {"token already set", true, {}},
      {"token set during the model call", false, {"Starting separation", "Separating"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeparatorWorld w;
    auto token = std::make_shared<DemucsCancelToken>();
    if (c.cancelBefore) token->cancel();
    // In the first case this hook is not reached, as the call count below confirms.
    w.model->duringCall = [&](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) { token->cancel(); };
    Delivery d;
    w.separator.separate(DemucsAudio(std::vector<float>(2 * 8, 0.5f), 2, 44100), token, false, d.progress(),
                         d.completion());
    ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
    EXPECT_EQ(errorCaseOf(d.completions[0]), DemucsError::Case::cancelled);
    EXPECT_EQ(d.stages(), c.stages);
    EXPECT_EQ(w.model->calls.size(), c.cancelBefore ? 0u : 1u);
  }
}

TEST(DemucsSeparator, AnExceptionOfTheModelCompletesWithThatErrorAndNeverEscapesTheQueue) {
  std::atomic<int> escaped{0};
  // The handler is shared by the whole process and holds a reference to the local counter, so it
  // has to be removed again before this test returns.
  vora::dispatch::setUncaughtWorkItemHandler([&](std::exception_ptr) { ++escaped; });
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::function<bool(const std::exception_ptr&)> isExpected;
  };
  // Builds a check for one exception type. The probe gives only its type; its message is not
  // compared. Because the catch is by reference, a type derived from the probe's would match as
  // well.
  const auto is = [](auto probe) {
    return [probe](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const decltype(probe)&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  };
  // The last case throws a plain int, which a handler for std::exception would miss. The
  // completion must carry the very object thrown, so its value is checked too.
  const std::vector<Case> cases = {
      {"array layer error", [] { throw mx::error("shape mismatch"); }, is(mx::error("x"))},
      {"allocation failure", [] { throw std::bad_alloc(); }, is(std::bad_alloc())},
      {"layer error", [] { throw std::logic_error("group count"); }, is(std::logic_error("x"))},
      {"not an exception", [] { throw 42; }, [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (int v) {
           return v == 42;
         } catch (...) {
           return false;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeparatorWorld w;
    // The hook refers to the loop's case, which is fine because the separation is run to its
    // completion within the same round.
    w.model->duringCall = [&](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) { c.raise(); };
    Delivery d;
    w.separator.separate(DemucsAudio(std::vector<float>(2 * 8, 0.5f), 2, 44100), nullptr, true, d.progress(),
                         d.completion());
    ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
    ASSERT_FALSE(d.completions[0].succeeded());
    EXPECT_TRUE(c.isExpected(d.completions[0].error()));
    // Asking a failed outcome for its result throws rather than returning something empty.
    EXPECT_ANY_THROW(d.completions[0].result());
  }
  // Removed before the counter is read and goes out of scope.
  vora::dispatch::setUncaughtWorkItemHandler(nullptr);
  EXPECT_EQ(escaped.load(), 0);
}

TEST(DemucsSeparator, QueuedWorkKeepsTheSeparatorsStateAliveAfterTheSeparatorIsGone) {
  auto scheduler = std::make_shared<TestScheduler>();
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(4, 44100, 8.0));
  // Holds the model call back until the separator has been destroyed. The future is shared because
  // the hook is stored in a std::function, which needs a copyable callable, and a plain
  // std::future cannot be copied.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  model->duringCall = [released](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) {
    released.wait();
  };
  Delivery d;
  {
    DemucsSeparator separator("htdemucs", kWorkerParameters, model, scheduler);
    separator.separate(DemucsAudio(std::vector<float>(2 * 8, 0.5f), 2, 44100), nullptr, false, nullptr,
                       d.completion());
  }
  // Comes after the inner scope on purpose: released earlier, the separation could finish while
  // the separator still exists and the test would show nothing. It also means that destroying a
  // separator must not wait for its queued work, or this line would not be reached.
  release.set_value();
  ASSERT_TRUE(scheduler->runUntil([&] { return d.done(); }));
  ASSERT_TRUE(d.completions[0].succeeded());
  // 16 values in two channels are 8 frames.
  EXPECT_EQ(d.completions[0].result().stems().at("vocals").frameCount(), 8);
}

// --- Files ---------------------------------------------------------------------------------

class SeparatorFiles : public ::testing::Test {
 protected:
  // A 22050 Hz mono float WAV made by the ffmpeg program from raw samples.
  void SetUp() override {
    // 300 samples in one channel at 22050 Hz, so both resampling and the copy to a second channel
    // are needed.
    samples = randomSamples(300, 6);
    vora::test::writeRawFloats(folder / "raw.f32", samples);
    // Starts as a failure, so a command that leaves the status unset does not pass for a success.
    int status = -1;
    vora::test::runCommand("ffmpeg -v error -y -f f32le -ar 22050 -ac 1 -i " +
                               vora::test::shellQuoted((folder / "raw.f32").string()) + " -c:a pcm_f32le " +
                               vora::test::shellQuoted(wav.string()),
                           &status);
    // A failed assertion here keeps the test body from running, so the tests do not go on without
    // their WAV file. The float codec keeps the samples exact, which the comparisons rely on.
    ASSERT_EQ(status, 0);
    vora::test::writeFile(unreadable, "this is no audio file");
  }

  // The prepared form of the WAV: 300 samples doubled to 600 frames, then the same row again as
  // the second channel.
  DemucsAudio expectedInput() const {
    std::vector<float> y = naiveResample(samples, 22050, 44100);
    std::vector<float> both = y;
    both.insert(both.end(), y.begin(), y.end());
    return DemucsAudio(both, 2, 44100);
  }

  // Declared before the two paths because their initialisers use it.
  vora::test::TempFolder folder;
  std::filesystem::path wav = folder / "mono22050.wav";
  std::filesystem::path unreadable = folder / "notes.wav";
  std::vector<float> samples;
};

TEST_F(SeparatorFiles, FilesAreReadThenSeparatedLikeAudio) {
  SeparatorWorld w;
  // Loading alone keeps the file's own rate and single channel. The conversion belongs to the
  // separator, as the next check shows.
  EXPECT_EQ(AudioIO::loadAudio(wav), DemucsAudio(samples, 1, 22050));
  const DemucsSeparationResult sync = w.separator.separate(wav);
  EXPECT_EQ(sync.input(), expectedInput());

  // Both ways of reporting must give the same audio and the same first and last stage; the stages
  // between are not compared here.
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "interpolated" : "direct");
    Delivery d;
    w.separator.separate(wav, nullptr, interpolate, d.progress(), d.completion());
    ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
    ASSERT_TRUE(d.completions[0].succeeded());
    EXPECT_EQ(d.completions[0].result().input(), expectedInput());
    // The stem "other" is source 2, hence a gain of 3.
    EXPECT_EQ(d.completions[0].result().stems().at("other").channelMajorSamples(),
              scaled(expectedInput().channelMajorSamples(), 3.0f));
    // Stops here if nothing was reported, since front() and back() need at least one element.
    ASSERT_FALSE(d.reports.empty());
    EXPECT_EQ(d.reports.front().stage(), "Starting separation");
    EXPECT_EQ(d.reports.back().stage(), "Complete");
  }
}

TEST_F(SeparatorFiles, AnUnreadableFileCompletesWithItsReadingErrorAndNoProgress) {
  SeparatorWorld w;
  // The direct variant throws to its caller, while the queued ones below hand the error to the
  // completion.
  EXPECT_THROW(w.separator.separate(unreadable), DemucsError);
  for (bool interpolate : {false, true}) {
    // One file exists but holds plain text, the other does not exist. Both must end in the same
    // error case.
    for (const auto& path : {unreadable, folder / "missing.wav"}) {
      SCOPED_TRACE(path.string() + (interpolate ? " interpolated" : " direct"));
      Delivery d;
      w.separator.separate(path, nullptr, interpolate, d.progress(), d.completion());
      ASSERT_TRUE(w.scheduler->runUntil([&] { return d.done(); }));
      // Gives a stray progress report time to arrive before the list is expected to be empty.
      w.scheduler->drainFor(20ms);
      EXPECT_EQ(errorCaseOf(d.completions[0]), DemucsError::Case::audioIO);
      EXPECT_TRUE(d.reports.empty());
    }
  }
  // Covers the direct attempt and the four queued ones together: reading failed before the model
  // had anything to do.
  EXPECT_TRUE(w.model->calls.empty());
}

}  // namespace
}  // namespace demucs

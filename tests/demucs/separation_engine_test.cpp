/*
 * Runs the separation engine against fake models whose output is known in advance, and checks its
 * samples, the model calls it makes, its progress reports and its errors. A test builds a mix with
 * rampMix or randomMix, settings with params, and an engine around a fake model, then compares the
 * output with a value worked out here or reads back the calls the model recorded. Low sample rates
 * and short segments keep the segment length L and the hop H down to a few frames in most tables,
 * so chunk positions can be checked by hand. Audio is planar throughout: all frames of channel 0,
 * then channel 1, and in results source by source.
 */
#include "demucs/engine/separation_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/engine/audio_dsp.h"
#include "support/fake_stem_models.h"

namespace demucs {
namespace {

using vora::test::fakeDescriptor;
using vora::test::GainModel;
using vora::test::RecordingModel;

// The fixed seed makes a failure repeatable. Expected values are worked out from the returned
// vector and never written down as numbers, because uniform_real_distribution may yield other
// values with another standard library.
std::vector<float> randomMix(int64_t channels, int64_t frames, uint32_t seed = 7) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> mix(static_cast<size_t>(channels * frames));
  for (float& v : mix) v = value(generator);
  return mix;
}

// mix(c, t) = t + 1 + 100000 c: every frame and channel recognisable, exact in float.
std::vector<float> rampMix(int64_t channels, int64_t frames) {
  std::vector<float> mix(static_cast<size_t>(channels * frames));
  for (int64_t c = 0; c < channels; ++c) {
    // Float holds whole numbers exactly up to 2^24 = 16777216, far above the largest value used
    // here, so tests can compare samples with EXPECT_EQ. Starting at 1 keeps real samples apart
    // from zero padding.
    for (int64_t t = 0; t < frames; ++t) mix[c * frames + t] = static_cast<float>(t + 1 + 100000 * c);
  }
  return mix;
}

// The return fills the aggregate by position, so the argument order must follow the field order of
// DemucsSeparationParameters. A segmentSeconds of nullopt leaves the segment length to the model
// descriptor's default.
DemucsSeparationParameters params(int64_t shifts, float overlap, bool split,
                                  std::optional<double> segmentSeconds, int64_t batchSize,
                                  std::optional<int64_t> seed = std::nullopt) {
  return {shifts, overlap, split, segmentSeconds, batchSize, seed};
}

// Collects the (fraction, stage) reports reaching the top of a monitor.
struct ReportLog {
  std::vector<std::pair<float, std::string>> entries;
  SeparationMonitor monitor(std::shared_ptr<DemucsCancelToken> token = nullptr) {
    // The handler captures this, so the log must outlive each engine and monitor made from it and
    // must not be moved or copied in the meantime.
    return SeparationMonitor(std::move(token), [this](float f, const std::string& stage) {
      entries.emplace_back(f, stage);
    });
  }
};

// Returns the caught error so that the caller can check its case and text. An exception of another
// type is not caught here and reaches gtest, which fails the test.
template <typename Body>
DemucsError expectDemucsError(Body body) {
  try {
    body();
  } catch (const DemucsError& error) {
    return error;
  }
  // ADD_FAILURE does not leave the function, so a placeholder error is returned after it. The test
  // is already marked failed, even where the caller expects the placeholder's own case.
  ADD_FAILURE() << "no DemucsError thrown";
  return DemucsError::invalidAudioData("<none>");
}

// The chunked overlap-add written straight from its definition, for a model whose source k at
// call frame t is (k + 1) * input + t * step.
std::vector<float> referenceChunked(const std::vector<float>& mix, int64_t C, int64_t F, int64_t S,
                                    int64_t L, int64_t H, float step) {
  // The window is taken from AudioDSP and not derived again, so this reference checks how the
  // weights are applied, not their shape.
  const std::vector<float> w = AudioDSP::triangularWeights(L);
  std::vector<float> out(S * C * F, 0.0f), wsum(F, 0.0f);
  // Chunks start at each multiple of H below F, even when the chunk before already reached the
  // end: F = 10, L = 4, H = 2 gives 0, 2, 4, 6 and 8. They are added in ascending order because
  // float addition is not associative, and another order could change the last bit.
  for (int64_t p = 0; p < F; p += H) {
    // Clips the last chunk to the track: with F = 9 and L = 4, the chunk at 8 has length 1. Padded
    // frames add neither signal nor weight.
    const int64_t len = std::min(F - p, L);
    for (int64_t k = 0; k < S; ++k) {
      for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < len; ++t) {
          const float pred = static_cast<float>(k + 1) * mix[c * F + p + t] + static_cast<float>(t) * step;
          const float weighted = pred * w[t];
          out[(k * C + c) * F + p + t] = weighted + out[(k * C + c) * F + p + t];
        }
      }
    }
    // One weight sum per frame serves all sources and channels, so it is built outside their
    // loops.
    for (int64_t t = 0; t < len; ++t) wsum[p + t] = wsum[p + t] + w[t];
  }
  for (int64_t t = 0; t < F; ++t) {
    // The floor of 0.000001 keeps the reciprocal finite where the weights sum to almost nothing.
    // Multiplying by a reciprocal can round differently from a direct division, so this form
    // matters for a bit-for-bit comparison.
    const float inv = 1.0f / (wsum[t] > 0.000001f ? wsum[t] : 0.000001f);
    for (int64_t row = 0; row < S * C; ++row) out[row * F + t] = out[row * F + t] * inv;
  }
  return out;
}

// One case of the engine's tables: a track of `frames` frames separated with `parameters`.
struct Row {
  const char* what;
  int64_t frames;
  DemucsSeparationParameters parameters;
};

// Overlap-add is a weighted average, and a pure gain predicts the same value for a frame in every
// chunk and every shift pass. The weights and offsets therefore cancel out, and all paths must
// return (k + 1) times the input.
TEST(SeparationEngineTest, GainModelComesBackScaledEverywhere) {
  // Rate 100 Hz, 2 channels, 4 sources; the default segment is 0.1 s = 10 frames.
  const Row rows[] = {
      {"one call, split off", 57, params(0, 0.25f, false, std::nullopt, 1)},
      {"one call, no longer than L + H", 17, params(0, 0.25f, true, std::nullopt, 1)},
      {"chunks with seams, batch 1", 57, params(0, 0.25f, true, std::nullopt, 1)},
      {"chunks, last chunk of length 1", 33, params(0, 0.25f, true, 0.1, 3)},
      {"chunks, overlap 0", 45, params(0, 0.0f, true, std::nullopt, 2)},
      {"chunks, heavy overlap", 61, params(0, 0.9f, true, 0.2, 4)},
      {"shifts over chunks", 300, params(3, 0.25f, true, std::nullopt, 2, 11)},
      {"shifts, one call", 40, params(2, 0.25f, false, std::nullopt, 1, 5)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto mix = randomMix(2, row.frames);
    SeparationEngine engine(std::make_shared<GainModel>(fakeDescriptor(4, 100, 0.1)), row.parameters,
                            std::nullopt);
    const auto out = engine.separate(mix, 2, row.frames, 100);
    ASSERT_EQ(out.size(), mix.size() * 4);
    for (int64_t k = 0; k < 4; ++k) {
      for (size_t j = 0; j < mix.size(); ++j) {
        const float expected = static_cast<float>(k + 1) * mix[j];
        // The tolerance grows with the gain, as rounding error does: 1e-5 for source 0 and 4e-5
        // for source 3.
        ASSERT_NEAR(out[k * mix.size() + j], expected, 1e-5f * (k + 1)) << "source " << k << " value " << j;
      }
    }
  }
}

TEST(SeparationEngineTest, ChunkedOverlapAddMatchesItsDefinitionBitForBit) {
  struct Row {
    const char* what;
    // H is written out beside the overlap it follows from, so the engine's rounding is tested too:
    // L = 7 with overlap 0.25 gives 5.25, cut to 5.
    int64_t frames, L, H;
    float overlap;
    int64_t batchSize;
  };
  // Rate 1 Hz, so segmentSeconds is L in frames.
  const Row rows[] = {
      {"short last chunk", 10, 4, 2, 0.5f, 1},
      {"last chunk of length 1", 9, 4, 2, 0.5f, 2},
      {"overlap 0", 13, 4, 4, 0.0f, 1},
      {"odd window, batch over N", 23, 7, 5, 0.25f, 10},
      {"long enough for the rows to be shared among threads", 200003, 60000, 45000, 0.25f, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto mix = randomMix(2, row.frames, 3);
    // The 99 second default must be overridden by segmentSeconds. If it were used, the short rows
    // would fit in one call and the frame check below would fail.
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(3, 1, 99.0));
    // Makes overlapping chunks disagree, so wrong weights show. With L = 4 and H = 2, frame 2 gets
    // 2 * 0.125 = 0.25 from the chunk at 0 and nothing extra from the chunk at 2.
    model->positionStep = 0.125f;
    SeparationEngine engine(model, params(0, row.overlap, true, static_cast<double>(row.L), row.batchSize),
                            std::nullopt);
    const auto out = engine.separate(mix, 2, row.frames, 1);
    EXPECT_EQ(out, referenceChunked(mix, 2, row.frames, 3, row.L, row.H, 0.125f));
    // The model gets full segments even for a short last chunk; the missing frames are padding.
    for (const auto& call : model->calls) EXPECT_EQ(call.frames, row.L);
  }
}

TEST(SeparationEngineTest, ChunksArePlacedAndZeroPadded) {
  // F = 10, L = 4, H = 2: chunks at 0, 2, 4, 6, 8; the last holds 2 frames and 2 zeros.
  const int64_t C = 2, F = 10, L = 4;
  const auto mix = rampMix(C, F);
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(1, 1, 4.0));
  model->keepInputs = true;
  SeparationEngine(model, params(0, 0.5f, true, std::nullopt, 1), std::nullopt).separate(mix, C, F, 1);
  // Fatal on purpose, since the loop below indexes the recorded calls.
  ASSERT_EQ(model->calls.size(), 5u);
  for (int64_t n = 0; n < 5; ++n) {
    const auto& input = model->calls[n].input;
    ASSERT_EQ(input.size(), static_cast<size_t>(C * L));
    for (int64_t c = 0; c < C; ++c) {
      for (int64_t t = 0; t < L; ++t) {
        // Chunk n starts at 2n. For n = 4, t = 1 is frame 9, the last real one, while t = 2 is
        // frame 10, past the end and expected to be zero.
        const int64_t frame = 2 * n + t;
        const float expected = frame < F ? mix[c * F + frame] : 0.0f;
        EXPECT_EQ(input[c * L + t], expected) << "chunk " << n << " channel " << c << " frame " << t;
      }
    }
  }
}

TEST(SeparationEngineTest, WorkedSizesAtTheDefaultSettings) {
  // 8 s segments at 44100 Hz with overlap 0.25: L = 352800, H = 264600.
  const auto descriptor = fakeDescriptor(4, 44100, 8.0);
  const auto workerParameters = params(0, 0.25f, true, std::nullopt, 1);
  struct Row {
    int64_t frames;
    std::vector<int64_t> callFrames;
  };
  // 617400 is exactly L + H, the longest track still handled in one call, and one frame more
  // switches to chunks. An empty track still makes one model call, with 0 frames.
  const Row rows[] = {
      {617400, {617400}},
      {617401, {352800, 352800, 352800}},
      {1000, {1000}},
      {0, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frames);
    auto model = std::make_shared<RecordingModel>(descriptor);
    model->keepInputs = row.frames == 617401;
    const auto mix = rampMix(2, row.frames);
    const auto out = SeparationEngine(model, workerParameters, std::nullopt).separate(mix, 2, row.frames, 44100);
    EXPECT_EQ(out.size(), mix.size() * 4);
    std::vector<int64_t> callFrames;
    for (const auto& call : model->calls) {
      callFrames.push_back(call.frames);
      EXPECT_EQ(call.batchSize, 1);
      EXPECT_EQ(call.channels, 2);
    }
    EXPECT_EQ(callFrames, row.callFrames);
    if (model->keepInputs) {
      // Chunks start at 0, 264600 and 529200; the last holds 88201 frames.
      const int64_t L = 352800, F = row.frames;
      for (int n = 0; n < 3; ++n) {
        const auto& input = model->calls[n].input;
        // Input is planar with stride L, whereas the mix has stride F, so channel 1 begins at
        // index L in the chunk and at F in the mix.
        EXPECT_EQ(input[0], mix[264600 * n]);
        EXPECT_EQ(input[L], mix[F + 264600 * n]);
      }
      const auto& last = model->calls[2].input;
      // 529200 + 88200 = 617400 = F - 1, so index 88200 holds the last real frame and 88201 the
      // first padded one.
      EXPECT_EQ(last[88200], mix[F - 1]);
      EXPECT_EQ(last[88201], 0.0f);
      EXPECT_EQ(last[L + 88200], mix[2 * F - 1]);
      EXPECT_EQ(last[L + 88201], 0.0f);
    }
  }
}

TEST(SeparationEngineTest, SegmentLengthsDecideBetweenOneCallAndChunks) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    int64_t frames;
    int64_t sampleRate;
    std::optional<double> segmentSeconds;
    float overlap;
    size_t calls;
  };
  // The huge segments probe the conversion to a 64-bit frame count. 9.3e18 is already above 2^63,
  // about 9.22e18; 9.0e18 fits, but adding a hop of 6.75e18 does not. Both must end as one call
  // over the whole track. At the other end, 1e-9 s is raised to one frame, so 6 frames take 6
  // calls.
  const Row rows[] = {
      // L = 4, H = 3: L + H frames is one call; one frame more is chunked, at 0, 3 and 6 (every
      // multiple of H below F, so never fewer than three chunks).
      {"exactly L + H", 7, 1, 4.0, 0.25f, 1},
      {"one frame more than L + H", 8, 1, 4.0, 0.25f, 3},
      {"infinite segment", 5000, 100, inf, 0.25f, 1},
      {"segment too large to count", 5000, 44100, 1e300, 0.25f, 1},
      {"segment just past 2^63 frames", 5000, 1, 9.3e18, 0.25f, 1},
      {"L + H past 2^63", 5000, 1, 9.0e18, 0.25f, 1},
      {"tiny segment is one frame", 6, 1, 1e-9, 0.0f, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, row.sampleRate, 1.0));
    const auto mix = randomMix(2, row.frames);
    const auto out = SeparationEngine(model, params(0, row.overlap, true, row.segmentSeconds, 1), std::nullopt)
                         .separate(mix, 2, row.frames, row.sampleRate);
    EXPECT_EQ(model->calls.size(), row.calls);
    if (row.calls == 1) {
      // A single call receives the track at its own length, without padding up to L.
      EXPECT_EQ(model->calls[0].frames, row.frames);
    }
    EXPECT_EQ(out.size(), mix.size() * 2);
  }
}

TEST(SeparationEngineTest, BatchesAndTheirMonitorShares) {
  // F = 10, L = 4, H = 2: N = 5 chunks. The model reports 0 and 1 within each call.
  struct Row {
    int64_t batchSize;
    std::vector<int64_t> batchSizes;
    // A batch owns the share of the range that its chunks make up. With batch size 2 the batches
    // hold 2, 2 and 1 of 5 chunks, so the model's 0 and 1 arrive as 0 and 0.4, then 0.4 and 0.8,
    // then 0.8 and 1. A batch size of 7 is cut to the 5 chunks there are.
    std::vector<float> reported;  // after the engine's "Separating" at 0
  };
  const Row rows[] = {
      {1, {1, 1, 1, 1, 1}, {0.0f, 0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.6f, 0.8f, 0.8f, 1.0f}},
      {2, {2, 2, 1}, {0.0f, 0.4f, 0.4f, 0.8f, 0.8f, 1.0f}},
      {5, {5}, {0.0f, 1.0f}},
      {7, {5}, {0.0f, 1.0f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.batchSize);
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
    model->duringCall = [](const RecordingModel::Call&, const std::optional<SeparationMonitor>& m) {
      report(m, 0.0f, "net");
      report(m, 1.0f, "net");
    };
    ReportLog log;
    SeparationEngine(model, params(0, 0.5f, true, std::nullopt, row.batchSize), log.monitor())
        .separate(rampMix(2, 10), 2, 10, 1);
    std::vector<int64_t> sizes;
    for (const auto& call : model->calls) {
      sizes.push_back(call.batchSize);
      EXPECT_TRUE(call.hadMonitor);
    }
    EXPECT_EQ(sizes, row.batchSizes);
    ASSERT_EQ(log.entries.size(), row.reported.size() + 1);
    EXPECT_EQ(log.entries[0], (std::pair<float, std::string>(0.0f, "Separating")));
    for (size_t i = 0; i < row.reported.size(); ++i) {
      // Shares such as 0.6 have no exact binary form, so the comparison allows a few units in the
      // last place.
      EXPECT_FLOAT_EQ(log.entries[i + 1].first, row.reported[i]) << i;
      EXPECT_EQ(log.entries[i + 1].second, "net");
    }
  }
}

TEST(SeparationEngineTest, WithoutAMonitorModelsGetNone) {
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
  SeparationEngine(model, params(0, 0.5f, true, std::nullopt, 1), std::nullopt).separate(rampMix(2, 10), 2, 10, 1);
  SeparationEngine(model, params(0, 0.5f, false, std::nullopt, 1), std::nullopt).separate(rampMix(2, 10), 2, 10, 1);
  // Both runs share one model: 5 calls from the chunked run and 1 from the run with split off.
  ASSERT_EQ(model->calls.size(), 6u);
  for (const auto& call : model->calls) EXPECT_FALSE(call.hadMonitor);
}

// Offsets drawn for a seed, read back from the rolled input the model sees: with
// mix(0, t) = t + 1 and F frames, rolled(0, 0) = mix(0, F - o), so o = F + 1 - rolled(0, 0).
std::vector<int64_t> drawnOffsets(std::optional<int64_t> seed, int64_t shifts, int64_t F) {
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(1, 44100, 8.0));
  model->keepInputs = true;
  // With split off, each shift pass is one call on the whole rolled track, so the recorded calls
  // give the offsets in the order drawn.
  SeparationEngine(model, params(shifts, 0.25f, false, std::nullopt, 1, seed), std::nullopt)
      .separate(rampMix(1, F), 1, F, 44100);
  std::vector<int64_t> offsets;
  for (const auto& call : model->calls) {
    const auto first = static_cast<int64_t>(call.input[0]);
    // For F = 30000 and offset 2665, the first sample is mix(0, 27335) = 27336, and 30001 - 27336
    // = 2665. A first sample of 1 means no roll; the formula would give F there, so it is mapped
    // to 0.
    offsets.push_back(first == 1 ? 0 : F + 1 - first);
  }
  return offsets;
}

TEST(SeparationEngineTest, ShiftOffsetsFollowTheGenerator) {
  // Pins the generator's sequence, so a given seed keeps giving the same separation. The shift
  // averaging test below repeats the first two offsets and must change along with these.
  EXPECT_EQ(drawnOffsets(1, 4, 30000), (std::vector<int64_t>{2665, 18467, 8803, 12813}));
  // Seed 0 runs from the replacement state.
  EXPECT_EQ(drawnOffsets(0, 3, 30000),
            drawnOffsets(static_cast<int64_t>(0x9E3779B97F4A7C15ull), 3, 30000));
  EXPECT_NE(drawnOffsets(0, 3, 30000), drawnOffsets(1, 3, 30000));
  // Offsets are reduced modulo F; a multiple of F causes no roll (2665 mod 2665 = 0).
  EXPECT_EQ(drawnOffsets(1, 2, 2665), (std::vector<int64_t>{0, 18467 % 2665}));
}

TEST(SeparationEngineTest, ShiftedPassesAreUnrolledAndAveraged) {
  // A position-dependent model (not shift-equivariant), so a wrong roll or unroll shows.
  const int64_t C = 2, F = 30000, S = 2;
  const auto mix = randomMix(C, F, 5);
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(S, 44100, 8.0));
  model->positionStep = 0.0001f;
  const auto out = SeparationEngine(model, params(2, 0.25f, false, std::nullopt, 1, 1), std::nullopt)
                       .separate(mix, C, F, 44100);
  std::vector<float> expected(S * C * F, 0.0f);
  // The first two offsets drawn for seed 1 at this length, as pinned in the test above.
  for (int64_t o : {2665, 18467}) {
    for (int64_t k = 0; k < S; ++k) {
      for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < F; ++t) {
          // The model saw frame (t + o) mod F holding mix(t); unrolled(k, c, t) = y(k, c, (t + o) mod F).
          const int64_t seen = (t + o) % F;
          // The gain acts on the sample and the step on its rolled position. For offset 2665,
          // frame 29000 is seen at 31665 - 30000 = 1665.
          const float y = static_cast<float>(k + 1) * mix[c * F + t] + static_cast<float>(seen) * 0.0001f;
          expected[(k * C + c) * F + t] += y;
        }
      }
    }
  }
  // Averages the two passes. Halving a float of this size is exact, which lets the test demand
  // equality.
  for (float& v : expected) v *= 0.5f;
  EXPECT_EQ(out, expected);
}

TEST(SeparationEngineTest, ShiftsZeroAndOneAreTheSamePlainPass) {
  const auto mix = randomMix(2, 57);
  std::vector<std::vector<float>> outputs;
  for (int64_t shifts : {0, 1}) {
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(4, 100, 0.1));
    // A rolled pass would give other values with this step, so equal outputs show that one shift
    // does not roll the track.
    model->positionStep = 0.01f;
    ReportLog log;
    outputs.push_back(SeparationEngine(model, params(shifts, 0.25f, true, std::nullopt, 1), log.monitor())
                          .separate(mix, 2, 57, 100));
    // This model reports nothing itself, and a single pass is not announced as a shift stage.
    EXPECT_EQ(log.entries, (std::vector<std::pair<float, std::string>>{{0.0f, "Separating"}}));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(SeparationEngineTest, ShiftPassesReportTheirStagesWithUnscaledModelReports) {
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(1, 44100, 8.0));
  model->duringCall = [](const RecordingModel::Call&, const std::optional<SeparationMonitor>& m) {
    report(m, 0.5f, "net");
  };
  ReportLog log;
  SeparationEngine(model, params(4, 0.25f, false, std::nullopt, 1, 9), log.monitor()).separate(rampMix(1, 100), 1, 100, 44100);
  // Pass i of 4 is announced at i/4, but the model's own reports pass through unscaled. The
  // fraction can therefore fall, here from 0.5 back to 0.25, and a listener has to cope with that.
  const std::vector<std::pair<float, std::string>> expected = {
      {0.0f, "Shift 1/4"}, {0.5f, "net"}, {0.25f, "Shift 2/4"}, {0.5f, "net"},
      {0.5f, "Shift 3/4"}, {0.5f, "net"}, {0.75f, "Shift 4/4"}, {0.5f, "net"},
  };
  EXPECT_EQ(log.entries, expected);
}

TEST(SeparationEngineTest, SourceBuffersHoldTheWholeResultsValuesSourceBySource) {
  // A position-dependent model over 3 sources, so a row written to the wrong source, channel or
  // frame shows; every path of the engine. Rate 100 Hz, default segment 0.1 s = 10 frames.
  const Row rows[] = {
      {"one call, split off", 57, params(0, 0.25f, false, std::nullopt, 1)},
      {"one call, no longer than L + H", 17, params(0, 0.25f, true, std::nullopt, 1)},
      {"chunks, batch 2", 57, params(0, 0.25f, true, std::nullopt, 2)},
      {"shifts over chunks", 300, params(3, 0.25f, true, std::nullopt, 2, 11)},
      {"shifts, one call", 40, params(2, 0.25f, false, std::nullopt, 1, 5)},
      {"no frames", 0, params(0, 0.25f, true, std::nullopt, 1)},
  };
  const int64_t C = 2, S = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto mix = randomMix(C, row.frames, 9);
    // Each run gets its own model and engine. The shift rows carry a fixed seed, so both runs draw
    // the same offsets and exact comparison is possible.
    const auto run = [&](bool bySource, ReportLog& log) {
      auto model = std::make_shared<RecordingModel>(fakeDescriptor(S, 100, 0.1));
      model->positionStep = 0.0625f;
      SeparationEngine engine(model, row.parameters, log.monitor());
      if (bySource) return engine.separateSources(mix, C, row.frames, 100);
      return std::vector<std::vector<float>>{engine.separate(mix, C, row.frames, 100)};
    };
    ReportLog wholeLog, sourceLog;
    const std::vector<float> whole = run(false, wholeLog).front();
    const std::vector<std::vector<float>> sources = run(true, sourceLog);
    // Holds for the row without frames too: three empty buffers, not an empty list.
    ASSERT_EQ(sources.size(), static_cast<size_t>(S));
    const auto each = static_cast<std::ptrdiff_t>(C * row.frames);
    for (int64_t k = 0; k < S; ++k) {
      // Source k is a contiguous slice of the whole result. At 57 frames each source has 114
      // values, so source 2 covers 228 to 341.
      EXPECT_EQ(sources[k], std::vector<float>(whole.begin() + k * each, whole.begin() + (k + 1) * each))
          << "source " << k;
    }
    EXPECT_EQ(sourceLog.entries, wholeLog.entries);
  }
}

TEST(SeparationEngineTest, CancellationStopsAtTheNextCheckpoint) {
  // F = 10, L = 4, H = 2: 5 chunks. The token is set during model call `cancelDuringCall`.
  struct Row {
    const char* what;
    DemucsSeparationParameters parameters;
    // Zero-based index of the model call. That call still finishes, so the calls made are one more
    // than this index.
    int cancelDuringCall;  // -1: set before the separation
    size_t callsMade;
  };
  const Row rows[] = {
      {"before any work", params(0, 0.5f, true, std::nullopt, 1), -1, 0},
      {"before any work, shifts", params(3, 0.5f, true, std::nullopt, 1, 1), -1, 0},
      {"during chunk 0, batch 1", params(0, 0.5f, true, std::nullopt, 1), 0, 1},
      {"during chunk 3, batch 1", params(0, 0.5f, true, std::nullopt, 1), 3, 4},
      {"during the last chunk's call", params(0, 0.5f, true, std::nullopt, 1), 4, 5},
      {"during the second batch of 2, post-loop checkpoint", params(0, 0.5f, true, std::nullopt, 2), 1, 2},
      {"during the first shift pass", params(3, 0.5f, false, std::nullopt, 1, 1), 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto token = std::make_shared<DemucsCancelToken>();
    if (row.cancelDuringCall < 0) token->cancel();
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
    model->duringCall = [&](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) {
      // Relies on the model recording a call before it runs duringCall: the size is 1 within the
      // first call, giving index 0. The value -1 can never match.
      if (static_cast<int>(model->calls.size()) - 1 == row.cancelDuringCall) token->cancel();
    };
    ReportLog log;
    const SeparationEngine engine(model, row.parameters, log.monitor(token));
    const auto mix = rampMix(2, 10);
    const auto error = expectDemucsError([&] { (void)engine.separate(mix, 2, 10, 1); });
    // Also required when the token is set during the last chunk's call: a finished set of chunks
    // does not turn a cancelled separation into a result.
    EXPECT_EQ(error.errorCase(), DemucsError::Case::cancelled);
    EXPECT_EQ(model->calls.size(), row.callsMade);
    if (row.cancelDuringCall < 0) {
      // The token is checked before the first report, so a separation cancelled in advance shows
      // no progress at all.
      EXPECT_TRUE(log.entries.empty());
    }
  }
}

TEST(SeparationEngineTest, ModelResultsOfTheWrongLengthAreErrors) {
  struct Row {
    const char* what;
    bool split;
    int64_t shifts;
    // Added to the length the model should return. One call over 10 frames owes 2 sources * 2
    // channels * 10 = 40 values, so -1 gives 39; a chunk of 4 frames owes 16.
    int64_t lengthError;
  };
  const Row rows[] = {
      {"one call, one value short", false, 0, -1},
      {"one call, one value over", false, 0, 1},
      {"chunk, one value short", true, 0, -1},
      {"chunk, many values over", true, 0, 1000},
      {"shift pass, one value short", false, 2, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
    model->resultLengthError = row.lengthError;
    const SeparationEngine engine(model, params(row.shifts, 0.5f, row.split, std::nullopt, 1, 1), std::nullopt);
    const auto mix = rampMix(2, 10);
    const auto error = expectDemucsError([&] { (void)engine.separate(mix, 2, 10, 1); });
    EXPECT_EQ(error.errorCase(), DemucsError::Case::invalidAudioData);
    // The case alone would not tell this error from a rejected mix, which is also
    // invalidAudioData.
    EXPECT_NE(error.text().find("model returned"), std::string::npos) << error.text();
  }
}

TEST(SeparationEngineTest, MixNotMatchingItsCountsIsRejected) {
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
  const SeparationEngine engine(model, params(0, 0.5f, true, std::nullopt, 1), std::nullopt);
  // In turn: one sample short of 2 * 10, no channels, a negative frame count, and 3 * 7 = 21
  // against 20 samples.
  const struct {
    size_t samples;
    int64_t channels, frames;
  } rows[] = {{19, 2, 10}, {20, 0, 10}, {20, 2, -10}, {20, 3, 7}};
  for (const auto& row : rows) {
    const std::vector<float> mix(row.samples, 0.5f);
    const auto error = expectDemucsError([&] { (void)engine.separate(mix, row.channels, row.frames, 1); });
    EXPECT_EQ(error.errorCase(), DemucsError::Case::invalidAudioData);
  }
  // The counts are checked before the model is called.
  EXPECT_TRUE(model->calls.empty());
}

TEST(SeparationEngineTest, ModelErrorsPropagateUnchanged) {
  auto model = std::make_shared<RecordingModel>(fakeDescriptor(2, 1, 4.0));
  model->duringCall = [](const RecordingModel::Call&, const std::optional<SeparationMonitor>&) {
    throw DemucsError::unsupportedModelBackend("boom");
  };
  const SeparationEngine engine(model, params(0, 0.5f, true, std::nullopt, 1), std::nullopt);
  const auto mix = rampMix(2, 10);
  const auto error = expectDemucsError([&] { (void)engine.separate(mix, 2, 10, 1); });
  // Comparing the printed form checks case and message together, so wrapping or rewording the
  // model's error would fail here.
  EXPECT_EQ(error.printedForm(), "unsupportedModelBackend(\"boom\")");
  // The first failure ends the separation: no retry, and none of the other four chunks is tried.
  EXPECT_EQ(model->calls.size(), 1u);
}

}  // namespace
}  // namespace demucs

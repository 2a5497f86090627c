/*
 * Cuts a track into overlapping segments, runs the model on them in batches and blends the outputs
 * by weighted overlap-add, optionally averaging passes over rotated copies of the track. Both
 * public entry points go through run() and differ only in the number of result buffers. run()
 * validates the mix, then calls separateNoShift() once, or once per shift pass. Output rows are
 * numbered k * C + c throughout, so the accumulation code is the same for one buffer or one per
 * source.
 */
#include "demucs/engine/separation_engine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "demucs/api/demucs_error.h"
#include "demucs/engine/audio_dsp.h"
#include "platform/large_blocks.h"
#include "platform/parallel_rows.h"
#include "platform/vdsp/vdsp.h"

namespace demucs {
namespace {

constexpr uint64_t kZeroSeedState = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kShiftMultiplier = 0x2545F4914F6CDD1Dull;
const float kWeightSumFloor = std::bit_cast<float>(uint32_t{0x358637BDu});  // 0.000001
// 2^63 as a double and as a float: the first values that no longer fit a signed 64-bit count.
constexpr double kInt64LimitD = 9223372036854775808.0;
constexpr float kInt64LimitF = 9223372036854775808.0f;

// Zero factors are allowed, so an empty track gives size 0; a negative factor or a product beyond
// 64 bits throws before anything is allocated from it.
int64_t checkedProduct(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(product, f, &product)) {
      throw DemucsError::invalidAudioData("buffer size out of range");
    }
  }
  return product;
}

// Must run before a model result is indexed: the callers walk it with raw pointers computed from
// the expected shape.
void checkResultLength(const std::vector<float>& result, int64_t expected) {
  if (static_cast<int64_t>(result.size()) != expected) {
    throw DemucsError::invalidAudioData("model returned " + std::to_string(result.size()) +
                                        " values, expected " + std::to_string(expected));
  }
}

// xorshift64* offsets of the random shifts.
class ShiftGenerator {
 public:
  // An xorshift state of zero stays zero forever, so seed 0 is replaced by a fixed non-zero state.
  explicit ShiftGenerator(int64_t seed)
      : x_(seed == 0 ? kZeroSeedState : static_cast<uint64_t>(seed)) {}

  // Returns a value from 0 to maxShift - 1. The state advances once per draw, so the same seed
  // gives the same sequence of offsets.
  int64_t next(int64_t maxShift) {
    if (maxShift <= 1) return 0;
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    const uint64_t r = x_ * kShiftMultiplier;
    return static_cast<int64_t>(r % static_cast<uint64_t>(maxShift));
  }

 private:
  uint64_t x_;
};

// S x C rows of F frames, zeroed, in `count` buffers: one of every row, or one per source.
struct SourceRows {
  // `perBuffer` is the number of rows in one buffer. With S = 4, C = 2 and four buffers it is 2,
  // so row 5 is row 1 of buffer 2; with a single buffer it is 8 and row 5 stays in buffer 0.
  SourceRows(int64_t count, int64_t S, int64_t C, int64_t F_) : perBuffer(count == 1 ? S * C : C), F(F_) {
    const auto n = static_cast<size_t>(count == 1 ? checkedProduct({S, C, F_}) : checkedProduct({C, F_}));
    buffers.reserve(static_cast<size_t>(count));
    // The stems' pages are mapped in (as huge pages where the system allows) before the zeros are
    // written: faulting in the hundreds of megabytes of a long track's stems page by page took
    // longer than a tenth of the whole separation.
    for (int64_t i = 0; i < count; ++i) buffers.push_back(vora::zeroedLargeFloats(n));
  }
  // Row k * C + c.
  float* row(int64_t r) { return buffers[static_cast<size_t>(r / perBuffer)].data() + (r % perBuffer) * F; }

  int64_t perBuffer, F;
  std::vector<std::vector<float>> buffers;
};

// Copies row[t] to dst[(t + o) mod F] for one row of F frames, 0 < o < F.
void rotateRowInto(const float* row, float* dst, size_t F, size_t o) {
  // With F = 5 and o = 2, the row a b c d e becomes d e a b c: the first three values move up by
  // two and the last two wrap to the front.
  std::memcpy(dst + o, row, (F - o) * sizeof(float));
  std::memcpy(dst, row + (F - o), o * sizeof(float));
}

}  // namespace

// `sourceCount` is read through this->model because the parameter has already been moved from.
// This depends on `model` being declared before `sourceCount` in the class.
SeparationEngine::SeparationEngine(std::shared_ptr<StemSeparationModel> model,
                                   DemucsSeparationParameters parameters,
                                   std::optional<SeparationMonitor> monitor)
    : model(std::move(model)), parameters(parameters), monitor(std::move(monitor)),
      sourceCount(static_cast<int64_t>(this->model->descriptor().sourceNames().size())) {}

std::vector<float> SeparationEngine::separate(const std::vector<float>& mix, int64_t channels,
                                              int64_t frames, int64_t sampleRate) const {
  return std::move(run(mix, channels, frames, sampleRate, 1).front());
}

std::vector<std::vector<float>> SeparationEngine::separateSources(const std::vector<float>& mix,
                                                                  int64_t channels, int64_t frames,
                                                                  int64_t sampleRate) const {
  return run(mix, channels, frames, sampleRate, sourceCount);
}

std::vector<std::vector<float>> SeparationEngine::run(const std::vector<float>& mix, int64_t channels,
                                                      int64_t frames, int64_t sampleRate,
                                                      int64_t buffers) const {
  checkpoint(monitor);
  if (channels < 1 || frames < 0 ||
      static_cast<int64_t>(mix.size()) != checkedProduct({channels, frames})) {
    throw DemucsError::invalidAudioData("mix must hold channels * frames values");
  }
  const int64_t shifts = parameters.shifts;
  if (shifts <= 1) {
    report(monitor, 0.0f, "Separating");
    return separateNoShift(mix, channels, frames, sampleRate, buffers);
  }

  const int64_t C = channels, F = frames, S = sourceCount;
  // At 44100 Hz the offsets run from 0 to 22049; a rate of 1 or less leaves every pass unshifted.
  const int64_t maxShift = sampleRate > 1 ? sampleRate / 2 : 1;
  // Without a given seed the offsets depend on the current second, so results can differ between
  // runs; a fixed seed makes the offsets repeatable.
  const int64_t seed =
      parameters.seed ? *parameters.seed
                      : std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ShiftGenerator generator(seed);
  SourceRows out(buffers, S, C, F);
  std::vector<float> rolled;

  for (int64_t i = 0; i < shifts; ++i) {
    checkpoint(monitor);
    report(monitor, static_cast<float>(i) / static_cast<float>(shifts),
           "Shift " + std::to_string(i + 1) + "/" + std::to_string(shifts));
    const int64_t offset = generator.next(maxShift);
    // A track shorter than the drawn offset wraps around, and an empty one avoids the modulo by
    // zero.
    const int64_t o = F > 0 ? offset % F : 0;

    std::vector<float> y;
    if (o != 0) {
      rolled.resize(mix.size());
      for (int64_t c = 0; c < C; ++c) {
        rotateRowInto(mix.data() + c * F, rolled.data() + c * F, static_cast<size_t>(F),
                      static_cast<size_t>(o));
      }
      // A pass always asks for a single buffer, whatever the caller wants, because it is added row
      // by row into `out` below.
      y = std::move(separateNoShift(rolled, C, F, sampleRate, 1).front());
    } else {
      y = std::move(separateNoShift(mix, C, F, sampleRate, 1).front());
    }

    // Unrolled value (k, c, t) = y(k, c, (t + o) mod F): y's frame t goes to (t + u) mod F.
    const int64_t u = o != 0 ? ((F - offset) % F + F) % F : 0;
    for (int64_t row = 0; row < S * C; ++row) {
      const float* src = y.data() + row * F;
      float* dst = out.row(row);
      if (u == 0) {
        vora::vdsp::vadd(dst, src, dst, static_cast<size_t>(F));
      } else {
        // Undoes the rotation while adding, without a temporary: the first F - u frames land at u,
        // the remaining u wrap to the start.
        const size_t split = static_cast<size_t>(F - u);
        vora::vdsp::vadd(dst + u, src, dst + u, split);
        vora::vdsp::vadd(dst, src + split, dst, static_cast<size_t>(u));
      }
    }
  }

  const float scale = 1.0f / static_cast<float>(shifts);
  for (std::vector<float>& buffer : out.buffers) {
    for (float& v : buffer) v *= scale;
  }
  // The explicit move matters: `buffers` is a member of a local, which a plain return would copy.
  return std::move(out.buffers);
}

std::vector<float> SeparationEngine::predictWholeTrack(const std::vector<float>& mix,
                                                       int64_t channels, int64_t frames) const {
  std::vector<float> result = model->predict(mix, 1, channels, frames, monitor);
  checkResultLength(result, checkedProduct({sourceCount, channels, frames}));
  return result;
}

std::vector<std::vector<float>> SeparationEngine::separateNoShift(const std::vector<float>& mix,
                                                                  int64_t channels, int64_t frames,
                                                                  int64_t sampleRate,
                                                                  int64_t buffers) const {
  // C channels, F frames, S sources, L segment length, H stride, N segment count.
  const int64_t C = channels, F = frames, S = sourceCount;
  // One model call over the whole track, its result cut into one buffer per source when asked.
  const auto wholeTrack = [&] {
    std::vector<float> all = predictWholeTrack(mix, channels, frames);
    std::vector<std::vector<float>> out;
    if (buffers == 1) {
      out.push_back(std::move(all));
      return out;
    }
    // The sources lie one after another in the model's result, each C * F values long, so source k
    // is one contiguous slice.
    const auto each = static_cast<std::ptrdiff_t>(C * F);
    for (int64_t k = 0; k < S; ++k) out.emplace_back(all.begin() + k * each, all.begin() + (k + 1) * each);
    return out;
  };
  if (!parameters.split) return wholeTrack();

  const double seconds =
      parameters.segmentSeconds.value_or(model->descriptor().defaultSegmentSeconds());
  // The negated comparison below also catches NaN, which must not reach the integer conversion;
  // lengths under one frame become 1.
  const double segmentFrames = seconds * static_cast<double>(sampleRate);
  // Not finite or too large to count: one call over the whole track.
  if (!(segmentFrames < kInt64LimitD)) return wholeTrack();
  const int64_t L = segmentFrames >= 1.0 ? static_cast<int64_t>(segmentFrames) : 1;
  // An overlap of 0.25 with L = 1000 gives a stride of 750. The stride is kept at 1 or more, since
  // 0 would divide by zero in the segment count and never advance.
  const float strideFrames = (1.0f - parameters.overlap) * static_cast<float>(L);
  if (!(strideFrames < kInt64LimitF)) return wholeTrack();
  const int64_t H = strideFrames >= 1.0f ? static_cast<int64_t>(strideFrames) : 1;
  // The first test keeps L + H from overflowing in the second. With L = 1000 and H = 750, tracks
  // of up to 1750 frames take the single call.
  if (L > std::numeric_limits<int64_t>::max() - H || L + H >= F) return wholeTrack();

  // F is at least 1 here. With F = 3000 and H = 750 this gives 2999 / 750 + 1 = 4 segments,
  // starting at 0, 750, 1500 and 2250; the last holds only 750 frames.
  const int64_t N = (F - 1) / H + 1;
  const int64_t batchLimit = std::max<int64_t>(parameters.batchSize, 1);
  const std::vector<float> w = AudioDSP::triangularWeights(L);
  const size_t chunkSize = static_cast<size_t>(checkedProduct({C, L}));
  // These rows and `wsum` must start at zero, because every batch adds to them.
  SourceRows out(buffers, S, C, F);
  std::vector<float> wsum = vora::zeroedLargeFloats(static_cast<size_t>(F));

  std::vector<float> batch;
  // Capped by the segment count, so a large batch size on a short track does not reserve room that
  // is never filled.
  batch.reserve(chunkSize * static_cast<size_t>(std::min(batchLimit, N)));
  std::vector<int64_t> offsets, lengths;
  int64_t first = 0;

  // Runs the model on the gathered segments, adds its output into the result and empties the
  // batch. It relies on `first`, `offsets` and `lengths` describing exactly the chunks now in
  // `batch`.
  const auto flush = [&] {
    const auto m = static_cast<int64_t>(offsets.size());
    std::optional<SeparationMonitor> callMonitor;
    if (monitor) {
      // A batch of 2 segments starting at segment 4 of 8 reports within 0.5 to 0.75.
      callMonitor = monitor->scoped(static_cast<float>(first) / static_cast<float>(N),
                                    static_cast<float>(first + m) / static_cast<float>(N));
    }
    const std::vector<float> pred = model->predict(batch, m, C, L, callMonitor);
    checkResultLength(pred, checkedProduct({m, S, C, L}));
    // Rows 0 .. S*C-1 are the sources' channels, row S*C the weight sum; each row is its own
    // task, so the rows add up in segment order whatever the thread count.
    vora::parallelRows(S * C + 1, (S * C + 1) * m * L, [&](int64_t begin, int64_t end) {
      for (int64_t row = begin; row < end; ++row) {
        for (int64_t j = 0; j < m; ++j) {
          const int64_t p = offsets[j];
          const auto len = static_cast<size_t>(lengths[j]);
          if (row == S * C) {
            // The same weights are summed per frame as are applied to the audio, so the final
            // division cancels them exactly where segments overlap.
            vora::vdsp::vadd(wsum.data() + p, w.data(), wsum.data() + p, len);
          } else {
            // The output is ordered by segment, then row, then frame. For S = 4 and C = 2, row 3
            // of segment 1 starts at (8 + 3) * L.
            const float* segment = pred.data() + (j * S * C + row) * L;
            float* target = out.row(row) + p;
            // Adds segment * weight to the target. Only `len` frames are used, so output for the
            // zero padding is dropped and the write stays inside the row.
            vora::vdsp::vma(segment, w.data(), target, target, len);
          }
        }
      }
    });
    batch.clear();
    offsets.clear();
    lengths.clear();
  };

  for (int64_t n = 0; n < N; ++n) {
    checkpoint(monitor);
    const int64_t p = n * H;
    const int64_t len = std::min(F - p, L);
    // Remembers the batch's first segment, from which flush() derives its progress share.
    if (offsets.empty()) first = n;
    const size_t base = batch.size();
    batch.resize(base + chunkSize, 0.0f);  // a short last chunk stays zero-padded
    for (int64_t c = 0; c < C; ++c) {
      std::memcpy(batch.data() + base + static_cast<size_t>(c * L), mix.data() + c * F + p,
                  static_cast<size_t>(len) * sizeof(float));
    }
    offsets.push_back(p);
    lengths.push_back(len);
    if (static_cast<int64_t>(offsets.size()) >= batchLimit) flush();
  }
  checkpoint(monitor);
  // The loop flushes full batches only; this handles the remainder.
  if (!offsets.empty()) flush();

  // Turned into reciprocals once, so each row needs only a multiplication: weights 0.5 and 0.3 sum
  // to 0.8 and scale the frame by 1.25. The floor bounds the factor for very small sums. This must
  // follow the last flush, as `wsum` no longer holds sums afterwards.
  for (float& v : wsum) v = 1.0f / (v > kWeightSumFloor ? v : kWeightSumFloor);
  vora::parallelRows(S * C, S * C * F, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      float* target = out.row(row);
      vora::vdsp::vmul(target, wsum.data(), target, static_cast<size_t>(F));
    }
  });
  return std::move(out.buffers);
}

}  // namespace demucs

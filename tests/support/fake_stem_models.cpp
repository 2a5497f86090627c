/*
 * Stands in for separation models with arithmetic whose result a test can work out by hand. Both
 * predict methods read the source count from their descriptor and hand the batch to gainResult,
 * which scales the input once per source. RecordingModel also logs the call and runs its hook
 * before computing, then applies its length error last.
 */
#include "support/fake_stem_models.h"

namespace vora::test {

demucs::DemucsModelDescriptor fakeDescriptor(int sourceCount, int64_t sampleRate,
                                             double defaultSegmentSeconds) {
  std::vector<std::string> names;
  for (int k = 0; k < sourceCount; ++k) {
    std::string name = "s";
    name += std::to_string(k);
    names.push_back(std::move(name));
  }
  return demucs::DemucsModelDescriptor("fake", names, sampleRate, 2, defaultSegmentSeconds);
}

namespace {

// Item b, source k, channel c, frame t = (k + 1) * input(b, c, t) + t * step.
std::vector<float> gainResult(const std::vector<float>& in, int64_t B, int64_t S, int64_t C,
                              int64_t T, float step) {
  std::vector<float> out(static_cast<size_t>(B * S * C * T));
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t k = 0; k < S; ++k) {
      const float gain = static_cast<float>(k + 1);
      for (int64_t c = 0; c < C; ++c) {
        // Input is laid out [b, c, t] and output [b, k, c, t]. With S=4, C=2, T=10, item 1, source
        // 0, channel 1 reads from 30 and writes from 90.
        const float* src = in.data() + (b * C + c) * T;
        float* dst = out.data() + ((b * S + k) * C + c) * T;
        if (step == 0.0f) {
          for (int64_t t = 0; t < T; ++t) dst[t] = gain * src[t];
        } else {
          for (int64_t t = 0; t < T; ++t) dst[t] = gain * src[t] + static_cast<float>(t) * step;
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<float> GainModel::predict(const std::vector<float>& batchData, int64_t batchSize,
                                      int64_t channels, int64_t frames,
                                      const std::optional<demucs::SeparationMonitor>&) {
  const auto S = static_cast<int64_t>(descriptor_.sourceNames().size());
  return gainResult(batchData, batchSize, S, channels, frames, 0.0f);
}

std::vector<float> RecordingModel::predict(const std::vector<float>& batchData, int64_t batchSize,
                                           int64_t channels, int64_t frames,
                                           const std::optional<demucs::SeparationMonitor>& monitor) {
  Call call{batchSize, channels, frames, monitor.has_value(), {}};
  if (keepInputs) call.input = batchData;
  calls.push_back(call);
  // The call is already recorded here, so it stays in the list even if the hook throws.
  if (duringCall) duringCall(calls.back(), monitor);
  const auto S = static_cast<int64_t>(descriptor_.sourceNames().size());
  std::vector<float> out = gainResult(batchData, batchSize, S, channels, frames, positionStep);
  // An error of -3 drops the last three values and +3 appends three zeros; a negative error must
  // not exceed the result's length.
  out.resize(static_cast<size_t>(static_cast<int64_t>(out.size()) + resultLengthError), 0.0f);
  return out;
}

}  // namespace vora::test

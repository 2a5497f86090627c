// Fake models behind the engine's model interface, for engine tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/stem_separation_model.h"

namespace vora::test {

// A descriptor with `sourceCount` sources named s0, s1, ..., at `sampleRate`.
demucs::DemucsModelDescriptor fakeDescriptor(int sourceCount, int64_t sampleRate,
                                             double defaultSegmentSeconds);

// Source k of every item is (k + 1) x the item's input; costs one multiply per value.
class GainModel : public demucs::StemSeparationModel {
 public:
  explicit GainModel(demucs::DemucsModelDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  demucs::DemucsModelDescriptor descriptor() const override { return descriptor_; }
  std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                             int64_t channels, int64_t frames,
                             const std::optional<demucs::SeparationMonitor>& monitor) override;

 private:
  demucs::DemucsModelDescriptor descriptor_;
};

// Records every call and answers like GainModel, optionally with a position term (value t * step
// added at frame t of the call, so that misplaced or mis-weighted segments show), a length error
// and a hook that runs inside the call (to report through the monitor or cancel).
class RecordingModel : public demucs::StemSeparationModel {
 public:
  struct Call {
    int64_t batchSize;
    int64_t channels;
    int64_t frames;
    bool hadMonitor;
    std::vector<float> input;  // kept only when keepInputs is set
  };

  explicit RecordingModel(demucs::DemucsModelDescriptor descriptor)
      : descriptor_(std::move(descriptor)) {}
  demucs::DemucsModelDescriptor descriptor() const override { return descriptor_; }
  std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                             int64_t channels, int64_t frames,
                             const std::optional<demucs::SeparationMonitor>& monitor) override;

  bool keepInputs = false;
  float positionStep = 0.0f;
  int64_t resultLengthError = 0;  // values added to (or removed from) every result
  std::function<void(const Call&, const std::optional<demucs::SeparationMonitor>&)> duringCall;
  std::vector<Call> calls;

 private:
  demucs::DemucsModelDescriptor descriptor_;
};

}  // namespace vora::test

// SeparationEngine: separates a whole track with one model.
//
// The track arrives remixed and resampled to the model's channel count and rate, as one
// channel-major buffer (C channels x F frames, sample (c, t) at c * F + t). The result holds every
// source, channel and frame: S x C x F floats, value (k, c, t) at (k * C + c) * F + t, with S the
// number of source names in the model's descriptor.
//
// How: with shifts >= 2 the track is circularly delayed by a pseudo-random offset of up to half a
// second per pass, separated, the delay undone, and the passes averaged. Each pass runs the
// model over the whole track in one call when splitting is off or the track is no longer than
// one segment plus one stride; otherwise over segments of L frames every H frames, gathered in
// batches, each output weighted with a triangular window, summed in place and divided by the
// summed weights. A segment length that is not finite or too large to count in frames also
// takes the whole-track call.
//
// Progress and cancellation go through the optional monitor: the engine reports its stages,
// hands each model call a monitor scoped to that call's share, and checks the cancel token at
// entry, at every shift pass, at every segment and once after the last segment.
//
// An engine value is made for one separation and keeps no state between calls; separate() runs
// synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "demucs/api/separation_parameters.h"
#include "demucs/engine/separation_monitor.h"
#include "demucs/engine/stem_separation_model.h"

namespace demucs {

class SeparationEngine {
 public:
  // `model` must not be null; it is shared, not copied. `parameters` are used as given (the
  // separator validates them first).
  SeparationEngine(std::shared_ptr<StemSeparationModel> model,
                   DemucsSeparationParameters parameters,
                   std::optional<SeparationMonitor> monitor);

  // Throws DemucsError::cancelled at a checkpoint with a set token, any error of the model
  // unchanged, and DemucsError::invalidAudioData when the mix does not hold channels x frames
  // values (channels >= 1, frames >= 0) or a model result does not hold the expected count.
  std::vector<float> separate(const std::vector<float>& mix, int64_t channels, int64_t frames,
                              int64_t sampleRate) const;

  // The same separation with the same values, one buffer per source: S buffers of C x F floats,
  // value (c, t) of source k at c * F + t of buffer k. The split separation accumulates into
  // these buffers directly, so a caller that keeps the sources apart copies no whole result.
  std::vector<std::vector<float>> separateSources(const std::vector<float>& mix, int64_t channels,
                                                  int64_t frames, int64_t sampleRate) const;

 private:
  // The result in `buffers` buffers: 1 (every source) or sourceCount (one per source).
  std::vector<std::vector<float>> run(const std::vector<float>& mix, int64_t channels,
                                      int64_t frames, int64_t sampleRate, int64_t buffers) const;
  std::vector<std::vector<float>> separateNoShift(const std::vector<float>& mix, int64_t channels,
                                                  int64_t frames, int64_t sampleRate,
                                                  int64_t buffers) const;
  std::vector<float> predictWholeTrack(const std::vector<float>& mix, int64_t channels,
                                       int64_t frames) const;

  std::shared_ptr<StemSeparationModel> model;
  DemucsSeparationParameters parameters;
  std::optional<SeparationMonitor> monitor;
  int64_t sourceCount;
};

}  // namespace demucs

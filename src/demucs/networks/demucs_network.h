// DemucsNetwork: what model loading needs of every network family (HTDemucs, HDemucs, Demucs):
// a module tree whose dotted keys are the tensor names of the family's weights file, the facts
// of its configuration that make a model descriptor, and the forward pass.
//
// A network never reads a file: the factory builds it from a configuration with fresh
// parameters, then assigns the weight table with full verification (nn::Module::update).
//
// Threading: forward() runs on the separation queue, one pass at a time; a network may keep
// caches that a pass fills (the cross transformer's embedding), so passes must not overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demucs/engine/separation_monitor.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class DemucsNetwork : public nn::Module {
 public:
  // The configuration's "sources" (S = their count), "samplerate", "audio_channels" and
  // "segment" (seconds, in single precision as the runtime configuration holds it).
  virtual const std::vector<std::string>& sources() const = 0;
  virtual int64_t sampleRate() const = 0;
  virtual int64_t audioChannels() const = 0;
  virtual float segment() const = 0;

  // mix [B, C, T] float32 (C = audioChannels()) -> [B, S, C, T]. Builds the result only; the
  // caller evaluates it. Reports its stages through the monitor and checks it for cancellation
  // after each report (DemucsError::cancelled); no other error for inputs within the family's
  // preconditions.
  virtual mx::array forward(const mx::array& mix, const std::optional<SeparationMonitor>& monitor) = 0;
};

}  // namespace demucs

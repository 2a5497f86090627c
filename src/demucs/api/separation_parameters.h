// DemucsSeparationParameters: the knobs of one separation, a plain mutable value.
//
// Build it with designated initialisers; segmentSeconds and seed default to absent, the other
// fields must be given:
//   DemucsSeparationParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1}
// Nothing is checked when a value is built or changed; validated() checks it, and the separator
// runs validated() again before every separation.
#pragma once

#include <cstdint>
#include <optional>

namespace demucs {

struct DemucsSeparationParameters {
  // Randomly time-shifted passes whose results are averaged; 0 and 1 both mean one plain pass.
  int64_t shifts;
  // Fraction of a segment that neighbouring segments share, in [0, 1).
  float overlap;
  // Process long audio in overlapping segments (true) or in one pass (false).
  bool split;
  // Segment length in seconds; absent means the model's default segment length.
  std::optional<double> segmentSeconds = std::nullopt;
  // Segments handed to the model in one call.
  int64_t batchSize;
  // Seed of the random shifts; absent means a seed taken from the wall clock.
  std::optional<int64_t> seed = std::nullopt;

  // Returns this value unchanged, or throws DemucsError::invalidParameter for the first failing
  // check, in order: "shifts must be >= 0", "overlap must be in [0, 1)" (NaN fails),
  // "segmentSeconds must be > 0 when provided" (NaN fails, +infinity passes),
  // "batchSize must be > 0".
  DemucsSeparationParameters validated() const;

  friend bool operator==(const DemucsSeparationParameters&,
                         const DemucsSeparationParameters&) = default;
};

}  // namespace demucs

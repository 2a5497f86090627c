// The runner's compute-unit words: the command line's second argument, its units and the label
// of the start-up line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/coreml/ml_compute_units.h"

namespace vora::runner {

struct ComputeUnitWord {
  coreml::MLComputeUnits units;
  std::string_view label;
};

// The word used when the command line has none.
inline constexpr std::string_view kDefaultComputeUnitWord = "gpu";

// The entry of an exactly matching word ("cpu", "all", "gpu"), or none.
std::optional<ComputeUnitWord> computeUnitWord(std::string_view word);

}  // namespace vora::runner

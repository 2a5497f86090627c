/*
 * Maps a command-line word to compute units and a label by case-sensitive comparison; another word
 * gives nullopt, which runRunner reports as a failure.
 */
#include "runner/compute_unit_word.h"

namespace vora::runner {

std::optional<ComputeUnitWord> computeUnitWord(std::string_view word) {
  using coreml::MLComputeUnits;
  if (word == "cpu") return ComputeUnitWord{MLComputeUnits::cpuOnly, "CPU"};
  if (word == "all") return ComputeUnitWord{MLComputeUnits::all, "tất cả (có ANE)"};
  if (word == "gpu") return ComputeUnitWord{MLComputeUnits::cpuAndGPU, "CPU+GPU"};
  return std::nullopt;
}

}  // namespace vora::runner

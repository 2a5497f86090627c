// The compute units a model is loaded with. The raw values are part of the platform's interface.
// On this machine every unit set runs on the CPU; the units only select which failure rules of a
// package apply (see ml_model.h).
#pragma once

namespace coreml {

enum class MLComputeUnits : int {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

}  // namespace coreml

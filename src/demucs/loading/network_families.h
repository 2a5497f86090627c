// The table of network families that model loading can build: one row per family, from model
// class names to "read the runtime configuration, build the graph" and to the wrapper that puts
// a verified graph behind the model interface. Adding a family is adding one row
// (network_families.cpp).
//
// The table is immutable; any thread may read it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/stem_separation_model.h"
#include "demucs/loading/model_loader.h"
#include "demucs/networks/demucs_network.h"

namespace demucs {

struct NetworkFamily {
  // Family word for messages and tools ("htdemucs", "hdemucs", "demucs").
  std::string family;
  // Model class names of the family, compared exactly and case-sensitively.
  std::vector<std::string> classNames;
  // Reads the family's runtime configuration from a model configuration (the parameter-object
  // rule applies inside) and builds its graph with fresh parameters. Throws
  // DemucsError::unsupportedModelBackend for a configuration outside the family's limits.
  // Empty while the family is not built.
  std::function<std::shared_ptr<DemucsNetwork>(const ModelConfig& config)> buildGraph;
  // Wraps a built, verified graph behind StemSeparationModel (and GPUPredictable).
  std::function<std::shared_ptr<StemSeparationModel>(DemucsModelDescriptor descriptor,
                                                     std::shared_ptr<DemucsNetwork> graph)>
      wrap;
};

// Every row, in a fixed order: HTDemucs, HDemucs, Demucs.
const std::vector<NetworkFamily>& networkFamilies();

// The row whose classNames hold className, or null.
const NetworkFamily* networkFamilyForClass(const std::string& className);

}  // namespace demucs

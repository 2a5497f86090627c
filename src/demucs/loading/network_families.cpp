#include "demucs/loading/network_families.h"

#include <algorithm>

#include "demucs/api/demucs_error.h"
#include "demucs/networks/demucs_config.h"
#include "demucs/networks/demucs_time.h"
#include "demucs/networks/hdemucs.h"
#include "demucs/networks/htdemucs.h"

namespace demucs {

const std::vector<NetworkFamily>& networkFamilies() {
  static const std::vector<NetworkFamily> table = {
      {"htdemucs", {"HTDemucsMLX", "HTDemucs"},
       [](const ModelConfig& config) -> std::shared_ptr<DemucsNetwork> {
         return std::make_shared<HTDemucsGraph>(HTDemucsRuntimeConfig::fromJSON(config));
       },
       [](DemucsModelDescriptor descriptor, std::shared_ptr<DemucsNetwork> graph) -> std::shared_ptr<StemSeparationModel> {
         auto ht = std::dynamic_pointer_cast<HTDemucsGraph>(graph);
         if (!ht) throw DemucsError::unsupportedModelBackend("htdemucs wrapper given another network");
         return std::make_shared<HTDemucsModelWrapper>(std::move(descriptor), std::move(ht));
       }},
      {"hdemucs", {"HDemucsMLX", "HDemucs"},
       [](const ModelConfig& config) -> std::shared_ptr<DemucsNetwork> {
         return std::make_shared<HDemucsGraph>(HDemucsRuntimeConfig::fromJSON(config));
       },
       [](DemucsModelDescriptor descriptor, std::shared_ptr<DemucsNetwork> graph) -> std::shared_ptr<StemSeparationModel> {
         auto h = std::dynamic_pointer_cast<HDemucsGraph>(graph);
         if (!h) throw DemucsError::unsupportedModelBackend("hdemucs wrapper given another network");
         return std::make_shared<HDemucsModelWrapper>(std::move(descriptor), std::move(h));
       }},
      {"demucs", {"DemucsMLX", "Demucs"},
       [](const ModelConfig& config) -> std::shared_ptr<DemucsNetwork> {
         return std::make_shared<DemucsGraph>(DemucsRuntimeConfig::fromJSON(config));  // checks the limits
       },
       [](DemucsModelDescriptor descriptor, std::shared_ptr<DemucsNetwork> graph) -> std::shared_ptr<StemSeparationModel> {
         auto demucsGraph = std::dynamic_pointer_cast<DemucsGraph>(std::move(graph));
         if (!demucsGraph) throw DemucsError::unsupportedModelBackend("Not a Demucs graph");
         return std::make_shared<DemucsModelWrapper>(std::move(descriptor), std::move(demucsGraph));
       }},
  };
  return table;
}

const NetworkFamily* networkFamilyForClass(const std::string& className) {
  for (const auto& row : networkFamilies()) {
    if (std::find(row.classNames.begin(), row.classNames.end(), className) != row.classNames.end()) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace demucs

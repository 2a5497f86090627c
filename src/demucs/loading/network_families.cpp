/*
 * Maps a model class name to the code that builds and wraps its network. Each table row carries
 * two closures bound to one Graph type: the first parses a configuration and constructs the graph,
 * the second casts a DemucsNetwork back to that Graph and puts it behind NetworkModelWrapper. A
 * graph must therefore go to wrap of the same row whose buildGraph made it.
 */
#include "demucs/loading/network_families.h"

#include <algorithm>

#include "demucs/api/demucs_error.h"
#include "demucs/loading/network_wrapper.h"
#include "demucs/networks/demucs_config.h"
#include "demucs/networks/demucs_time.h"
#include "demucs/networks/hdemucs.h"
#include "demucs/networks/htdemucs.h"

namespace demucs {
namespace {

// One row: the family's runtime configuration (which checks its limits when the graph is built)
// and the wrapper of its graph.
template <class Graph, class Config>
NetworkFamily familyRow(const std::string& family, std::vector<std::string> classNames) {
  return NetworkFamily{
      family, std::move(classNames),
      [](const ModelConfig& config) -> std::shared_ptr<DemucsNetwork> {
        return std::make_shared<Graph>(Config::fromJSON(config));
      },
      [family](DemucsModelDescriptor descriptor,
               std::shared_ptr<DemucsNetwork> graph) -> std::shared_ptr<StemSeparationModel> {
        auto typed = std::dynamic_pointer_cast<Graph>(std::move(graph));
        // The cast gives null for a null graph as well as for a graph of another row, so both end
        // here and no wrapper ever holds a null graph.
        if (!typed) {
          throw DemucsError::unsupportedModelBackend("The " + family + " wrapper was given another network");
        }
        return std::make_shared<NetworkModelWrapper<Graph>>(std::move(descriptor), std::move(typed));
      }};
}

}  // namespace

const std::vector<NetworkFamily>& networkFamilies() {
  // Built on the first call, which C++ makes thread-safe, and const afterwards, so the row
  // pointers that networkFamilyForClass returns stay valid between calls.
  static const std::vector<NetworkFamily> table = {
      familyRow<HTDemucsGraph, HTDemucsRuntimeConfig>("htdemucs", {"HTDemucsMLX", "HTDemucs"}),
      familyRow<HDemucsGraph, HDemucsRuntimeConfig>("hdemucs", {"HDemucsMLX", "HDemucs"}),
      familyRow<DemucsGraph, DemucsRuntimeConfig>("demucs", {"DemucsMLX", "Demucs"}),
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

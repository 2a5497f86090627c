// The separator's constructor that builds its model through the model factory. Kept apart so
// that programs which only give the separator a model of their own do not link the factory.
#include "demucs/api/demucs_separator.h"
#include "demucs/api/model_registry.h"
#include "demucs/loading/demucs_model_factory.h"

namespace demucs {
namespace {

// Registry, then parameters, then the factory: the first failing step decides the error.
std::shared_ptr<StemSeparationModel> buildModel(const std::string& modelName,
                                                const DemucsSeparationParameters& parameters,
                                                const std::optional<std::filesystem::path>& modelDirectory) {
  const DemucsModelDescriptor entry = DemucsModelRegistry::descriptor(modelName);
  (void)parameters.validated();
  return DemucsModelFactory::makeModel(entry, modelDirectory);
}

}  // namespace

DemucsSeparator::DemucsSeparator(std::string modelName, DemucsSeparationParameters parameters,
                                 const std::optional<std::filesystem::path>& modelDirectory)
    : DemucsSeparator(modelName, parameters, buildModel(modelName, parameters, modelDirectory)) {}

}  // namespace demucs

// DemucsModelFactory: builds the engine's models from their folders. Stateless; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/stem_separation_model.h"
#include "demucs/loading/model_loader.h"

namespace demucs {

class DemucsModelFactory {
 public:
  DemucsModelFactory() = delete;

  // The network family of a configuration, from key presence in its parameter object only:
  // "nfft" or "nFFT" with "t_layers" -> "HTDemucsMLX"; "nfft" or "nFFT" alone -> "HDemucsMLX";
  // otherwise "DemucsMLX".
  static std::string detectModelClass(const ModelConfig& config);

  // A ready model for a registry descriptor: finds the model folder (the preferred one first,
  // else the search and the hub download of ModelLoader), reads "<name>_config.json", builds a
  // bag of models or a single network, assigns "<name>.safetensors" with full verification,
  // quantises when asked to and evaluates the weights. Blocks the calling thread for the whole
  // build, download included. Throws DemucsError (search, configuration, model class, limits),
  // the configuration parser's errors, the array layer's load errors and nn::UpdateError
  // unchanged.
  static std::shared_ptr<StemSeparationModel> makeModel(
      const DemucsModelDescriptor& descriptor,
      const std::optional<std::filesystem::path>& modelDirectory);
};

}  // namespace demucs

// DemucsModelFactory: builds the engine's models from their folders. Stateless; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/stem_separation_model.h"
#include "demucs/loading/model_loader.h"
#include "demucs/loading/network_families.h"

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
  //
  // Class names: the top-level "model_class" when it is a string ("BagOfModelsMLX" and
  // "BagOfModels" build a bag), else the top-level "sub_model_class" when it is a string, else
  // detectModelClass. A name outside HTDemucs(MLX), HDemucs(MLX), Demucs(MLX) throws
  // DemucsError::unsupportedModelBackend("Unknown model class '<name>'. Supported: ..."); a known
  // family that this build lacks throws unsupportedModelBackend as well. A network with fewer
  // sources than `descriptor` lists, and a bag member whose source count differs from the bag's,
  // are refused with unsupportedModelBackend.
  //
  // Quantisation: DEMUCS_QUANTIZE_BITS 4 or 8 (a decimal integer with optional sign; anything
  // else leaves the model in full precision) replaces every Linear layer by its affine-quantised
  // form with group size DEMUCS_QUANTIZE_GROUP_SIZE (64 when unset or not a decimal integer that
  // fits 64 bits). A group size the layers cannot take throws nn::Error.
  static std::shared_ptr<StemSeparationModel> makeModel(
      const DemucsModelDescriptor& descriptor,
      const std::optional<std::filesystem::path>& modelDirectory);

  // The same with another family table in place of networkFamilies() (the rows' class names are
  // the names accepted; the unknown-class text stays the same).
  static std::shared_ptr<StemSeparationModel> makeModel(
      const DemucsModelDescriptor& descriptor,
      const std::optional<std::filesystem::path>& modelDirectory,
      const std::vector<NetworkFamily>& families);
};

}  // namespace demucs

// DemucsModelFactory: builds the engine's models from their folders. Stateless; any thread.
#pragma once

#include <string>

#include "demucs/loading/model_loader.h"

namespace demucs {

class DemucsModelFactory {
 public:
  DemucsModelFactory() = delete;

  // The network family of a configuration, from key presence in its parameter object only:
  // "nfft" or "nFFT" with "t_layers" -> "HTDemucsMLX"; "nfft" or "nFFT" alone -> "HDemucsMLX";
  // otherwise "DemucsMLX".
  static std::string detectModelClass(const ModelConfig& config);
};

}  // namespace demucs

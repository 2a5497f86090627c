// DemucsModelRegistry: the built-in list of model names the engine accepts, with what it knows
// about each before any file is read.
//
// The table is built once on first use (thread-safe) and never changes; any thread may read it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "demucs/api/model_descriptor.h"

namespace demucs {

class DemucsModelRegistry {
 public:
  DemucsModelRegistry() = delete;

  // Model name -> descriptor; the key always equals the descriptor's name.
  static const std::map<std::string, DemucsModelDescriptor>& models();

  // A copy of the entry for `name` (exact, case-sensitive match). Throws
  // DemucsError::unknownModel carrying `name` as given.
  static DemucsModelDescriptor descriptor(const std::string& name);

  // The model names in ascending text order.
  static std::vector<std::string> allModelNames();
};

// The model names in ascending text order; the same list as DemucsModelRegistry::allModelNames().
std::vector<std::string> listAvailableDemucsModels();

}  // namespace demucs

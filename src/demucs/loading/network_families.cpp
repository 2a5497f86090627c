#include "demucs/loading/network_families.h"

#include <algorithm>

namespace demucs {

const std::vector<NetworkFamily>& networkFamilies() {
  static const std::vector<NetworkFamily> table = {
      {"htdemucs", {"HTDemucsMLX", "HTDemucs"}, nullptr, nullptr},
      {"hdemucs", {"HDemucsMLX", "HDemucs"}, nullptr, nullptr},
      {"demucs", {"DemucsMLX", "Demucs"}, nullptr, nullptr},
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

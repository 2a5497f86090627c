// MissingWeight: a network asked for a weight its table lacks. Fatal for the worker: the mode
// loops end the process with its text alone ("thiếu trọng số " + name), no lead-in.
#pragma once

#include <stdexcept>
#include <string>

namespace vora {

class MissingWeight : public std::runtime_error {
 public:
  explicit MissingWeight(const std::string& name)
      : std::runtime_error("thiếu trọng số " + name), name(name) {}

  std::string name;
};

}  // namespace vora

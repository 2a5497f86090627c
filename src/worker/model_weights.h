// Weight lookup shared by the worker's models.
#pragma once

#include <stdexcept>
#include <string>

#include "mx/io.h"

namespace vora {

// A tensor the network asks for is not in the model's weight table. Its text is the worker's
// failure text: "thiếu trọng số " followed by the name.
class MissingWeight : public std::runtime_error {
 public:
  explicit MissingWeight(const std::string& name) : std::runtime_error("thiếu trọng số " + name) {}
};

// The array stored under exactly `name`; throws MissingWeight when there is none.
const mx::array& lookupWeight(const mx::ArrayMap& w, const std::string& name);

}  // namespace vora

// Weight lookup shared by the worker's models.
#pragma once

#include <string>

#include "mx/io.h"
#include "worker/missing_weight.h"

namespace vora {

// The array stored under exactly `name`; throws MissingWeight when there is none.
const mx::array& lookupWeight(const mx::ArrayMap& w, const std::string& name);

}  // namespace vora

/*
 * Looks up a weight and returns a reference into the caller's map.
 */
#include "worker/model_weights.h"

namespace vora {

const mx::array& lookupWeight(const mx::ArrayMap& w, const std::string& name) {
  auto it = w.find(name);
  if (it == w.end()) throw MissingWeight(name);
  return it->second;
}

}  // namespace vora

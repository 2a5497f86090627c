/*
 * Holds the key in a function-local static without a lock, so setting must precede readers.
 */
#include "worker/model_key.h"

namespace vora {

namespace {
std::optional<ModelKey>& slot() {
  static std::optional<ModelKey> key;
  return key;
}
}  // namespace

const std::optional<ModelKey>& modelKey() { return slot(); }

void setModelKey(const std::optional<ModelKey>& key) { slot() = key; }

}  // namespace vora

// A pass-through layer with no tensors; stands where a norm is switched off.
#pragma once

#include <memory>

#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class DemucsIdentity : public nn::Module, public DemucsUnaryLayer {
 public:
  // Returns x itself.
  mx::array callAsFunction(const mx::array& x) override { return x; }
  std::string typeName() const override { return "DemucsIdentity"; }
};

// Whether `layer` is a DemucsIdentity (false for none).
inline bool isIdentity(const std::shared_ptr<nn::Module>& layer) {
  return dynamic_cast<const DemucsIdentity*>(layer.get()) != nullptr;
}

}  // namespace demucs

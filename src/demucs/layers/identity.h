// A pass-through layer with no tensors; stands where a norm is switched off.
#pragma once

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

}  // namespace demucs

// Affine group quantisation of Linear layers.
//
// Scheme: every row of the weight [out, in] is cut into groups of `groupSize` consecutive
// input columns. A group with minimum lo and maximum hi gets scale s = (hi − lo) / (2^bits − 1)
// and offset lo; each weight w is stored as the code q = round((w − lo) / s) clamped to
// [0, 2^bits − 1] (q = 0 when s = 0) and read back as q·s + lo, so it lies within s/2 of the
// original. 8-bit codes take one byte each; 4-bit codes are packed two to a byte along the
// row (low nibble first).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mx/array.h"
#include "nn/linear.h"
#include "nn/module.h"

namespace nn {

class QuantizedLinear : public Linear {
 public:
  // Quantises `source` (weight and bias as they are now). Throws nn::Error naming the value
  // when bits is not 4 or 8, or when groupSize is below 1 or does not divide the input width.
  QuantizedLinear(const Linear& source, int groupSize, int bits);

  std::string typeName() const override { return "QuantizedLinear"; }
  int inputDims() const override { return inputWidth; }

  // The weight as the layer computes with it, [out, in] float32.
  mx::array dequantizedWeight() const;

  // `weight` (key "weight") holds the uint8 codes: [out, in] at 8 bits, [out, ⌈in/2⌉] at 4.
  mx::array scales;  // key "scales" [out, in / groupSize] float32
  mx::array biases;  // key "biases" [out, in / groupSize] float32 (the group minima)
  int groupSize;
  int bits;
  int inputWidth;

 protected:
  // Products compute as Linear does, with the dequantised weight: decoded on the first product
  // and kept (as long as the codes, scales and offsets stay the same arrays), so that a quantised
  // layer costs what a float one does. Safe to call from several threads.
  mx::array productWeight() const override;

 private:
  struct Storage {
    mx::array codes, scales, biases;
  };
  static Storage quantizeWeight(const mx::array& weight, int groupSize, int bits);
  QuantizedLinear(const Linear& source, Storage&& storage, int groupSize, int bits);

  // The decoded weight and the arrays it was decoded from.
  struct Decoded {
    mx::array weight, codes, scales, biases;
  };
  mutable std::mutex decodedLock_;
  mutable std::optional<Decoded> decoded_;
};

// Checks a quantisation setting against a layer of the given input width (the errors of the
// QuantizedLinear constructor).
void checkQuantization(int inputWidth, int groupSize, int bits);

// Accepts a module for quantisation; the default accepts plain Linear layers.
using QuantizeFilter = std::function<bool(const std::string& path, const Module& module)>;
bool isPlainLinear(const std::string& path, const Module& module);

// Replaces, in place under the same key, every module of the tree that `filter` accepts (only
// Linear layers can be accepted) by its QuantizedLinear form. Every accepted layer is checked
// before any is replaced, so a refused setting leaves the tree unchanged.
void quantize(Module& root, int groupSize, int bits, const QuantizeFilter& filter = isPlainLinear);

}  // namespace nn

/*
 * Replaces the float weight of Linear layers by 4-bit or 8-bit codes with one scale and one bias
 * per group of columns. quantize() walks a module tree twice, first to check and then to swap in
 * QuantizedLinear objects, whose constructor encodes the source weight through quantizeWeight. The
 * forward pass stays that of Linear: it asks productWeight(), which decodes the codes back to
 * floats and keeps the result. That cache is shared between calls and guarded by a mutex.
 */
#include "nn/quantized_linear.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "mx/ops.h"
#include "mx/transforms.h"

namespace nn {

void checkQuantization(int inputWidth, int groupSize, int bits) {
  if (bits != 4 && bits != 8) {
    throw Error("quantization bits " + std::to_string(bits) + " not supported (use 4 or 8)");
  }
  // The groupSize test runs first to keep the remainder from dividing by zero.
  if (groupSize < 1 || inputWidth % groupSize != 0) {
    throw Error("quantization group size " + std::to_string(groupSize) + " does not divide the input width " +
                std::to_string(inputWidth));
  }
}

// Each row is cut into groups, and each group maps its own minimum to code 0 and its maximum to
// the highest code. With 4 bits, a group from -1 to 2 has scale 3 / 15 = 0.2, so the value 0 gets
// code 5 and decodes as 5 · 0.2 - 1 = 0.
QuantizedLinear::Storage QuantizedLinear::quantizeWeight(const mx::array& weight, int groupSize, int bits) {
  const int64_t out = weight.shape(0), in = weight.shape(1);
  checkQuantization(static_cast<int>(in), groupSize, bits);
  const std::vector<float> w = weight.to_float_vector();
  const int64_t groups = in / groupSize;
  const float levels = static_cast<float>((1 << bits) - 1);
  // Two 4-bit codes share a byte, rounded up per row so that each row starts on a whole byte: 5
  // columns take 3 bytes.
  const int64_t rowBytes = bits == 8 ? in : (in + 1) / 2;
  std::vector<uint8_t> codes(static_cast<size_t>(out * rowBytes), 0);
  std::vector<float> scales(static_cast<size_t>(out * groups)), biases(static_cast<size_t>(out * groups));
  for (int64_t r = 0; r < out; ++r) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* v = w.data() + r * in + g * groupSize;
      const auto [lo, hi] = std::minmax_element(v, v + groupSize);
      const float s = (*hi - *lo) / levels;
      scales[static_cast<size_t>(r * groups + g)] = s;
      biases[static_cast<size_t>(r * groups + g)] = *lo;
      for (int64_t k = 0; k < groupSize; ++k) {
        // A group of equal values has scale 0; skipping the division gives code 0, which decodes
        // to the group's bias, the value itself.
        const float q = s > 0.0f ? std::clamp(std::nearbyint((v[k] - *lo) / s), 0.0f, levels) : 0.0f;
        const auto code = static_cast<uint8_t>(q);
        const int64_t col = g * groupSize + k;
        if (bits == 8) {
          codes[static_cast<size_t>(r * rowBytes + col)] = code;
        } else {
          // Even columns fill the low nibble and odd ones the high nibble: column 5 goes to the
          // upper half of byte 2. The OR relies on codes starting as zeros.
          codes[static_cast<size_t>(r * rowBytes + col / 2)] |= static_cast<uint8_t>(code << ((col % 2) * 4));
        }
      }
    }
  }
  return Storage{mx::array(codes.data(), {out, rowBytes}, mx::uint8),
                 mx::array(scales.data(), {out, groups}, mx::float32),
                 mx::array(biases.data(), {out, groups}, mx::float32)};
}

namespace {
// A QuantizedLinear is also a Linear, but its weight member holds codes, which must not be encoded
// again as if they were values.
const mx::array& plainWeight(const Linear& source) {
  if (dynamic_cast<const QuantizedLinear*>(&source)) throw Error("layer is already quantized");
  return source.weight;
}
}  // namespace

QuantizedLinear::QuantizedLinear(const Linear& source, int groupSize_, int bits_)
    : QuantizedLinear(source, quantizeWeight(plainWeight(source), groupSize_, bits_), groupSize_, bits_) {}

// Delegation target: registers the codes as "weight" and the bias through Linear.
QuantizedLinear::QuantizedLinear(const Linear& source, Storage&& q, int groupSize_, int bits_)
    : Linear(std::move(q.codes), source.bias),
      scales(std::move(q.scales)),
      biases(std::move(q.biases)),
      groupSize(groupSize_),
      bits(bits_),
      inputWidth(static_cast<int>(source.weight.shape(1))) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
}

mx::array QuantizedLinear::dequantizedWeight() const {
  const int64_t out = weight.shape(0);
  mx::array q = mx::astype(weight, mx::float32);
  if (bits == 4) {
    // Two codes per byte, low nibble first; an odd width leaves a padding nibble at the end.
    const mx::array high = mx::floor(mx::divide(q, mx::array(16.0f)));
    // The nibbles are split by float arithmetic: byte 90 gives high = floor(90 / 16) = 5 and low =
    // 90 - 80 = 10.
    const mx::array low = mx::subtract(q, mx::multiply(high, mx::array(16.0f)));
    q = mx::reshape(mx::stack({low, high}, 2), {out, -1});
    // The code array's second axis counts bytes, so the true width comes from inputWidth: 3 bytes
    // unfold to 6 codes, of which 5 are kept for 5 columns.
    q = mx::slice_axis(q, 1, 0, inputWidth);
  }
  const int64_t groups = scales.shape(1);
  q = mx::reshape(q, {out, groups, groupSize});
  q = mx::add(mx::multiply(q, mx::expand_dims(scales, 2)), mx::expand_dims(biases, 2));
  return mx::reshape(q, {out, int64_t{inputWidth}});
}

// Decodes on the first call and again once weight, scales or biases is another array than at the
// last decoding. The lock is held throughout, so concurrent forward passes wait for one decoding
// instead of each doing their own.
mx::array QuantizedLinear::productWeight() const {
  std::lock_guard<std::mutex> lock(decodedLock_);
  // Compares the arrays' impl() and not their elements, which keeps the check cheap on each
  // forward pass.
  auto same = [](const mx::array& a, const mx::array& b) { return a.impl() == b.impl(); };
  if (!decoded_ || !same(decoded_->codes, weight) || !same(decoded_->scales, scales) ||
      !same(decoded_->biases, biases)) {
    mx::array w = mx::contiguous(dequantizedWeight());
    mx::eval(w);
    decoded_ = Decoded{std::move(w), weight, scales, biases};
  }
  return decoded_->weight;
}

bool isPlainLinear(const std::string&, const Module& module) {
  return dynamic_cast<const Linear*>(&module) != nullptr && dynamic_cast<const QuantizedLinear*>(&module) == nullptr;
}

// The filter is asked about a layer in both passes, so it must give the same answer each time; the
// second pass relies on the first for a non-null replace and a Linear type.
void quantize(Module& root, int groupSize, int bits, const QuantizeFilter& filter) {
  // First pass: check every accepted layer so that a refusal changes nothing.
  root.visit([&](const std::string& path, Module& m, const Module::Replace* replace) {
    if (!filter(path, m)) return;
    if (!replace) throw Error("the root module cannot be replaced by its quantized form");
    const auto* linear = dynamic_cast<const Linear*>(&m);
    if (!linear) throw Error("module at '" + path + "' (" + m.typeName() + ") cannot be quantized");
    checkQuantization(linear->inputDims(), groupSize, bits);
  });
  root.visit([&](const std::string& path, Module& m, const Module::Replace* replace) {
    if (!filter(path, m)) return;
    (*replace)(std::make_shared<QuantizedLinear>(dynamic_cast<const Linear&>(m), groupSize, bits));
  });
}

}  // namespace nn

/*
 * Builds small float layers, quantizes them, and compares the outcome with values worked out in
 * plain loops or by the float functions. The first three tests construct a quantized layer
 * directly and look at its decoded weight, its products, and its response to swapped codes and
 * scales. The last two run nn::quantize over a module tree and check which members were replaced
 * and how the parameters are named. The layers take 12 inputs, and the group sizes that succeed
 * here divide 12.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "mx/mx.h"
#include "nn/activations.h"
#include "nn/conv.h"
#include "nn/linear.h"
#include "nn/quantized_linear.h"
#include "support/naive_layers.h"

namespace {

// The largest absolute difference between two arrays of one shape.
double maxDiff(const mx::array& a, const mx::array& b) { return mx::max(mx::abs(mx::subtract(a, b))).item<float>(); }

// Holds a linear with bias, a convolution that must keep its plain parameters, and a bias-free
// linear in a list. The tests cast proj and layers[0] themselves after quantizing, so registration
// has to let a replacement reach these fields and not only the tree.
struct Net : nn::Module {
  Net() : proj(std::make_shared<nn::Linear>(12, 3)), conv(std::make_shared<nn::Conv1d>(12, 3, 1)) {
    layers.push_back(std::make_shared<nn::Linear>(12, 5, false));
    registerModule("proj", proj);
    registerModule("conv", conv);
    registerModuleList("layers", layers);
  }
  std::shared_ptr<nn::Linear> proj;
  std::shared_ptr<nn::Conv1d> conv;
  std::vector<std::shared_ptr<nn::Module>> layers;
};

TEST(Quantization, DequantizedWeightsLieWithinHalfAStepOfTheOriginals) {
  for (int bits : {4, 8}) {
    for (int groupSize : {4, 6, 12}) {
      nn::Linear linear(12, 5);
      naive::Values w = naive::randomValues(60, 80 + bits + groupSize, -3.0f, 2.0f);
      // Row 1 starts at index 12. With groups of 4 or 6 its first group is constant, so lo equals
      // hi, the step is 0 and only the 1e-6 slack remains; with one group of 12 the constant run
      // is just part of the group.
      for (int i = 0; i < 6; ++i) w[static_cast<size_t>(12 + i)] = 0.25f;  // a constant group (zero step)
      linear.update({{"weight", mx::array(w, {5, 12})}, {"bias", mx::zeros({5})}});
      const nn::QuantizedLinear q(linear, groupSize, bits);
      const auto deq = q.dequantizedWeight().to_float_vector();
      // 4 bits give 15 steps between the lowest and highest code, 8 bits give 255. A group
      // reaching from -3 to 2 has a step of 1/3 at 4 bits, so an error of up to 1/6 passes.
      const float levels = float((1 << bits) - 1);
      for (int r = 0; r < 5; ++r)
        for (int g = 0; g < 12 / groupSize; ++g) {
          const float* v = w.data() + r * 12 + g * groupSize;
          const float lo = *std::min_element(v, v + groupSize), hi = *std::max_element(v, v + groupSize);
          const float step = (hi - lo) / levels;
          for (int k = 0; k < groupSize; ++k) {
            const size_t i = size_t(r * 12 + g * groupSize + k);
            EXPECT_LE(std::abs(deq[i] - w[i]), step / 2 + 1e-6f) << bits << " bits, group " << groupSize;
            // The extremes are exact (codes 0 and the top level), up to rounding.
            if (w[i] == lo) {
              EXPECT_FLOAT_EQ(deq[i], lo);
            }
          }
        }
      // 4-bit codes take half a byte each.
      EXPECT_EQ(q.weight.shape(), (mx::Shape{5, bits == 8 ? 12 : 6}));
      EXPECT_EQ(q.weight.dtype(), mx::uint8);
      EXPECT_EQ(q.scales.shape(), (mx::Shape{5, 12 / groupSize}));
    }
  }
}

TEST(Quantization, QuantizedLayerComputesWithTheDequantizedWeight) {
  nn::Linear linear(12, 5);
  const naive::Values w = naive::randomValues(60, 90), b = naive::randomValues(5, 91);
  linear.update({{"weight", mx::array(w, {5, 12})}, {"bias", mx::array(b, {5})}});
  const nn::QuantizedLinear q(linear, 4, 4);
  const mx::array x = mx::array(naive::randomValues(24, 92), {2, 12});
  const auto y = q(x).to_float_vector();
  const auto deq = q.dequantizedWeight().to_float_vector();
  const auto xv = x.to_float_vector();
  for (int n = 0; n < 2; ++n)
    for (int o = 0; o < 5; ++o) {
      // Built from the decoded weight and not from w, so the quantization error does not enter and
      // the tolerance covers rounding alone.
      double acc = b[size_t(o)];
      for (int i = 0; i < 12; ++i) acc += double(deq[size_t(o * 12 + i)]) * xv[size_t(n * 12 + i)];
      EXPECT_NEAR(y[size_t(n * 5 + o)], acc, 1e-5);
    }
  // The fused forms compute with the same dequantised weight.
  const mx::array residual = mx::array(naive::randomValues(10, 93), {2, 5});
  const mx::array fused = q.fused(x, mx::fast::Activation::gelu, std::nullopt, residual);
  EXPECT_LT(maxDiff(fused, mx::add(residual, nn::gelu(q(x)))), 1e-6);
}

TEST(Quantization, ProductsFollowTheCodesAfterAnUpdate) {
  // The layer keeps its decoded weight between products; new codes, scales or offsets must
  // replace it (all three are public members).
  nn::Linear a(12, 5), b(12, 5);
  a.update({{"weight", mx::array(naive::randomValues(60, 94), {5, 12})}, {"bias", mx::zeros({5})}});
  b.update({{"weight", mx::array(naive::randomValues(60, 95), {5, 12})}, {"bias", mx::zeros({5})}});
  nn::QuantizedLinear q(a, 4, 8);
  const nn::QuantizedLinear other(b, 4, 8);
  const mx::array x = mx::array(naive::randomValues(24, 96), {2, 12});
  const mx::array before = q(x);
  EXPECT_LT(maxDiff(q(x), before), 1e-7);
  q.weight = other.weight;
  // New codes with the old scales and biases form a weight that belongs to neither layer. The
  // layer's bias is zero, so a bare matmul is the whole product.
  const mx::array halfway = mx::matmul(x, mx::transpose(q.dequantizedWeight()));
  EXPECT_LT(maxDiff(q(x), halfway), 1e-5);
  EXPECT_GT(maxDiff(q(x), before), 1e-2);
  q.scales = other.scales;
  q.biases = other.biases;
  EXPECT_LT(maxDiff(q(x), other(x)), 1e-6);
}

TEST(Quantization, ReplacesAcceptedLinearsInPlaceUnderTheSameKey) {
  Net net;
  nn::quantize(net, 4, 8);
  EXPECT_NE(std::dynamic_pointer_cast<nn::QuantizedLinear>(net.proj), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<nn::QuantizedLinear>(net.layers[0]), nullptr);
  std::vector<std::string> names;
  for (const auto& [name, value] : net.parameters()) names.push_back(name);
  // biases holds the offsets of the groups and is separate from the layer's bias, which is why
  // proj lists both while the bias-free layers.0 lists only biases.
  EXPECT_EQ(names, (std::vector<std::string>{"proj.weight", "proj.bias", "proj.scales", "proj.biases", "conv.weight",
                                             "conv.bias", "layers.0.weight", "layers.0.scales", "layers.0.biases"}));
  // A filter that refuses everything leaves the tree alone; quantizing twice changes nothing.
  Net other;
  nn::quantize(other, 4, 8, [](const std::string&, const nn::Module&) { return false; });
  EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(other.proj), nullptr);
  nn::quantize(net, 4, 8);
  EXPECT_EQ(net.parameters().size(), names.size());
}

TEST(Quantization, RefusesUnsupportedSettingsNamingTheValueAndChangesNothing) {
  struct Case {
    int groupSize, bits;
    std::string named;
  };
  // Each row pairs one bad value with a good one, so the error can only be about the bad one: 5
  // does not divide 12, and 6 and 2 bits come with the valid group size 4.
  for (const auto& c : std::vector<Case>{{5, 8, "group size 5"}, {0, 4, "group size 0"}, {4, 6, "bits 6"}, {4, 2, "bits 2"}}) {
    Net net;
    try {
      nn::quantize(net, c.groupSize, c.bits);
      ADD_FAILURE() << c.named << " accepted";
    } catch (const nn::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    // Both must still be float layers: settings checked only after the first replacement would
    // leave the net half converted.
    EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(net.proj), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(net.layers[0]), nullptr);
  }
}

}  // namespace

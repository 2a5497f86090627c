// A small stand-in network family for the model factory's tests: a 1x1 convolution from the C
// audio channels to W features, then two Linear layers (W -> W, W -> S·C), per frame:
//   y[b, k, c, t] = dec(mix(conv(x[b, :, t])))[k·C + c]
// Its configuration (parameter-object rule as for the real families): "sources", "audio_channels"
// (2), "samplerate" (44100), "segment" (8), "width" W (64).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demucs/loading/model_loader.h"
#include "demucs/loading/network_families.h"
#include "demucs/loading/network_wrapper.h"
#include "demucs/networks/demucs_network.h"
#include "mx/ops.h"
#include "nn/conv.h"
#include "nn/linear.h"
#include "support/demucs_folder.h"

namespace demucs::test {

class FakeNetwork final : public DemucsNetwork {
 public:
  FakeNetwork(std::string tag, const ModelConfig& config)
      : tag(std::move(tag)), received(config) {
    const ModelConfig& p = ModelLoader::parameterObject(config);
    sources_ = ModelLoader::sources(p);
    audioChannels_ = ModelLoader::intValue(p, "audio_channels", 2);
    sampleRate_ = ModelLoader::intValue(p, "samplerate", 44100);
    segment_ = static_cast<float>(ModelLoader::doubleValue(p, "segment", 8.0));
    width = static_cast<int>(ModelLoader::intValue(p, "width", 64));
    const int C = static_cast<int>(audioChannels_), S = static_cast<int>(sources_.size());
    conv = std::make_shared<nn::Conv1d>(C, width, 1);
    mix = std::make_shared<nn::Linear>(width, width);
    dec = std::make_shared<nn::Linear>(width, S * C);
    registerModule("conv", conv);
    registerModule("mix", mix);
    registerModule("dec", dec);
    ++builds;
  }

  const std::vector<std::string>& sources() const override { return sources_; }
  int64_t sampleRate() const override { return sampleRate_; }
  int64_t audioChannels() const override { return audioChannels_; }
  float segment() const override { return segment_; }

  mx::array forward(const mx::array& x, const std::optional<SeparationMonitor>& monitor) override {
    ++forwardCalls;
    const int64_t B = x.shape(0), C = x.shape(1), T = x.shape(2);
    const auto S = static_cast<int64_t>(sources_.size());
    mx::array h = (*conv)(mx::transpose(x, {0, 2, 1}));  // [B, T, W]
    h = (*dec)((*mix)(h));                               // [B, T, S·C]
    // Reports without checking the token, so that tests see where the caller checks it.
    report(monitor, 1.0f, "fake");
    return mx::transpose(mx::reshape(h, {B, T, S, C}), {0, 2, 3, 1});
  }

  std::string typeName() const override { return "FakeNetwork"; }

  const std::string tag;        // which row built it
  const ModelConfig received;   // the configuration the factory handed over
  int width;
  int forwardCalls = 0;
  std::shared_ptr<nn::Conv1d> conv;
  std::shared_ptr<nn::Linear> mix;
  std::shared_ptr<nn::Linear> dec;
  static inline std::atomic<int> builds{0};

 private:
  std::vector<std::string> sources_;
  int64_t audioChannels_, sampleRate_;
  float segment_;
};

using FakeWrapper = NetworkModelWrapper<FakeNetwork>;

inline NetworkFamily fakeFamily(std::string family, std::vector<std::string> classNames, std::string tag) {
  return NetworkFamily{
      std::move(family), std::move(classNames),
      [tag](const ModelConfig& config) -> std::shared_ptr<DemucsNetwork> {
        return std::make_shared<FakeNetwork>(tag, config);
      },
      [](DemucsModelDescriptor descriptor, std::shared_ptr<DemucsNetwork> graph) -> std::shared_ptr<StemSeparationModel> {
        return std::make_shared<FakeWrapper>(std::move(descriptor), std::dynamic_pointer_cast<FakeNetwork>(graph));
      }};
}

// HTDemucs names build the fake tagged "ht", HDemucs names the fake tagged "h"; the Demucs row
// is not built.
inline const std::vector<NetworkFamily>& fakeFamilies() {
  static const std::vector<NetworkFamily> table = {
      fakeFamily("htdemucs", {"HTDemucsMLX", "HTDemucs"}, "ht"),
      fakeFamily("hdemucs", {"HDemucsMLX", "HDemucs"}, "h"),
      {"demucs", {"DemucsMLX", "Demucs"}, nullptr, nullptr},
  };
  return table;
}

// Generated weights for the fake built from `config`.
inline mx::ArrayMap fakeWeights(const ModelConfig& config, uint64_t seed) {
  FakeNetwork graph("weights", config);
  return vora::test::generatedWeights(graph, seed);
}

inline mx::ArrayMap withPrefix(const mx::ArrayMap& weights, const std::string& prefix) {
  mx::ArrayMap out;
  for (const auto& [key, value] : weights) out.emplace(prefix + key, value);
  return out;
}

inline FakeNetwork& fakeGraph(const std::shared_ptr<StemSeparationModel>& model) {
  auto wrapper = std::dynamic_pointer_cast<FakeWrapper>(model);
  if (!wrapper) throw std::runtime_error("not a fake network model");
  return *wrapper->graph();
}

// The fake's output from its weight table, written out with plain loops.
inline std::vector<float> naiveFakeOutput(const mx::ArrayMap& w, const std::vector<float>& x, int64_t B,
                                          int64_t C, int64_t T, int64_t S) {
  const auto convW = w.at("conv.weight").to_float_vector(), convB = w.at("conv.bias").to_float_vector();
  const auto mixW = w.at("mix.weight").to_float_vector(), mixB = w.at("mix.bias").to_float_vector();
  const auto decW = w.at("dec.weight").to_float_vector(), decB = w.at("dec.bias").to_float_vector();
  const auto W = static_cast<int64_t>(convB.size());
  std::vector<float> y(static_cast<size_t>(B * S * C * T));
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t t = 0; t < T; ++t) {
      std::vector<double> h(W), g(W);
      for (int64_t o = 0; o < W; ++o) {
        double acc = convB[o];
        for (int64_t c = 0; c < C; ++c) acc += convW[o * C + c] * x[(b * C + c) * T + t];
        h[o] = acc;
      }
      for (int64_t o = 0; o < W; ++o) {
        double acc = mixB[o];
        for (int64_t i = 0; i < W; ++i) acc += mixW[o * W + i] * h[i];
        g[o] = acc;
      }
      for (int64_t k = 0; k < S; ++k) {
        for (int64_t c = 0; c < C; ++c) {
          const int64_t o = k * C + c;
          double acc = decB[o];
          for (int64_t i = 0; i < W; ++i) acc += decW[o * W + i] * g[i];
          y[((b * S + k) * C + c) * T + t] = static_cast<float>(acc);
        }
      }
    }
  }
  return y;
}

}  // namespace demucs::test

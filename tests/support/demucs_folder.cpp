#include "support/demucs_folder.h"

#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "demucs/loading/demucs_model_factory.h"
#include "demucs/loading/network_families.h"

namespace vora::test {
namespace {

using nlohmann::json;

const json& fourSources() {
  static const json sources = {"drums", "bass", "other", "vocals"};
  return sources;
}

// Network parameters per family and shape (the "model_class" is added by demucsConfigJson). A
// family is one entry; a family missing here has no fixture yet.
struct FamilyConfigs {
  std::string modelClass;
  json tiny;
  json full;
};

const std::map<std::string, FamilyConfigs>& familyConfigs() {
  static const std::map<std::string, FamilyConfigs> table = {
      {"htdemucs",
       {"HTDemucsMLX",
        // Two frequency levels (32 -> 8 rows, the second with a full-height kernel), widths 4
        // and 8, a transformer 8 wide with two heads.
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 0.1},
             {"channels", 4}, {"growth", 2}, {"depth", 2}, {"nfft", 64}, {"t_layers", 1}, {"t_heads", 2},
             {"dconv_comp", 2}},
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 8},
             {"channels", 48}, {"growth", 2}, {"depth", 4}, {"nfft", 4096}, {"t_layers", 5}, {"t_heads", 8}}}},
      {"hdemucs",
       {"HDemucsMLX",
        // nfft 64: one padded frequency level (32 -> 8 rows), the last frequency level (8 -> 1,
        // its time encoder empty and injected), one time level; widths 4, 8, 16. Norms from
        // level 1, DConvs in encoders and decoders, BLSTM and local attention at level 2.
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 0.1},
             {"channels", 4}, {"growth", 2}, {"depth", 3}, {"nfft", 64}, {"norm_starts", 1}, {"dconv_mode", 3},
             {"dconv_lstm", 2}, {"dconv_attn", 2}},
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 40},
             {"channels", 48}, {"growth", 2}, {"depth", 6}, {"nfft", 4096}}}},
      {"demucs",
       {"DemucsMLX",
        // Two layers 4 and 8 wide with every optional part: group norms and a DConv with local
        // attention and a BLSTM in layer 1, DConv in the decoder too, a bottleneck BLSTM.
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 0.1},
             {"channels", 4}, {"growth", 2}, {"depth", 2}, {"lstm_layers", 1}, {"norm_starts", 1},
             {"norm_groups", 2}, {"dconv_mode", 3}, {"dconv_comp", 2}, {"dconv_attn", 1}, {"dconv_lstm", 1}},
        json{{"sources", fourSources()}, {"audio_channels", 2}, {"samplerate", 44100}, {"segment", 40},
             {"channels", 64}, {"growth", 2}, {"depth", 6}, {"rewrite", true}, {"lstm_layers", 0},
             {"kernel_size", 8}, {"stride", 4}, {"context", 1}, {"normalize", true}, {"resample", true},
             {"norm_starts", 4}, {"norm_groups", 4}, {"dconv_mode", 1}, {"dconv_depth", 2}, {"dconv_comp", 4},
             {"dconv_attn", 4}, {"dconv_lstm", 4}, {"dconv_init", 1e-4}}}},
  };
  return table;
}

// SplitMix64: a tiny generator whose output is the same with every standard library.
struct Generator {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high), 24 random bits.
  float uniform(float low, float high) {
    const float unit = static_cast<float>(next() >> 40) * 0x1p-24f;
    return low + (high - low) * unit;
  }
};

std::pair<float, float> range(const std::string& moduleType, const std::string& key, const mx::Shape& shape) {
  if (moduleType.find("Norm") != std::string::npos) {
    return key == "weight" ? std::pair{0.9f, 1.1f} : std::pair{-0.05f, 0.05f};
  }
  if (moduleType.find("Embedding") != std::string::npos) return {-0.1f, 0.1f};
  if (key == "scale" || moduleType.find("LayerScale") != std::string::npos) return {0.01f, 0.1f};
  if (key == "bias") return {-0.02f, 0.02f};
  if (shape.size() >= 2) {
    int64_t fanIn = 1;
    for (size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
    const float bound = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fanIn, 1)));
    return {-bound, bound};
  }
  return {-0.1f, 0.1f};
}

json familyConfig(const std::string& family, DemucsShape shape) {
  const auto it = familyConfigs().find(family);
  if (it == familyConfigs().end()) throw std::invalid_argument("no fixture configuration for family '" + family + "'");
  return shape == DemucsShape::tiny ? it->second.tiny : it->second.full;
}

}  // namespace

json demucsConfigJson(const std::string& family, DemucsShape shape) {
  json config = familyConfig(family, shape);
  config["model_class"] = familyConfigs().at(family).modelClass;
  return config;
}

json hdemucsMultiBandConfigJson() {
  // nfft 256: levels 0 and 1 split at 0.25 and 0.5 (128 -> 32 -> 8 rows), the last frequency
  // level (8 -> 1) and one time level; widths 4, 8, 16, 32.
  return json{{"model_class", "HDemucsMLX"}, {"sources", fourSources()}, {"audio_channels", 2},
              {"samplerate", 44100}, {"segment", 0.1}, {"channels", 4}, {"growth", 2}, {"depth", 4},
              {"nfft", 256}, {"multi_freqs", {0.25, 0.5}}, {"multi_freqs_depth", 2}};
}

mx::ArrayMap generatedWeights(nn::Module& graph, uint64_t seed) {
  Generator generator{seed};
  mx::ArrayMap weights;
  graph.visit([&](const std::string& path, nn::Module& module, const nn::Module::Replace*) {
    const std::string type = module.typeName();
    for (const auto& [key, value] : module.parameters()) {
      if (key.find('.') != std::string::npos) continue;  // a child's; visited with the child
      const auto [low, high] = range(type, key, value.shape());
      std::vector<float> values(static_cast<size_t>(mx::count_of(value.shape())));
      for (float& v : values) v = generator.uniform(low, high);
      weights.emplace(path.empty() ? key : path + "." + key, mx::array(values, value.shape()));
    }
  });
  return weights;
}

mx::ArrayMap demucsWeights(const json& config, uint64_t seed) {
  const auto it = config.find("model_class");
  const std::string modelClass =
      it != config.end() && it->is_string() ? it->get<std::string>() : demucs::DemucsModelFactory::detectModelClass(config);
  const demucs::NetworkFamily* family = demucs::networkFamilyForClass(modelClass);
  if (family == nullptr || !family->buildGraph) {
    throw std::runtime_error("model class '" + modelClass + "' has no network in this build");
  }
  return generatedWeights(*family->buildGraph(config), seed);
}

void writeModelFiles(const std::filesystem::path& dir, const std::string& name, const json& config,
                     const mx::ArrayMap& weights) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / (name + "_config.json"), std::ios::binary);
  out << config.dump(2) << '\n';
  if (!out) throw std::runtime_error("cannot write " + (dir / (name + "_config.json")).string());
  out.close();
  mx::save_safetensors((dir / (name + ".safetensors")).string(), weights);
}

void writeDemucsFolder(const std::filesystem::path& dir, const std::string& family, DemucsShape shape,
                       uint64_t seed, const std::string& name) {
  const json config = demucsConfigJson(family, shape);
  writeModelFiles(dir, name, config, demucsWeights(config, seed));
}

void writeDemucsBagFolder(const std::filesystem::path& dir, const std::string& family, DemucsShape shape,
                          const std::vector<uint64_t>& seeds, const json& weightRows, const std::string& name) {
  const json member = demucsConfigJson(family, shape);
  json config = {{"model_class", "BagOfModelsMLX"},
                 {"num_models", seeds.size()},
                 {"sub_model_class", member["model_class"]},
                 {"kwargs", familyConfig(family, shape)}};
  if (!weightRows.is_null()) config["weights"] = weightRows;
  mx::ArrayMap weights;
  for (size_t i = 0; i < seeds.size(); ++i) {
    for (auto& [key, value] : demucsWeights(member, seeds[i])) {
      weights.emplace("model_" + std::to_string(i) + "." + key, std::move(value));
    }
  }
  writeModelFiles(dir, name, config, weights);
}

}  // namespace vora::test

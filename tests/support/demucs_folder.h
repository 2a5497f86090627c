// Demucs model folders with generated weights, for tests, benchmarks and the demo. No trained
// weights exist here: every weight is drawn from a seeded generator, so a folder is the same on
// every machine for the same family, shape and seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mx/io.h"
#include "nn/module.h"

namespace vora::test {

// tiny: a small valid network for tests; full: the family's default (shipped) size.
enum class DemucsShape { tiny, full };

// The model configuration of a family ("htdemucs", "hdemucs", "demucs") at a shape, with its
// "model_class". Throws std::invalid_argument for a family without a configuration here.
nlohmann::json demucsConfigJson(const std::string& family, DemucsShape shape);

// A tiny "HDemucsMLX" configuration whose first two levels are multi-band levels (split ratios
// 0.25 and 0.5), with its "model_class".
nlohmann::json hdemucsMultiBandConfigJson();

// Generated values for every parameter of `graph`, keyed by dotted name, float32. Scaled so that
// a deep network stays finite: convolution, linear and recurrent weights uniform within
// ±1/sqrt(fan-in) (fan-in = product of all dimensions but the first), biases within ±0.02, norm
// weights in [0.9, 1.1] with biases within ±0.05, layer scales in [0.01, 0.1], embeddings within
// ±0.1. The same tree and seed give the same values.
mx::ArrayMap generatedWeights(nn::Module& graph, uint64_t seed);

// generatedWeights of the graph that the family table builds for `config` (its "model_class",
// else the class detected from its keys). Throws std::runtime_error when this build lacks the
// family's network.
mx::ArrayMap demucsWeights(const nlohmann::json& config, uint64_t seed);

// Writes dir/"<name>_config.json" and dir/"<name>.safetensors" (dir created when missing).
void writeModelFiles(const std::filesystem::path& dir, const std::string& name, const nlohmann::json& config,
                     const mx::ArrayMap& weights);

// A single-network folder of the family at the shape.
void writeDemucsFolder(const std::filesystem::path& dir, const std::string& family, DemucsShape shape,
                       uint64_t seed, const std::string& name = "htdemucs");

// A bag folder: one member per seed (member i under "model_{i}." with weights from seeds[i]),
// "model_class" "BagOfModelsMLX", the family's class as "sub_model_class", the shape's network
// parameters as the shared "kwargs", and `weightRows` as "weights" unless it is null.
void writeDemucsBagFolder(const std::filesystem::path& dir, const std::string& family, DemucsShape shape,
                          const std::vector<uint64_t>& seeds, const nlohmann::json& weightRows = nullptr,
                          const std::string& name = "htdemucs");

}  // namespace vora::test

// Roformer and Wav2Vec2 model folders with generated weights, for tests and benchmarks. No
// trained weights exist here: every weight is drawn from a seeded generator, so a folder is
// the same on every machine for the same configuration and seed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mx/io.h"
#include "worker/roformer/roformer.h"
#include "worker/wav2vec/wav2vec2.h"

namespace vora::test {

// Every tensor the Roformer network reads, as the file stores it ([out, in] linears), float32
// values in [-0.5, 0.5) (qkv and PoPE tensors wider). Feed-forward width 6, estimator hidden 5.
mx::ArrayMap roformerWeights(const RoformerConfig& c, uint32_t seed);
// Every tensor the Wav2Vec2 model reads, as the file stores it (convolutions
// [out, in / groups, kernel], linears [in, out]) in `stored`, with 2 encoder channels,
// feed-forward width 5 and 3 output classes.
mx::ArrayMap wav2vecWeights(const Wav2VecConfig& c, uint32_t seed, mx::Dtype stored = mx::float32);

// How the weights file is written: plain safetensors, or inside an encrypted container under
// testKey() (tests/support/container_writer.h).
enum class WeightsFile { plain, boxed };

// Writes "roformer_config.json" and "roformer.safetensors" into dir (created when missing).
void writeRoformerFolder(const std::filesystem::path& dir, const RoformerConfig& c, uint32_t seed,
                         WeightsFile kind = WeightsFile::plain);
// Writes "wav2vec_config.json" and "wav2vec.safetensors" into dir.
void writeWav2VecFolder(const std::filesystem::path& dir, const Wav2VecConfig& c, uint32_t seed,
                        mx::Dtype stored = mx::float32, WeightsFile kind = WeightsFile::plain);

}  // namespace vora::test
